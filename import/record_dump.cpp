/*
 * Turns the fixed-layout records of a data file into JSON, CSV or plain text. readDataFile fetches
 * the records through the isam reader, and each printer then takes the bytes of one record and
 * walks the layout's fields in order, decoding by field type. The functions share no state. A
 * record passed in must be at least as long as its layout reaches, because the lengths are not
 * checked here.
 */
#include "import/record_dump.h"

#include "isam/isam.h"

#include "schema/day_number.h"

namespace tvn {
namespace import {

using schema::FieldType;
using schema::RecordField;
using schema::RecordLayout;

namespace {

// Quotes inside are doubled, so a"b becomes "a""b"; commas and line breaks need no change once the
// value is enclosed.
std::string csvQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Looks at the raw bytes, so one test serves numbers, days and texts alike. A text padded with
// anything but zero bytes does not count as empty.
bool isZero(const uint8_t* record, const RecordField& f) {
  for (int i = 0; i < f.width; ++i) {
    if (record[f.offset + i] != 0) return false;
  }
  return true;
}

}  // namespace

platform::Status readDataFile(platform::Env* env, const std::string& path,
                              const RecordLayout& layout, DataFileContents* out) {
  platform::Status status = isam::readDataFile(env, path, layout.length, out);
  // Only the length error is reworded. The code and place are carried over, so callers can still
  // test for kDefinitionMismatch.
  if (status.code() == isam::error::kDefinitionMismatch) {
    return platform::Status::Failed(status.message() + " for " + layout.fileSet, status.code(),
                                    status.where());
  }
  return status;
}

std::string recordJson(platform::Env* env, const RecordLayout& layout, const uint8_t* record,
                       int64_t position) {
  std::string out = "{";
  bool first = true;
  // With a negative position `first` stays true, so the first field gets no comma before it.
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
      // Converted before quoting, so that the quoting works on UTF-8 and not on code page bytes.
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
  // Must keep the column order of recordCsv: the position, then the layout's fields.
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
      // Texts are quoted even when empty, while a day of 0 leaves a bare empty cell, so the two
      // can be told apart.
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
    // Tests the output and not the index, because the leading fields may have been skipped: with
    // only the third field set, no space comes first.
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
