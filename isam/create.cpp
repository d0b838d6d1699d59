// File creation from a definition (see create.h).

#include "isam/create.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "isam/btree/node.h"
#include "isam/header_layout.h"
#include "isam/slot_layout.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {

namespace {

// Raised before each use, so the first header built in a process gets 1. Every image takes its own
// number, so the members of an index file differ from their host.
std::atomic<uint32_t> g_creationCounter{0};

platform::Env* env() { return platform::Env::Default(); }

int headerBytes(HeaderForm form) {
  return form == HeaderForm::kStandard ? kStandardHeaderSize : kExtendedHeaderSize;
}

// The words every created header shares.
void fillCommon(uint8_t* h, unsigned mode, HeaderForm form) {
  // Clears the whole image whatever the form, so the buffer must hold kHeaderImageSize bytes even
  // for a standard header. Fields that nobody sets afterwards stay zero, such as the root of an
  // empty tree.
  std::memset(h, 0, kHeaderImageSize);
  put32le(h + hdr::kCreid, ++g_creationCounter);
  put16le(h + hdr::kHdrver, form == HeaderForm::kStandard ? kHdrVerStandard : kHdrVerExtended);
  put16le(h + hdr::kOpnmode, static_cast<uint16_t>(mode));
  put16le(h + hdr::kPermode, static_cast<uint16_t>(mode & kPermodeMask));
  h[hdr::kByteord] = kCreatedByteord;
  h[hdr::kAlnunit] = kCreatedAlnunit;
  h[hdr::kPtrwid] = kCreatedPtrwid;
  put32le(h + hdr::kCretime, static_cast<uint32_t>(env()->unixTime()));
  put16le(h + hdr::kNamemax, kCreatedNamemax);
  uint16_t xflags = 0;
  if (form == HeaderForm::kExtended) xflags = kXflagsExtended;
  if (form == HeaderForm::kHuge) xflags = kXflagsExtended | kXflagsHuge;
  put16le(h + hdr::kXflags, xflags);
  put32le(h + hdr::kDefmask, form == HeaderForm::kStandard ? kDefMaskStandard : kDefMaskExtended);
  if (form != HeaderForm::kStandard) put32le(h + hdr::kMagic, kHeaderMagic);
}

// numrec and phyrec both end just before `firstPosition`.
void setEnd(uint8_t* h, uint64_t firstPosition, HeaderForm form) {
  // The fields hold the offset of the last byte in use, not a length: a first slot at 200 is
  // stored as 199. firstPosition must be above 0, or the subtraction wraps.
  const uint64_t last = firstPosition - 1;
  put32le(h + hdr::kPhyrec, low32(last));
  put32le(h + hdr::kNumrec, low32(last));
  if (form != HeaderForm::kStandard) {
    put32le(h + hdr::kPhyrecHigh, high32(last));
    put32le(h + hdr::kNumrecHigh, high32(last));
  }
}

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

ErrorNumber writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes,
                         uint32_t* osError) {
  std::unique_ptr<platform::File> file;
  // kCreateNew fails when the name exists, which keeps creation from overwriting a set. Every
  // failure here returns kOpenFailed; only osError tells the causes apart.
  platform::OsError err = env()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                          platform::Disposition::kCreateNew, &file);
  uint32_t done = 0;
  if (err == 0) err = file->writeAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
  // A write that reports success but stored fewer bytes is turned into an error, since the file
  // would end before its own numrec.
  if (err == 0 && done != bytes.size()) err = platform::kErrDiskFull;
  if (err == 0) err = file->flush();
  if (file != nullptr) {
    platform::OsError closeErr = file->close();
    if (err == 0) err = closeErr;
  }
  if (err != 0) {
    if (osError != nullptr) *osError = err;
    return error::kOpenFailed;
  }
  return 0;
}

}  // namespace

ErrorNumber indexCapacity(uint32_t nodeSize, int keyLength, int keyType, bool keyHasRecpos,
                          bool huge, IndexCapacity* out) {
  const int h = huge ? btree::kHugeNodeHeaderSize : btree::kNodeHeaderSize;
  const int p = huge ? btree::kHugePointerSize : btree::kPointerSize;
  if (keyLength > 1024) return error::kKeyTooLong;
  if (keyLength < 0 || (keyHasRecpos && keyLength < p)) return error::kBadKeyLength;
  if (keyType & 0x03) return error::kBadKeyType;
  IndexCapacity c;
  if (nodeSize < 65536) {
    c.nodsiz = static_cast<uint16_t>(nodeSize);
  } else {
    if (nodeSize % kNodsizUnit != 0 || nodeSize / kNodsizUnit > kNodsizMaxUnits) {
      return error::kBadNodeSize;
    }
    c.nodsiz = static_cast<uint16_t>(nodeSize / kNodsizUnit);
  }
  // Each of the two bits costs one byte per entry: key length 10 with type 0x0C gives e = 12.
  const int o = ((keyType & 0x04) ? 1 : 0) + ((keyType & 0x08) ? 1 : 0);
  const int e = keyLength + o;
  const long area = static_cast<long>(nodeSize) - h;
  if (area < 3L * (e + p)) return error::kNodeTooSmall;
  const long n = keyHasRecpos ? area / e : area / (e + p);
  if (n < 3) return error::kNodeTooSmall;
  // Room for one more key is held back: key length 4 gives n = 8174 / 8 = 1021 and a span of 1021
  // * 8 - 4 = 8164. A key that carries the record position has no separate pointer, so a whole
  // entry is held back: length 12 gives n = 681 and 680 * 12 = 8160.
  const long leafspan = keyHasRecpos ? (n - 1) * e : n * (e + p) - e;
  // Both spans are stored in 16 bits, and the casts below would cut larger values. A node of 65536
  // bytes still passes with an area of 65518.
  if (leafspan > 0xFFFF || area > 0xFFFF) return error::kNodeTooSmall;
  c.leafspan = static_cast<uint16_t>(leafspan);
  c.nodespan = static_cast<uint16_t>(area);
  c.leafcap = static_cast<uint16_t>(nodeSize / 4);
  *out = c;
  return 0;
}

void buildDataHeader(uint8_t* image, uint16_t recordLength, uint16_t extendSize,
                     unsigned mode, HeaderForm form) {
  fillCommon(image, mode, form);
  put16le(image + hdr::kReclng, recordLength);
  put16le(image + hdr::kGrowby, extendSize);
  image[hdr::kDuptype] = kDataDuptype;
  put16le(image + hdr::kFiletype, kFileTypeFixedData);
  // Without a record length there are no slots to align to, so the data starts right after the
  // header. Otherwise the first slot may lie further on: 100-byte records behind a 128-byte header
  // start at 200.
  const uint64_t first = recordLength == 0 ? static_cast<uint64_t>(headerBytes(form))
                                           : firstSlotOffset(headerBytes(form), recordLength);
  setEnd(image, first, form);
}

ErrorNumber buildIndexHeader(uint8_t* image, const IsamIndexDef& index, int memberNo,
                             int memberCount, uint32_t nodeSize, uint16_t extendSize,
                             unsigned mode, HeaderForm form) {
  const bool huge = form == HeaderForm::kHuge;
  IndexCapacity c;
  // An index with duplicates == 1 has the record position inside its key, which changes the entry
  // size. The check runs before the image is touched, so an error leaves the image as it was.
  ErrorNumber err = indexCapacity(nodeSize, index.keyLength, index.keyType,
                                  index.duplicates == 1, huge, &c);
  if (err != 0) return err;
  fillCommon(image, mode, form);
  put16le(image + hdr::kNodsiz, c.nodsiz);
  put16le(image + hdr::kGrowby, extendSize);
  put16le(image + hdr::kLeafspan, c.leafspan);
  put16le(image + hdr::kNodespan, c.nodespan);
  image[hdr::kKeyform] = static_cast<uint8_t>(index.keyType);
  image[hdr::kDuptype] = static_cast<uint8_t>(index.duplicates);
  image[hdr::kByte59] = kIndexByte59;
  image[hdr::kPadbyte] = kIndexPadbyte;
  put16le(image + hdr::kFiletype, kFileTypeIndex);
  put16le(image + hdr::kKeylng, static_cast<uint16_t>(index.keyLength));
  put16le(image + hdr::kMbrcnt, static_cast<uint16_t>(memberNo == 0 ? memberCount : 0));
  put16le(image + hdr::kMbrnum, static_cast<uint16_t>(memberNo));
  // Headers follow one another, host first, so member 2 in standard form lies at 2 * 128 = 256.
  // createFileSet copies each image to this same offset; the two must change together.
  const uint64_t selfpos = static_cast<uint64_t>(memberNo) * headerBytes(form);
  put32le(image + hdr::kSelfpos, low32(selfpos));
  if (form != HeaderForm::kStandard) put32le(image + hdr::kSelfposHigh, high32(selfpos));
  put16le(image + hdr::kLeafcap, c.leafcap);
  const uint64_t area = static_cast<uint64_t>(memberCount + 1) * headerBytes(form);
  setEnd(image, roundUp(area, nodeSize), form);
  return 0;
}

ErrorNumber createFileSet(const IsamFileDef& def, const CreateOptions& options,
                          uint32_t* osError) {
  if (def.fileName == nullptr || def.fileName[0] == '\0') return error::kBadFileName;
  if (def.indexCount < 0 || def.indexCount > 64) return error::kTooManyIndexes;
  // Refused here because roundUp divides by the node size below, before buildIndexHeader gets to
  // check it.
  if (options.nodeSize == 0) return error::kNodeTooSmall;
  const std::string base = def.fileName;
  const unsigned dataMode = static_cast<unsigned>(def.dataFileMode) & 0xFFFF;
  const unsigned indexMode = static_cast<unsigned>(def.indexFileMode) & 0xFFFF;

  // Build every image first, so that a definition the engine cannot
  // create leaves no file behind.
  uint8_t dataHeader[kHeaderImageSize];
  buildDataHeader(dataHeader, def.recordLength, def.dataExtendSize, dataMode, options.dataForm);
  std::vector<uint8_t> dataBytes(get32le(dataHeader + hdr::kNumrec) + 1u, 0);
  // Copies only the header's real size: with 100-byte records the buffer has 200 bytes, less than
  // the full image.
  std::memcpy(dataBytes.data(), dataHeader, static_cast<size_t>(headerBytes(options.dataForm)));

  struct IndexFile {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<IndexFile> files;
  for (int i = 0; i < def.indexCount;) {
    const IsamIndexDef& host = def.indexes[i];
    int members = 0;
    // An index without a file name of its own belongs to the file of the nearest named index
    // before it, or to the first index. So only index 0 can be a host without a name, and it gets
    // the set's .idx file. The outer loop then skips the members counted here.
    for (int j = i + 1; j < def.indexCount && def.indexes[j].indexFileName == nullptr; ++j) {
      ++members;
    }
    IndexFile f;
    f.name = host.indexFileName != nullptr ? std::string(host.indexFileName) : base + ".idx";
    const int hsz = headerBytes(options.indexForm);
    const uint64_t area = static_cast<uint64_t>(members + 1) * hsz;
    f.bytes.assign(roundUp(area, options.nodeSize), 0);
    for (int k = 0; k <= members; ++k) {
      uint8_t image[kHeaderImageSize];
      ErrorNumber err = buildIndexHeader(image, def.indexes[i + k], k, members, options.nodeSize,
                                         def.indexExtendSize, indexMode, options.indexForm);
      if (err != 0) return err;
      std::memcpy(f.bytes.data() + static_cast<size_t>(k) * hsz, image, static_cast<size_t>(hsz));
    }
    files.push_back(std::move(f));
    i += members + 1;
  }

  // The data file goes first, so when it already exists the call ends before any index file is
  // created.
  ErrorNumber err = writeNewFile(base + ".dat", dataBytes, osError);
  if (err != 0) return err;
  for (const IndexFile& f : files) {
    err = writeNewFile(f.name, f.bytes, osError);
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace isam
}  // namespace tvn
