// Damaged headers found by the isam_fuzz target, as plain tests: each names
// the header words, the damage and what the engine must not do.
//
// Each was found by the fuzzer and is now refused by the engine:
//  - the serial-segment words of an extended data header (offsets 256 and
//    258) outside the record: ctaddrec wrote the serial number outside the
//    caller's record;
//  - a data header whose numrec lies far beyond phyrec and the file's end:
//    the next add filled the whole gap with 0xFF (gigabytes for one
//    damaged word);
//  - a data header whose reclng exceeds the record length of the file
//    definition: ctlastkey read reclng bytes into the caller's record
//    buffer of the definition's length.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/header_layout.h"
#include "isam/isam.h"
#include "platform/byte_order.h"
#include "tests/talvorn_db_test_util.h"
#include "tests/reliability/rel_test_util.h"

namespace tvn {
namespace rel {
namespace {

bool patchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<platform::File> file;
  uint32_t done = 0;
  return Env::Default()->openFile(path, platform::kAccessReadWrite, platform::kShareReadWrite,
                                  platform::Disposition::kOpenExisting, &file) == platform::kOk &&
         file->writeAt(offset, bytes.data(), static_cast<uint32_t>(bytes.size()), &done) ==
             platform::kOk &&
         done == bytes.size();
}

TEST(DamagedHeaderTest, SerialSegmentOutsideTheRecordIsRefused) {
  struct Case {
    uint16_t offsetPlusOne;
    uint16_t length;
  };
  // Just past the 896-byte Patient record, straddling its end, further
  // on (still inside the guard bytes, so a failure is seen, not a crash).
  const Case cases[] = {{897, 4}, {894, 8}, {921, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("offset+1 " + std::to_string(c.offsetPlusOne) + ", length " +
                 std::to_string(c.length));
    const std::string dir = e2e::freshFolder("serialwords");
    ASSERT_EQ(schema::createDatabase(dir), 0);
    std::vector<uint8_t> words(4);
    put16le(words.data(), c.offsetPlusOne);
    put16le(words.data() + 2, c.length);
    ASSERT_TRUE(patchFile(join(dir, "Patient.dat"), isam::hdr::kSerialOffsetPlusOne, words));

    ASSERT_EQ(isam::ctinstreg(0, 3), 0);
    ASSERT_EQ(isam::ctisaminit(50, 500, 64), 0);
    isam::ErrorNumber openError = 0;
    const int no = schema::testing::openTalvornSet(schema::kPatientSet, dir, &openError);
    if (no >= 0) {
      // The record with guard bytes behind it: an add may fail, but it
      // must never write past the record's 896 bytes.
      std::vector<uint8_t> buffer(896 + 64, 0xAB);
      std::vector<uint8_t> rec = schema::testing::patientRecord(1);
      std::memcpy(buffer.data(), rec.data(), rec.size());
      isam::ctaddrec(static_cast<int16_t>(no), buffer.data());
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 896, buffer.end()),
                std::vector<uint8_t>(64, 0xAB))
          << "ctaddrec wrote outside the record";
    }
    isam::ctisamclose();
    isam::ctinstunreg();
    schema::resetFileSetDefs();
    // Either answer is sound: the open refuses the header, or the add
    // left the bytes behind the record alone.
    (void)openError;
  }
}

TEST(DamagedHeaderTest, NumrecFarBeyondTheFileIsRefused) {
  const std::string dir = e2e::freshFolder("numrec");
  ASSERT_EQ(schema::createDatabase(dir), 0);
  const std::string path = join(dir, "Patient.dat");
  std::string before;
  ASSERT_TRUE(platform::readWholeFile(Env::Default(), path, &before));
  // numrec 64 MB on, phyrec as it was: no real file has numrec past phyrec.
  std::vector<uint8_t> word(4);
  put32le(word.data(), 64u << 20);
  ASSERT_TRUE(patchFile(path, isam::hdr::kNumrec, word));

  ASSERT_EQ(isam::ctinstreg(0, 3), 0);
  ASSERT_EQ(isam::ctisaminit(50, 500, 64), 0);
  const int no = schema::testing::openTalvornSet(schema::kPatientSet, dir);
  if (no >= 0) {
    std::vector<uint8_t> rec = schema::testing::patientRecord(1);
    EXPECT_NE(isam::ctaddrec(static_cast<int16_t>(no), rec.data()), 0)
        << "an add into a file whose header contradicts its size";
  }
  isam::ctisamclose();
  isam::ctinstunreg();
  schema::resetFileSetDefs();
  std::string after;
  ASSERT_TRUE(platform::readWholeFile(Env::Default(), path, &after));
  EXPECT_LT(after.size(), before.size() + (1u << 20)) << "the file was filled up to numrec";
}

TEST(DamagedHeaderTest, RecordLengthAboveTheDefinitionIsRefused) {
  const std::string dir = e2e::freshFolder("reclng");
  ASSERT_EQ(schema::createDatabase(dir), 0);
  ASSERT_EQ(isam::ctinstreg(0, 3), 0);
  ASSERT_EQ(isam::ctisaminit(50, 500, 64), 0);
  int no = schema::testing::openTalvornSet(schema::kPatientSet, dir);
  ASSERT_GE(no, 0);
  // The highest patient number (the last PatientIDKey) in the second slot.
  for (int number : {1, 100, 2, 3}) {
    std::vector<uint8_t> rec = schema::testing::patientRecord(number);
    ASSERT_EQ(isam::ctaddrec(static_cast<int16_t>(no), rec.data()), 0);
  }
  isam::ctisamclose();
  schema::resetFileSetDefs();
  // reclng 1792 where the definition has 896: the record of the last key
  // (slot 2, at 1792) lies on a slot boundary of the damaged length, and
  // the damaged length still ends before numrec.
  std::vector<uint8_t> word(2);
  put16le(word.data(), 1792);
  ASSERT_TRUE(patchFile(join(dir, "Patient.dat"), isam::hdr::kReclng, word));

  ASSERT_EQ(isam::ctisaminit(50, 500, 64), 0);
  no = schema::testing::openTalvornSet(schema::kPatientSet, dir);
  if (no >= 0) {
    std::vector<uint8_t> buffer(896 + 64, 0xAB);
    isam::ctlastkey(static_cast<int16_t>(no + 1), buffer.data());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 896, buffer.end()),
              std::vector<uint8_t>(64, 0xAB))
        << "ctlastkey read more than the definition's 896 bytes into the record";
  }
  isam::ctisamclose();
  isam::ctinstunreg();
  schema::resetFileSetDefs();
}

}  // namespace
}  // namespace rel
}  // namespace tvn
