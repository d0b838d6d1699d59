// tvntool headers DIR: every header field of every file of the five sets
// (and of each index member), decoded, as JSON. Files are read directly,
// so damaged headers are shown as they are.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "isam/fcb.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

int runHeaders(const Args& args);

const Command kHeaders{"headers", "DIR", "print every file header of a TALVORN database as JSON",
                       &runHeaders};

struct Field {
  const char* name;
  int offset;
  int width;      // 1, 2, 4; 8 = low half at offset, high half at `high`
  int high;
  bool extended;  // only in extended headers
};

// Every named word of the header, in offset order.
const Field kFields[] = {
    {"phyrec", 0, 8, 128, false},    {"delstk", 4, 8, 132, false},
    {"numrec", 8, 8, 136, false},    {"word12", 12, 8, 140, false},
    {"word16", 16, 8, 144, false},   {"sernbr", 20, 8, 148, false},
    {"actcnt", 24, 8, 152, false},   {"rootnd", 28, 8, 156, false},
    {"creid", 32, 4, 0, false},      {"word36", 36, 4, 0, false},
    {"hdrver", 40, 2, 0, false},     {"nodsiz", 42, 2, 0, false},
    {"reclng", 44, 2, 0, false},     {"growby", 46, 2, 0, false},
    {"opnmode", 48, 2, 0, false},    {"permode", 50, 2, 0, false},
    {"leafspan", 52, 2, 0, false},   {"nodespan", 54, 2, 0, false},
    {"updmark", 56, 1, 0, false},    {"keyform", 57, 1, 0, false},
    {"duptype", 58, 1, 0, false},    {"byte59", 59, 1, 0, false},
    {"padbyte", 60, 1, 0, false},    {"byteord", 61, 1, 0, false},
    {"alnunit", 62, 1, 0, false},    {"ptrwid", 63, 1, 0, false},
    {"filetype", 64, 2, 0, false},   {"keylng", 66, 2, 0, false},
    {"mbrcnt", 68, 2, 0, false},     {"mbrnum", 70, 2, 0, false},
    {"firstleaf", 72, 8, 200, false}, {"word76", 76, 4, 0, false},
    {"selfpos", 80, 8, 208, false},  {"word84", 84, 4, 0, false},
    {"cretime", 88, 4, 0, false},    {"superkind", 92, 2, 0, false},
    {"leafcap", 94, 2, 0, false},    {"namemax", 96, 2, 0, false},
    {"xflags", 98, 2, 0, false},     {"defmask", 100, 4, 0, false},
    {"word104", 104, 4, 0, false},   {"wrtcnt", 108, 4, 0, false},
    {"clstime", 112, 4, 0, false},   {"word116", 116, 4, 0, false},
    {"word120", 120, 4, 0, false},   {"word124", 124, 4, 0, false},
    {"largeExtension", 168, 4, 0, true}, {"firstExtension", 172, 4, 0, true},
    {"xflags2", 176, 4, 0, true},    {"maxSizeHigh", 188, 4, 0, true},
    {"maxSizeLow", 192, 4, 0, true}, {"magic", 212, 4, 0, true},
    {"word228", 228, 4, 0, true},    {"wrtcntCopy", 236, 4, 0, true},
    {"serialOffsetPlusOne", 256, 2, 0, true}, {"serialLength", 258, 2, 0, true},
};

const char* variantName(const isam::FCB& f) {
  if (!f.isExtended()) return "standard";
  return f.headerSize() == 512 ? "extended" : "extended-short";
}

// Reads the header at `position` into `f`; false when the file is too short.
bool readImage(platform::File* file, uint64_t position, isam::FCB* f) {
  uint8_t raw[isam::kHeaderImageSize] = {};
  uint32_t done = 0;
  if (file->readAt(position, raw, 128, &done) != 0 || done != 128) return false;
  std::memcpy(f->image, raw, 128);
  std::memset(f->image + 128, 0, isam::kHeaderImageSize - 128);
  f->headerPos = position;
  const int size = f->headerSize();
  if (size > 128) {
    if (file->readAt(position + 128, raw + 128, static_cast<uint32_t>(size - 128), &done) != 0 ||
        done != static_cast<uint32_t>(size - 128)) {
      return false;
    }
    std::memcpy(f->image + 128, raw + 128, static_cast<size_t>(size - 128));
  }
  return true;
}

void printHeader(const isam::FCB& f) {
  std::printf("{\"position\":%" PRIu64 ",\"variant\":\"%s\",\"size\":%d,\"nodeSize\":%u",
              f.headerPos, variantName(f), f.headerSize(), isam::decodeNodeSize(f));
  std::printf(",\"huge\":%s", f.isHuge() ? "true" : "false");
  for (const Field& field : kFields) {
    if (field.extended && !f.isExtended()) continue;
    uint64_t value = 0;
    switch (field.width) {
      case 1: value = f.u8(field.offset); break;
      case 2: value = f.u16(field.offset); break;
      case 4: value = f.u32(field.offset); break;
      default: value = f.u64(field.offset, field.high); break;
    }
    std::printf(",\"%s\":%" PRIu64, field.name, value);
  }
  std::printf("}");
}

// Prints one file; false when it could not be read.
bool printFile(platform::Env* env, const std::string& dir, const std::string& name,
               bool first) {
  const std::string path = dir + "/" + name;
  std::printf("%s\n  {\"file\":%s", first ? "" : ",", platform::jsonQuote(name).c_str());
  std::unique_ptr<platform::File> file;
  platform::OsError err = env->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                                        platform::Disposition::kOpenExisting, &file);
  if (err != 0) {
    std::printf(",\"error\":\"cannot open (system error %u)\"}", err);
    return false;
  }
  uint64_t size = 0;
  file->size(&size);
  std::printf(",\"bytes\":%" PRIu64 ",\"headers\":[", size);
  isam::FCB host;
  if (!readImage(file.get(), 0, &host)) {
    std::printf("],\"error\":\"truncated header\"}");
    return false;
  }
  printHeader(host);
  bool ok = true;
  if (host.isIndex()) {
    const int members = host.mbrcnt() > 127 ? 127 : host.mbrcnt();
    const uint64_t step = host.isExtended() ? 512 : 128;
    for (int k = 1; k <= members; ++k) {
      isam::FCB member;
      if (!readImage(file.get(), step * static_cast<uint64_t>(k), &member)) {
        std::printf("],\"error\":\"truncated member header %d\"}", k);
        return false;
      }
      std::printf(",");
      printHeader(member);
    }
  }
  std::printf("]}");
  return ok;
}

int runHeaders(const Args& args) {
  if (args.size() != 1) return usageError(kHeaders);
  platform::Env* env = platform::Env::Default();
  bool ok = true;
  std::printf("{\"files\":[");
  bool first = true;
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    const std::string base = schema::fileSetName(set);
    ok = printFile(env, args[0], base + ".dat", first) && ok;
    first = false;
    ok = printFile(env, args[0], base + ".idx", false) && ok;
  }
  std::printf("\n]}\n");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tool
}  // namespace tvn
