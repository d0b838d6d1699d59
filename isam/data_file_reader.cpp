// The engine-free reader of a data file's active slots (see
// data_file_reader.h).

#include "isam/data_file_reader.h"

#include <memory>

#include "isam/btree/errors.h"
#include "isam/header_layout.h"
#include "isam/slot_layout.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {

namespace {

// A read that succeeds but returns fewer bytes counts as a failure, so callers never work on a
// partly filled buffer.
bool readExactly(platform::File* file, uint64_t position, uint8_t* buffer, uint32_t length) {
  uint32_t done = 0;
  return file->readAt(position, buffer, length, &done) == platform::kOk && done == length;
}

}  // namespace

std::string dataFilePath(const std::string& folder, const std::string& fileSet) {
  if (folder.empty()) return fileSet + ".dat";
  char last = folder.back();
  if (last == '/' || last == '\\') return folder + fileSet + ".dat";
  // The separator the folder already uses; the platform's own when it has
  // none (a relative name such as "db").
  const bool slash = folder.find('/') != std::string::npos;
  const bool backslash = folder.find('\\') != std::string::npos;
  // Taken only when the folder has exactly one kind of separator, so C:\KVD gets a backslash on
  // every platform. A folder with both kinds, or with neither, is left to joinPath.
  if (slash != backslash) return folder + (slash ? "/" : "\\") + fileSet + ".dat";
  return platform::joinPath(folder, fileSet + ".dat");
}

platform::Status readDataFile(platform::Env* env, const std::string& path, uint16_t recordLength,
                              DataFileContents* out) {
  using platform::Status;
  // The slot test needs the mark bytes at the start of each slot. As the header's reclng must
  // equal recordLength further down, this check also keeps the slot arithmetic from dividing by
  // zero.
  if (recordLength < kSlotMarkLength) {
    return Status::Failed(
        path + ": no data file has records of " + std::to_string(recordLength) + " bytes",
        error::kDefinitionMismatch, path);
  }
  std::unique_ptr<platform::File> file;
  platform::OsError e = env->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                                      platform::Disposition::kOpenExisting, &file);
  if (e != platform::kOk) {
    const bool missing = e == platform::kErrFileNotFound || e == platform::kErrPathNotFound;
    return Status::Failed("cannot open " + path + " (" + platform::systemErrorWords(e) + ")",
                          missing ? error::kFileNotFound : error::kOpenFailed, path);
  }
  uint64_t fileSize = 0;
  if (file->size(&fileSize) != platform::kOk) {
    return Status::Failed("cannot read " + path, error::kReadFailed, path);
  }
  uint8_t header[kHeaderImageSize] = {};
  if (fileSize < kStandardHeaderSize ||
      !readExactly(file.get(), 0, header, kStandardHeaderSize)) {
    return Status::Failed(path + ": shorter than a file header", error::kBadHeader, path);
  }
  // The kind is checked before the record length, so an index file is reported as the wrong kind
  // of file and not as a length mismatch.
  const uint16_t filetype = get16le(header + hdr::kFiletype);
  if (filetype != kFileTypeFixedData) {
    return Status::Failed(path + ": not a fixed-length data file (file type " + std::to_string(filetype) + ")", error::kWrongFileKind, path);
  }
  const uint16_t reclng = get16le(header + hdr::kReclng);
  if (reclng != recordLength) {
    return Status::Failed(path + ": record length " + std::to_string(reclng) + ", expected " +
             std::to_string(recordLength), error::kDefinitionMismatch, path);
  }
  const uint32_t headerSize = static_cast<uint32_t>(headerSizeOf(header));
  uint64_t numrec = get32le(header + hdr::kNumrec);
  // The header is read in two parts because its size is known only from the standard part. An
  // extended file that is not huge keeps the 32-bit numrec.
  if (headerSize > kStandardHeaderSize) {
    if (fileSize < headerSize ||
        !readExactly(file.get(), kStandardHeaderSize, header + kStandardHeaderSize,
                     headerSize - kStandardHeaderSize)) {
      return Status::Failed(path + ": extended header cut short", error::kBadHeader, path);
    }
    if ((headerXflags(header) & kXflagsHuge) != 0) {
      numrec = join64(low32(numrec), get32le(header + hdr::kNumrecHigh));
    }
  }
  // This is the header's own count, not a count of the slots found, so it can differ from
  // records.size(). Up to here a failure leaves *out untouched; a later read failure leaves the
  // records gathered so far.
  out->activeCount = get32le(header + hdr::kActcnt);
  out->records.clear();

  // Slots end at numrec (the last byte in use) or at the end of the file,
  // whichever comes first.
  uint64_t end = numrec + 1 < fileSize ? numrec + 1 : fileSize;
  uint64_t position = firstSlotOffset(headerSize, reclng);
  const uint32_t kSlotsPerRead = 64;
  std::vector<uint8_t> chunk(static_cast<size_t>(reclng) * kSlotsPerRead);
  // Only whole slots are read: with 896-byte records in a file of 2292 bytes, the slot at 1792
  // would end at 2688 and is left out.
  while (position + reclng <= end) {
    uint64_t slots = (end - position) / reclng;
    if (slots > kSlotsPerRead) slots = kSlotsPerRead;
    uint32_t length = static_cast<uint32_t>(slots * reclng);
    if (!readExactly(file.get(), position, chunk.data(), length)) {
      return Status::Failed(path + ": read failed at " + std::to_string(position), error::kReadFailed, path);
    }
    for (uint64_t i = 0; i < slots; ++i) {
      const uint8_t* slot = chunk.data() + i * reclng;
      if (isActiveSlot(slot)) {
        out->records.push_back(DataFileRecord{position + i * reclng,
                                              std::vector<uint8_t>(slot, slot + reclng)});
      }
    }
    // At least one slot was read in this round, so the position moves on and the loop ends.
    position += length;
  }
  return Status::Ok();
}

}  // namespace isam
}  // namespace tvn
