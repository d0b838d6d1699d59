// tvntool headers DIR: every header field of every file of the five sets
// (and of each index member), decoded, as JSON. Files are read directly,
// so damaged headers are shown as they are.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "isam/fcb.h"
#include "isam/header_layout.h"
#include "isam/rebuild.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

namespace hdr = isam::hdr;

// One row of the table that printHeader walks. `high` matters only for width 8 and is 0 in the
// other rows; any width other than 1, 2 or 4 is read as two halves.
struct Field {
  const char* name;
  int offset;
  int width;      // 1, 2, 4; 8 = low half at offset, high half at `high`
  int high;
  bool extended;  // only in extended headers
};

// Every named word of the header, in offset order.
const Field kFields[] = {
    {"phyrec", hdr::kPhyrec, 8, hdr::kPhyrecHigh, false},
    {"delstk", hdr::kDelstk, 8, hdr::kDelstkHigh, false},
    {"numrec", hdr::kNumrec, 8, hdr::kNumrecHigh, false},
    {"word12", hdr::kWord12, 8, hdr::kWord12High, false},
    {"word16", hdr::kWord16, 8, hdr::kWord16High, false},
    {"sernbr", hdr::kSernbr, 8, hdr::kSernbrHigh, false},
    {"actcnt", hdr::kActcnt, 8, hdr::kActcntHigh, false},
    {"rootnd", hdr::kRootnd, 8, hdr::kRootndHigh, false},
    {"creid", hdr::kCreid, 4, 0, false},
    {"word36", hdr::kWord36, 4, 0, false},
    {"hdrver", hdr::kHdrver, 2, 0, false},
    {"nodsiz", hdr::kNodsiz, 2, 0, false},
    {"reclng", hdr::kReclng, 2, 0, false},
    {"growby", hdr::kGrowby, 2, 0, false},
    {"opnmode", hdr::kOpnmode, 2, 0, false},
    {"permode", hdr::kPermode, 2, 0, false},
    {"leafspan", hdr::kLeafspan, 2, 0, false},
    {"nodespan", hdr::kNodespan, 2, 0, false},
    {"updmark", hdr::kUpdmark, 1, 0, false},
    {"keyform", hdr::kKeyform, 1, 0, false},
    {"duptype", hdr::kDuptype, 1, 0, false},
    {"byte59", hdr::kByte59, 1, 0, false},
    {"padbyte", hdr::kPadbyte, 1, 0, false},
    {"byteord", hdr::kByteord, 1, 0, false},
    {"alnunit", hdr::kAlnunit, 1, 0, false},
    {"ptrwid", hdr::kPtrwid, 1, 0, false},
    {"filetype", hdr::kFiletype, 2, 0, false},
    {"keylng", hdr::kKeylng, 2, 0, false},
    {"mbrcnt", hdr::kMbrcnt, 2, 0, false},
    {"mbrnum", hdr::kMbrnum, 2, 0, false},
    {"firstleaf", hdr::kLeftleaf, 8, hdr::kLeftleafHigh, false},
    {"word76", hdr::kContainer, 4, 0, false},
    {"selfpos", hdr::kSelfpos, 8, hdr::kSelfposHigh, false},
    {"word84", hdr::kWord84, 4, 0, false},
    {"cretime", hdr::kCretime, 4, 0, false},
    {"superkind", hdr::kSuperkind, 2, 0, false},
    {"leafcap", hdr::kLeafcap, 2, 0, false},
    {"namemax", hdr::kNamemax, 2, 0, false},
    {"xflags", hdr::kXflags, 2, 0, false},
    {"defmask", hdr::kDefmask, 4, 0, false},
    {"word104", hdr::kWord104, 4, 0, false},
    {"wrtcnt", hdr::kWrtcnt, 4, 0, false},
    {"clstime", hdr::kClstime, 4, 0, false},
    {"word116", hdr::kWord116, 4, 0, false},
    {"word120", hdr::kWord120, 4, 0, false},
    {"word124", hdr::kWord124, 4, 0, false},
    {"largeExtension", hdr::kLargeExtension, 4, 0, true},
    {"firstExtension", hdr::kFirstExtension, 4, 0, true},
    {"xflags2", hdr::kXflags2, 4, 0, true},
    {"maxSizeHigh", hdr::kMaxSizeHigh, 4, 0, true},
    {"maxSizeLow", hdr::kMaxSizeLow, 4, 0, true},
    {"magic", hdr::kMagic, 4, 0, true},
    {"word228", hdr::kWord228, 4, 0, true},
    {"wrtcntCopy", hdr::kWrtcntCopy, 4, 0, true},
    {"serialOffsetPlusOne", hdr::kSerialOffsetPlusOne, 2, 0, true},
    {"serialLength", hdr::kSerialLength, 2, 0, true},
};

// An extended header whose size is not kExtendedHeaderSize is called extended-short. The answer
// comes from the header image, so `f` must have been filled by readImage first.
const char* variantName(const isam::FCB& f) {
  if (!f.isExtended()) return "standard";
  return f.headerSize() == isam::kExtendedHeaderSize ? "extended" : "extended-short";
}

// Reads the header at `position` into `f`; false when the file is too short.
bool readImage(platform::File* file, uint64_t position, isam::FCB* f) {
  // The first bytes decide how long the header is, so this part is read alone and the rest only
  // once the size is known.
  constexpr int kFirst = isam::kStandardHeaderSize;
  uint8_t raw[isam::kHeaderImageSize] = {};
  uint32_t done = 0;
  // A read that succeeds but delivers fewer bytes counts as a failure, which is how a file cut off
  // inside its header is noticed.
  if (file->readAt(position, raw, kFirst, &done) != 0 || done != kFirst) return false;
  std::memcpy(f->image, raw, kFirst);
  // Zeroes the part past the standard size, so a standard header leaves no bytes there from an
  // earlier use of `f`.
  std::memset(f->image + kFirst, 0, isam::kHeaderImageSize - kFirst);
  f->headerPos = position;
  const int size = f->headerSize();
  if (size > kFirst) {
    // Continues where the first read stopped. On failure `f` already holds the first part, so a
    // caller must not use it after false.
    if (file->readAt(position + kFirst, raw + kFirst, static_cast<uint32_t>(size - kFirst),
                     &done) != 0 ||
        done != static_cast<uint32_t>(size - kFirst)) {
      return false;
    }
    std::memcpy(f->image + kFirst, raw + kFirst, static_cast<size_t>(size - kFirst));
  }
  return true;
}

// Writes one JSON object without a separator or line end; printFile puts the commas between
// headers.
void printHeader(FILE* out, const isam::FCB& f) {
  std::fprintf(out, "{\"position\":%" PRIu64 ",\"variant\":\"%s\",\"size\":%d,\"nodeSize\":%u",
              f.headerPos, variantName(f), f.headerSize(), isam::decodeNodeSize(f));
  std::fprintf(out, ",\"huge\":%s", f.isHuge() ? "true" : "false");
  for (const Field& field : kFields) {
    // Leaves these names out for a standard header instead of printing values the file does not
    // hold. An extended-short header still gets all of them.
    if (field.extended && !f.isExtended()) continue;
    uint64_t value = 0;
    switch (field.width) {
      case 1: value = f.u8(field.offset); break;
      case 2: value = f.u16(field.offset); break;
      case 4: value = f.u32(field.offset); break;
      // Width 8 lands here: the two halves have offsets of their own in the header, so both are
      // passed.
      default: value = f.u64(field.offset, field.high); break;
    }
    std::fprintf(out, ",\"%s\":%" PRIu64, field.name, value);
  }
  std::fprintf(out, "}");
}

// Prints one file; false when it could not be read.
bool printFile(FILE* out, platform::Env* env, const std::string& dir, const std::string& name,
               bool first) {
  const std::string path = platform::joinPath(dir, name);
  // The file's object is opened before the file itself, so every return below has to close what is
  // open by then to keep the JSON whole. The first file gets only a line break in front, later
  // ones a comma as well.
  std::fprintf(out, "%s\n  {\"file\":%s", first ? "" : ",", platform::jsonQuote(name).c_str());
  std::unique_ptr<platform::File> file;
  // Shared for reading and writing, so programs that have the database open can go on using it.
  platform::OsError err = env->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                                        platform::Disposition::kOpenExisting, &file);
  if (err != 0) {
    const bool missing = err == platform::kErrFileNotFound || err == platform::kErrPathNotFound;
    std::fprintf(out, ",\"error\":%s}",
                 platform::jsonQuote(std::string(missing ? "no such file" : "cannot be opened") +
                                     " (" + platform::systemErrorWords(err) + ")")
                     .c_str());
    return false;
  }
  uint64_t size = 0;
  file->size(&size);
  std::fprintf(out, ",\"bytes\":%" PRIu64 ",\"headers\":[", size);
  isam::FCB host;
  // The headers array is already open here, so the error text closes it before naming the error.
  if (!readImage(file.get(), 0, &host)) {
    std::fprintf(out, "],\"error\":\"truncated header\"}");
    return false;
  }
  printHeader(out, host);
  bool ok = true;
  if (host.isIndex()) {
    // Bounds the loop when a damaged header claims too many members: a count of 300 is followed
    // for 127.
    const int members = host.mbrcnt() > 127 ? 127 : host.mbrcnt();
    // The host header decides the spacing for all members. Member k starts at k times that
    // spacing, so with a spacing of 512 member 3 would be read at 1536; the host itself is at 0.
    const uint64_t step = static_cast<uint64_t>(isam::memberHeaderSpacing(host.isExtended()));
    for (int k = 1; k <= members; ++k) {
      isam::FCB member;
      if (!readImage(file.get(), step * static_cast<uint64_t>(k), &member)) {
        std::fprintf(out, "],\"error\":\"truncated member header %d\"}", k);
        return false;
      }
      std::fprintf(out, ",");
      printHeader(out, member);
    }
  }
  std::fprintf(out, "]}");
  return ok;
}

struct HeadersArgs {
  std::string dir;
};

int runHeaders(const HeadersArgs& a, Context& c) {
  platform::Env* env = c.env;
  FILE* out = c.out;
  // A nonzero result is the exit status; returning before the first print leaves no partial JSON.
  if (int failed = c.checkFolder(a.dir)) return failed;
  bool ok = true;
  std::fprintf(out, "{\"files\":[");
  bool first = true;
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    const std::string base = schema::fileSetName(set);
    // printFile stands left of && so it runs even after an earlier failure; the other way round,
    // one unreadable file would silence the rest.
    ok = printFile(out, env, a.dir, base + ".dat", first) && ok;
    first = false;
    ok = printFile(out, env, a.dir, base + ".idx", false) && ok;
  }
  std::fprintf(out, "\n]}\n");
  return ok ? 0 : 1;
}

const Command kHeaders{"headers", "print every file header of a TALVORN database as JSON",
                       [](app::Options& o, HeadersArgs& a) {
                         o.positional("DIR", &a.dir, "the database folder");
                       },
                       &runHeaders};

}  // namespace
}  // namespace tool
}  // namespace tvn
