#include "import/record_dump.h"

#include "schema/day_number.h"

namespace tvn {
namespace import {

using schema::FieldType;
using schema::RecordField;
using schema::RecordLayout;

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool readExactly(platform::File* file, uint64_t position, uint8_t* buffer, uint32_t length) {
  uint32_t done = 0;
  return file->readAt(position, buffer, length, &done) == platform::kOk && done == length;
}

std::string csvQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool isZero(const uint8_t* record, const RecordField& f) {
  for (int i = 0; i < f.width; ++i) {
    if (record[f.offset + i] != 0) return false;
  }
  return true;
}

}  // namespace

std::string dataFilePath(const std::string& folder, const std::string& fileSet) {
  if (folder.empty()) return fileSet + ".dat";
  char last = folder.back();
  if (last == '/' || last == '\\') return folder + fileSet + ".dat";
  bool posix = folder.find('\\') == std::string::npos && folder.find('/') != std::string::npos;
  return folder + (posix ? "/" : "\\") + fileSet + ".dat";
}

bool readDataFile(platform::Env* env, const std::string& path, const RecordLayout& layout,
                  DataFileContents* out, std::string* error) {
  std::unique_ptr<platform::File> file;
  platform::OsError e = env->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                                      platform::Disposition::kOpenExisting, &file);
  if (e != platform::kOk) {
    *error = "cannot open " + path + ": " + env->errorText(e);
    return false;
  }
  uint64_t fileSize = 0;
  if (file->size(&fileSize) != platform::kOk) {
    *error = "cannot read " + path;
    return false;
  }
  uint8_t header[512] = {};
  if (fileSize < 128 || !readExactly(file.get(), 0, header, 128)) {
    *error = path + ": shorter than a file header";
    return false;
  }
  if (le16(header + 64) != 0) {
    *error = path + ": not a fixed-length data file (file type " +
             std::to_string(le16(header + 64)) + ")";
    return false;
  }
  const uint16_t reclng = le16(header + 44);
  if (reclng != layout.length) {
    *error = path + ": record length " + std::to_string(reclng) + ", expected " +
             std::to_string(layout.length) + " for " + layout.fileSet;
    return false;
  }
  uint16_t xflags = le16(header + 98);
  if (xflags == 0xFFFF) xflags = 0;
  uint32_t headerSize = 128;
  uint64_t numrec = le32(header + 8);
  if ((xflags & 0x4A) != 0) {
    headerSize = (le32(header + 100) & 0x100) != 0 ? 512 : 256;
    if (fileSize < headerSize || !readExactly(file.get(), 128, header + 128, headerSize - 128)) {
      *error = path + ": extended header cut short";
      return false;
    }
    if ((xflags & 0x40) != 0) numrec |= static_cast<uint64_t>(le32(header + 136)) << 32;
  }
  out->activeCount = le32(header + 24);
  out->records.clear();

  // Slots end at numrec (the last byte in use) or at the end of the file,
  // whichever comes first.
  uint64_t end = numrec + 1 < fileSize ? numrec + 1 : fileSize;
  uint64_t position = (headerSize + reclng - 1) / reclng * reclng;
  const uint32_t kSlotsPerRead = 64;
  std::vector<uint8_t> chunk(static_cast<size_t>(reclng) * kSlotsPerRead);
  while (position + reclng <= end) {
    uint64_t slots = (end - position) / reclng;
    if (slots > kSlotsPerRead) slots = kSlotsPerRead;
    uint32_t length = static_cast<uint32_t>(slots * reclng);
    if (!readExactly(file.get(), position, chunk.data(), length)) {
      *error = path + ": read failed at " + std::to_string(position);
      return false;
    }
    for (uint64_t i = 0; i < slots; ++i) {
      const uint8_t* slot = chunk.data() + i * reclng;
      bool deleted = slot[0] == 0xFF;
      bool resource = slot[0] == 0xFE && slot[1] == 0xFE;
      if (!deleted && !resource) {
        out->records.push_back(DataFileRecord{position + i * reclng,
                                              std::vector<uint8_t>(slot, slot + reclng)});
      }
    }
    position += length;
  }
  return true;
}

std::string recordJson(platform::Env* env, const RecordLayout& layout, const uint8_t* record,
                       int64_t position) {
  std::string out = "{";
  bool first = true;
  if (position >= 0) {
    out += "\"position\":" + std::to_string(position);
    first = false;
  }
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    if (!first) out += ",";
    first = false;
    out += "\"" + std::string(f.name) + "\":";
    if (f.type == FieldType::kText) {
      out += platform::jsonQuote(platform::ansiToUtf8(env, schema::getText(record, f)));
    } else if (f.type == FieldType::kDay) {
      uint32_t day = static_cast<uint32_t>(schema::getNumber(record, f));
      out += day == 0 ? std::string("null") : platform::jsonQuote(schema::formatDayNumber(day));
    } else {
      out += std::to_string(schema::getNumber(record, f));
    }
  }
  return out + "}";
}

std::string csvHeader(const RecordLayout& layout) {
  std::string out = "position";
  for (size_t i = 0; i < layout.fieldCount; ++i) out += std::string(",") + layout.fields[i].name;
  return out;
}

std::string recordCsv(platform::Env* env, const RecordLayout& layout, const uint8_t* record,
                      uint64_t position) {
  std::string out = std::to_string(position);
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    out += ",";
    if (f.type == FieldType::kText) {
      out += csvQuote(platform::ansiToUtf8(env, schema::getText(record, f)));
    } else if (f.type == FieldType::kDay) {
      out += schema::formatDayNumber(static_cast<uint32_t>(schema::getNumber(record, f)));
    } else {
      out += std::to_string(schema::getNumber(record, f));
    }
  }
  return out;
}

std::string recordText(platform::Env* env, const RecordLayout& layout, const uint8_t* record) {
  std::string out;
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    if (isZero(record, f)) continue;
    if (!out.empty()) out += " ";
    out += f.name;
    out += "=";
    if (f.type == FieldType::kText) {
      out += platform::jsonQuote(platform::ansiToUtf8(env, schema::getText(record, f)));
    } else if (f.type == FieldType::kDay) {
      out += schema::formatDayNumber(static_cast<uint32_t>(schema::getNumber(record, f)));
    } else {
      out += std::to_string(schema::getNumber(record, f));
    }
  }
  return out;
}

}  // namespace import
}  // namespace tvn
