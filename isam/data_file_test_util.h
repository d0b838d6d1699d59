// Data-file images for the tests of the engine-free reader and of what is
// printed from it: a header and slots, written by hand.

#ifndef TVN_ISAM_DATA_FILE_TEST_UTIL_H_
#define TVN_ISAM_DATA_FILE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "isam/data_file_reader.h"
#include "isam/header_layout.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {
namespace testing {

inline void put16(std::string* s, size_t at, uint16_t v) {
  put16le(reinterpret_cast<uint8_t*>(&(*s)[at]), v);
}
inline void put32(std::string* s, size_t at, uint32_t v) {
  put32le(reinterpret_cast<uint8_t*>(&(*s)[at]), v);
}

// A data file of `slots` slots after a header of `headerSize` bytes, numrec
// at the end of the last slot, plus `spare` pre-extended slots of 0xFF.
inline std::string dataFile(uint16_t reclng, uint32_t headerSize, int slots, int spare) {
  uint32_t first = (headerSize + reclng - 1) / reclng * reclng;
  std::string f(first + static_cast<size_t>(slots + spare) * reclng, '\xFF');
  std::memset(&f[0], 0, first);
  put32(&f, hdr::kNumrec, first + static_cast<uint32_t>(slots) * reclng - 1);
  put32(&f, hdr::kPhyrec, static_cast<uint32_t>(f.size()) - 1);
  put16(&f, hdr::kReclng, reclng);
  put16(&f, hdr::kHdrver, headerSize == kStandardHeaderSize ? kHdrVerStandard : kHdrVerExtended);
  if (headerSize != kStandardHeaderSize) {
    put16(&f, hdr::kXflags, kXflagsExtended);
    put32(&f, hdr::kDefmask,
          headerSize == kExtendedHeaderSize ? kDefMaskExtended : kDefMaskExtended & ~kDefMask512);
  }
  return f;
}

// A test that writes data-file images into the scratch folder TVN_TEST_TMP.
class DataFileFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TVN_TEST_TMP");
    ASSERT_NE(nullptr, tmp) << "TVN_TEST_TMP is not set";
    dir_ = std::string(tmp);
    env_ = platform::Env::Default();
  }
  // Writes `content` as the data file of `name` and returns its path.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dataFilePath(dir_, name);
    EXPECT_EQ(platform::kOk, platform::writeWholeFile(env_, path, content));
    return path;
  }

  std::string dir_;
  platform::Env* env_ = nullptr;
};

}  // namespace testing
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_DATA_FILE_TEST_UTIL_H_
