// Helpers of the tests that run the tree code through the engine on real
// files: a small file set of the tests' own created in the test's scratch
// folder, records to add, the database checker, the node cache's counts,
// and child processes that add records at the same time.

#ifndef TVN_ISAM_BTREE_DB_TEST_UTIL_H_
#define TVN_ISAM_BTREE_DB_TEST_UTIL_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "isam/btree/verify.h"
#include "isam/verify_db.h"
#include "isam/create.h"
#include "isam/engine_test_util.h"
#include "isam/fcb_tree_file.h"
#include "isam/isam.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace testing {

inline void putText(std::vector<uint8_t>& rec, int offset, int width, const std::string& text) {
  std::memset(rec.data() + offset, 0, width);
  std::memcpy(rec.data() + offset, text.data(), std::min<size_t>(text.size(), width - 1));
}

// A small file set of the tests' own: records of 64 bytes, index 0 a
// duplicate index on a name (offset 8, 8 bytes, mode 2) and index 1 a
// unique signed number (offset 4, mode 8), both in one index file; keyType
// 0x04 / 0x08 compresses both indexes' nodes.
struct NumbersSet {
  explicit NumbersSet(const std::string& dir, int mode = 3, int keyType = 0)
      : path(dir + "/Numbers") {
    for (IsamIndexDef& index : indexes) index.keyType = static_cast<int16_t>(keyType);
    name.assign(path.begin(), path.end());
    name.push_back('\0');
    def.fileName = name.data();
    def.fileNumber = -1;
    def.recordLength = 64;
    def.dataExtendSize = 4096;
    def.dataFileMode = static_cast<int16_t>(mode);
    def.indexCount = 2;
    def.indexExtendSize = 16384;
    def.indexFileMode = static_cast<int16_t>(mode);
    def.indexes = indexes;
    def.firstFieldName = nullptr;
    def.lastFieldName = nullptr;
    def.assignedFileNumber = -1;
  }
  ErrorNumber create(uint32_t nodeSize = 8192) {
    CreateOptions options;
    options.nodeSize = nodeSize;
    return createFileSet(def, options);
  }
  ErrorNumber open() { return ctisamopen(&def); }
  int dataNo() const { return def.assignedFileNumber; }
  static std::vector<uint8_t> record(int32_t number, const std::string& text) {
    std::vector<uint8_t> rec(64, 0);
    rec[0] = 'N';
    put32le(rec.data() + 4, static_cast<uint32_t>(number));
    putText(rec, 8, 9, text);
    return rec;
  }
  std::vector<std::string> verify(const std::string& dir) {
    ctisamclose();
    std::vector<std::string> problems;
    IsamFileDef copy = def;
    copy.fileName = name.data();
    verifyDatabase(dir, {&copy}, &problems);
    return problems;
  }

  const IsamSegmentDef nameSeg[1] = {{8, 8, 2}};
  const IsamSegmentDef numberSeg[1] = {{4, 4, 8}};
  IsamIndexDef indexes[2] = {
      {12, 0, 1, 0, 0, 1, nameSeg, "NameKey", nullptr, nullptr, nullptr},
      {4, 0, 0, 0, 0, 1, numberSeg, "NumberKey", nullptr, nullptr, nullptr},
  };
  std::string path;
  std::vector<char> name;
  IsamFileDef def{};
};

// The differences of two snapshots of the cache's counts.
inline btree::CacheStats since(const btree::CacheStats& a) {
  const btree::CacheStats& b = engineCache()->stats();
  btree::CacheStats d;
  d.writes = b.writes - a.writes;
  d.deferred = b.deferred - a.deferred;
  d.unchangedWrites = b.unchangedWrites - a.unchangedWrites;
  d.singlePageWrites = b.singlePageWrites - a.singlePageWrites;
  d.orderedWrites = b.orderedWrites - a.orderedWrites;
  d.newNodeWrites = b.newNodeWrites - a.newNodeWrites;
  d.unalignedWrites = b.unalignedWrites - a.unalignedWrites;
  d.spreadWrites = b.spreadWrites - a.spreadWrites;
  return d;
}

// Child processes that add records at the same time: the test binary is
// started again with TVN_BTREE_CHILD=DIR|INDEX|PROCESSES|COUNT and a filter
// naming the child test that does the adding (see concurrency_test.cpp).
constexpr const char* kChildVariable = "TVN_BTREE_CHILD";

inline std::vector<std::string> splitBars(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// Starts the children and waits for them; a child that fails fails the test.
inline void runChildren(const std::string& test, const std::string& dir, int processes,
                        int count) {
  std::vector<std::unique_ptr<platform::Process>> children;
  for (int i = 0; i < processes; ++i) {
    std::unique_ptr<platform::Process> p;
    std::string job = dir + "|" + std::to_string(i) + "|" + std::to_string(processes) + "|" +
                       std::to_string(count);
    ASSERT_EQ(env()->startProcess({env()->executablePath(), "--gtest_filter=" + test},
                                  {std::string(kChildVariable) + "=" + job}, &p),
              0u);
    children.push_back(std::move(p));
  }
  for (auto& p : children) {
    uint32_t code = 99;
    ASSERT_EQ(p->wait(&code), 0u);
    EXPECT_EQ(code, 0u);
  }
}

}  // namespace testing
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_DB_TEST_UTIL_H_
