/*
 * Checks what creation computes, what it puts into headers and what reaches the disk. The capacity
 * cases compare worked numbers and error codes without any file. The header cases build images
 * directly into the image buffer of an FCB and read them back through its accessors, so the
 * writing and reading sides of the layout have to agree. The last case creates a real set in the
 * test folder and then tries to create it again, which must fail and leave the data file
 * unchanged.
 */
#include "isam/create.h"

#include <gtest/gtest.h>

#include "isam/engine_test_util.h"
#include "isam/fcb.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;

TEST(IndexCapacity, ValuesAndLimits) {
  struct Case {
    uint32_t nodeSize;
    int keyLength;
    int keyType;
    bool recpos;
    bool huge;
    ErrorNumber error;
    uint16_t leafspan, nodespan, leafcap, nodsiz;
  };
  const Case cases[] = {
      // 8174-byte area, 1021 entries of 8 bytes, room kept for the high key.
      {8192, 4, 0, false, false, 0, 8164, 8174, 2048, 8192},
      // Keys carrying the record position have no separate pointer.
      {8192, 12, 0, true, false, 0, 8160, 8174, 2048, 8192},
      {8192, 52, 0, true, true, 0, 8112, 8164, 2048, 8192},
      // Compression adds a count byte per bit.
      {8192, 10, 0x0C, false, false, 0, 8148, 8174, 2048, 8192},
      {65536, 8, 0, false, false, 0, 65500, 65518, 16384, 4},
      {131072, 8, 0, false, false, error::kNodeTooSmall, 0, 0, 0, 0},  // spans beyond 16 bits
      {100000, 8, 0, false, false, error::kBadNodeSize, 0, 0, 0, 0},
      {8192, 1025, 0, false, false, error::kKeyTooLong, 0, 0, 0, 0},
      {8192, 8, 0x01, false, false, error::kBadKeyType, 0, 0, 0, 0},
      {8192, 3, 0, true, false, error::kBadKeyLength, 0, 0, 0, 0},
      {8192, 7, 0, true, true, error::kBadKeyLength, 0, 0, 0, 0},
      {128, 100, 0, false, false, error::kNodeTooSmall, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    IndexCapacity cap;
    SCOPED_TRACE(std::to_string(c.nodeSize) + "/" + std::to_string(c.keyLength));
    ASSERT_EQ(c.error, indexCapacity(c.nodeSize, c.keyLength, c.keyType, c.recpos, c.huge, &cap));
    // After an error the capacity values are not compared, so the zeros in the failing rows carry
    // no meaning.
    if (c.error != 0) continue;
    EXPECT_EQ(c.nodsiz, cap.nodsiz);
    EXPECT_EQ(c.leafspan, cap.leafspan);
    EXPECT_EQ(c.nodespan, cap.nodespan);
    EXPECT_EQ(c.leafcap, cap.leafcap);
  }
}

TEST(CreateHeaders, DataHeaderCreationValues) {
  struct Case {
    uint16_t reclng;
    HeaderForm form;
    uint32_t firstRecord;
  };
  // The first record is expected on a multiple of the record length at or after the header's end:
  // 100-byte records start at 200 behind 128 bytes and at 600 behind 512.
  for (const Case& c : {Case{256, HeaderForm::kStandard, 256}, Case{100, HeaderForm::kStandard, 200},
                        Case{896, HeaderForm::kHuge, 896}, Case{100, HeaderForm::kExtended, 600}}) {
    FCB f;
    buildDataHeader(f.image, c.reclng, 4096, 3, c.form);
    SCOPED_TRACE(c.reclng);
    EXPECT_EQ(c.firstRecord - 1, f.numrec());
    EXPECT_EQ(c.firstRecord - 1, f.phyrec());
    // In a file without records the position derived from the header must be the byte right after
    // numrec.
    EXPECT_EQ(c.firstRecord, firstSlotPosition(f));
    EXPECT_EQ(c.reclng, f.reclng());
    EXPECT_EQ(4096, f.growby());
    EXPECT_EQ(3, f.opnmode());
    EXPECT_EQ(0, f.permode());  // 3 AND 0x86F4
    EXPECT_EQ(1, f.duptype());
    EXPECT_EQ(2, f.u8(hdr::kByteord));
    EXPECT_EQ(8, f.u8(hdr::kAlnunit));
    EXPECT_EQ(4, f.u8(hdr::kPtrwid));
    EXPECT_EQ(255, f.namemax());
    EXPECT_EQ(0, f.filetype());
    EXPECT_EQ(0, f.nodsiz());
    if (c.form == HeaderForm::kStandard) {
      EXPECT_EQ(kHdrVerStandard, f.hdrver());
      EXPECT_EQ(0xAFu, f.defmask());
      EXPECT_EQ(128, f.headerSize());
    } else {
      EXPECT_EQ(kHdrVerExtended, f.hdrver());
      EXPECT_EQ(0x9AFu, f.defmask());
      EXPECT_EQ(kHeaderMagic, f.magic());
      EXPECT_EQ(512, f.headerSize());
      EXPECT_EQ(c.form == HeaderForm::kHuge, f.isHuge());
    }
  }
}

TEST(CreateHeaders, IndexMembersAndFirstNode) {
  IsamSegmentDef seg[] = {{0, 8, 1}};
  IsamIndexDef index{12, 0, 1, 0, 0, 1, seg, "K", nullptr, nullptr, nullptr};
  FCB host, member;
  ASSERT_EQ(0, buildIndexHeader(host.image, index, 0, 2, 8192, 16384, 3, HeaderForm::kStandard));
  ASSERT_EQ(0, buildIndexHeader(member.image, index, 2, 2, 8192, 16384, 3, HeaderForm::kStandard));
  // The builder fills only the header image, so the FCB's own nodeSize is set by hand before
  // firstSlotPosition is asked about an index file.
  host.nodeSize = 8192;
  EXPECT_EQ(2, host.mbrcnt());
  EXPECT_EQ(0, host.mbrnum());
  EXPECT_EQ(0u, host.selfpos());
  EXPECT_EQ(0, member.mbrcnt());
  EXPECT_EQ(2, member.mbrnum());
  EXPECT_EQ(256u, member.selfpos());
  // A host and two members take 3 * 128 = 384 bytes, rounded up to one node of 8192, so the last
  // byte in use is 8191.
  EXPECT_EQ(8191u, host.numrec());
  EXPECT_EQ(8192u, firstSlotPosition(host));
  EXPECT_EQ(1, host.filetype());
  EXPECT_EQ(12, host.keylng());
  EXPECT_EQ(1, host.duptype());
  EXPECT_EQ(2, host.u8(hdr::kByte59));
  EXPECT_EQ(0x20, host.padbyte());
  EXPECT_EQ(16384, host.growby());
  EXPECT_EQ(8192, host.nodsiz());
}

class CreateFiles : public EngineTest {};

TEST_F(CreateFiles, FileSetOnDiskAndNeverReplaced) {
  IsamSegmentDef seg[] = {{0, 4, 1}};
  // A has no file name and is first, so it becomes the host of Set.idx; B has none either and
  // joins it as a member. C names its own file and is a host without members.
  IsamIndexDef indexes[] = {{4, 0, 0, 0, 0, 1, seg, "A", nullptr, nullptr, nullptr},
                            {8, 0, 1, 0, 0, 1, seg, "B", nullptr, nullptr, nullptr},
                            {4, 0, 0, 0, 0, 1, seg, "C", "other.idx", nullptr, nullptr}};
  char name[] = "Set";
  IsamFileDef def{name, -1, 100, 1000, 3, 3, 4096, 3, indexes, nullptr, nullptr, -1};
  CreateOptions options;
  ASSERT_EQ(0, createFileSet(def, options));
  EXPECT_EQ(200u, testing::sizeOf(path("Set.dat")));
  EXPECT_EQ(8192u, testing::sizeOf(path("Set.idx")));
  EXPECT_EQ(8192u, testing::sizeOf(path("other.idx")));
  // The member count is a 16-bit field, so the mask drops the neighbouring field that the 32-bit
  // read brings along.
  EXPECT_EQ(1u, testing::read32(path("Set.idx"), hdr::kMbrcnt) & 0xFFFF);  // one member
  EXPECT_EQ(0u, testing::read32(path("other.idx"), hdr::kMbrcnt) & 0xFFFF);
  const std::string before = testing::readFile(path("Set.dat"));
  platform::OsError os = 0;
  // The second call meets the existing data file first, so the system error comes from that file,
  // and its bytes must be the same afterwards.
  EXPECT_EQ(error::kOpenFailed, createFileSet(def, options, &os));
  EXPECT_EQ(platform::kErrFileExists, os);
  EXPECT_EQ(before, testing::readFile(path("Set.dat")));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
