// File creation from a definition (see create.h).

#include "isam/create.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "isam/endian.h"

namespace tvn {
namespace isam {

namespace {

std::atomic<uint32_t> g_creationCounter{0};

platform::Env* env() { return platform::Env::Default(); }

int headerBytes(HeaderForm form) { return form == HeaderForm::kStandard ? 128 : 512; }

// The words every created header shares.
void fillCommon(uint8_t* h, unsigned mode, HeaderForm form) {
  std::memset(h, 0, kHeaderImageSize);
  put32le(h + 32, ++g_creationCounter);
  put16le(h + 40, form == HeaderForm::kStandard ? kHdrVerStandard : kHdrVerExtended);
  put16le(h + 48, static_cast<uint16_t>(mode));
  put16le(h + 50, static_cast<uint16_t>(mode & 0x86F4));
  h[61] = 2;  // byteord: little-endian
  h[62] = 8;  // alnunit
  h[63] = 4;  // ptrwid
  put32le(h + 88, static_cast<uint32_t>(env()->unixTime()));
  put16le(h + 96, 255);
  uint16_t xflags = 0;
  if (form == HeaderForm::kExtended) xflags = kXflagsExtended;
  if (form == HeaderForm::kHuge) xflags = kXflagsExtended | kXflagsHuge;
  put16le(h + 98, xflags);
  put32le(h + 100, form == HeaderForm::kStandard ? kDefMaskStandard : kDefMaskExtended);
  if (form != HeaderForm::kStandard) put32le(h + 212, kHeaderMagic);
}

// numrec and phyrec both end just before `firstPosition`.
void setEnd(uint8_t* h, uint64_t firstPosition, HeaderForm form) {
  const uint64_t last = firstPosition - 1;
  put32le(h + 0, low32(last));
  put32le(h + 8, low32(last));
  if (form != HeaderForm::kStandard) {
    put32le(h + 128, high32(last));
    put32le(h + 136, high32(last));
  }
}

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

ErrorNumber writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes,
                         platform::OsError* osError) {
  std::unique_ptr<platform::File> file;
  platform::OsError err = env()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                          platform::Disposition::kCreateNew, &file);
  uint32_t done = 0;
  if (err == 0) err = file->writeAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
  if (err == 0 && done != bytes.size()) err = platform::kErrDiskFull;
  if (err == 0) err = file->flush();
  if (file != nullptr) {
    platform::OsError closeErr = file->close();
    if (err == 0) err = closeErr;
  }
  if (err != 0) {
    if (osError != nullptr) *osError = err;
    return 920;
  }
  return 0;
}

}  // namespace

ErrorNumber indexCapacity(uint32_t nodeSize, int keyLength, int keyType, bool keyHasRecpos,
                          bool huge, IndexCapacity* out) {
  const int h = huge ? 28 : 18;
  const int p = huge ? 8 : 4;
  if (keyLength > 1024) return 45;
  if (keyLength < 0 || (keyHasRecpos && keyLength < p)) return 582;
  if (keyType & 0x03) return 52;
  IndexCapacity c;
  if (nodeSize < 65536) {
    c.nodsiz = static_cast<uint16_t>(nodeSize);
  } else {
    if (nodeSize % 16384 != 0 || nodeSize / 16384 > 127) return 668;
    c.nodsiz = static_cast<uint16_t>(nodeSize / 16384);
  }
  const int o = ((keyType & 0x04) ? 1 : 0) + ((keyType & 0x08) ? 1 : 0);
  const int e = keyLength + o;
  const long area = static_cast<long>(nodeSize) - h;
  if (area < 3L * (e + p)) return 20;
  const long n = keyHasRecpos ? area / e : area / (e + p);
  if (n < 3) return 20;
  const long leafspan = keyHasRecpos ? (n - 1) * e : n * (e + p) - e;
  if (leafspan > 0xFFFF || area > 0xFFFF) return 20;
  c.leafspan = static_cast<uint16_t>(leafspan);
  c.nodespan = static_cast<uint16_t>(area);
  c.leafcap = static_cast<uint16_t>(nodeSize / 4);
  *out = c;
  return 0;
}

void buildDataHeader(uint8_t* image, uint16_t recordLength, uint16_t extendSize,
                     unsigned mode, HeaderForm form) {
  fillCommon(image, mode, form);
  put16le(image + 44, recordLength);
  put16le(image + 46, extendSize);
  image[58] = 1;  // duptype of a data file
  put16le(image + 64, kFileTypeFixedData);
  const uint64_t first = recordLength == 0 ? static_cast<uint64_t>(headerBytes(form))
                                           : roundUp(static_cast<uint64_t>(headerBytes(form)),
                                                     recordLength);
  setEnd(image, first, form);
}

ErrorNumber buildIndexHeader(uint8_t* image, const IsamIndexDef& index, int memberNo,
                             int memberCount, uint32_t nodeSize, uint16_t extendSize,
                             unsigned mode, HeaderForm form) {
  const bool huge = form == HeaderForm::kHuge;
  IndexCapacity c;
  ErrorNumber err = indexCapacity(nodeSize, index.keyLength, index.keyType,
                                  index.duplicates == 1, huge, &c);
  if (err != 0) return err;
  fillCommon(image, mode, form);
  put16le(image + 42, c.nodsiz);
  put16le(image + 46, extendSize);
  put16le(image + 52, c.leafspan);
  put16le(image + 54, c.nodespan);
  image[57] = static_cast<uint8_t>(index.keyType);
  image[58] = static_cast<uint8_t>(index.duplicates);
  image[59] = 2;
  image[60] = 0x20;  // pad byte
  put16le(image + 64, kFileTypeIndex);
  put16le(image + 66, static_cast<uint16_t>(index.keyLength));
  put16le(image + 68, static_cast<uint16_t>(memberNo == 0 ? memberCount : 0));
  put16le(image + 70, static_cast<uint16_t>(memberNo));
  const uint64_t selfpos = static_cast<uint64_t>(memberNo) * headerBytes(form);
  put32le(image + 80, low32(selfpos));
  if (form != HeaderForm::kStandard) put32le(image + 208, high32(selfpos));
  put16le(image + 94, c.leafcap);
  const uint64_t area = static_cast<uint64_t>(memberCount + 1) * headerBytes(form);
  setEnd(image, roundUp(area, nodeSize), form);
  return 0;
}

ErrorNumber createFileSet(const IsamFileDef& def, const CreateOptions& options,
                          platform::OsError* osError) {
  if (def.fileName == nullptr || def.fileName[0] == '\0') return 130;
  if (def.indexCount < 0 || def.indexCount > 64) return 107;
  if (options.nodeSize == 0) return 20;
  const std::string base = def.fileName;
  const unsigned dataMode = static_cast<unsigned>(def.dataFileMode) & 0xFFFF;
  const unsigned indexMode = static_cast<unsigned>(def.indexFileMode) & 0xFFFF;

  // Build every image first, so that a definition the engine cannot
  // create leaves no file behind.
  uint8_t dataHeader[kHeaderImageSize];
  buildDataHeader(dataHeader, def.recordLength, def.dataExtendSize, dataMode, options.dataForm);
  std::vector<uint8_t> dataBytes(get32le(dataHeader + 8) + 1u, 0);
  std::memcpy(dataBytes.data(), dataHeader, static_cast<size_t>(headerBytes(options.dataForm)));

  struct IndexFile {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<IndexFile> files;
  for (int i = 0; i < def.indexCount;) {
    const IsamIndexDef& host = def.indexes[i];
    int members = 0;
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
