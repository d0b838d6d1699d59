// tvntool's command lines, run in this process: what each prints first and
// the exit status; --help and every usage error touch no file at all; a
// failed write of the output is exit 1.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "isam/header_layout.h"
#include "isam/rebuild.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "tests/support/counting_env_test_util.h"
#include "tests/support/wrappers_test_util.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/tool_test_util.h"

namespace tvn {
namespace tool {
namespace {

// One run of the tool with its output and messages captured.
struct ToolRun {
  // The tool exits with 0, 1 or 2, so -1 cannot pass for the result of a run.
  int status = -1;
  std::string out, err;
  support::Counts touched;  // every file-system call the run made

  // Without a line end find() gives npos and substr() returns the whole text; empty text gives "".
  std::string firstLine(const std::string& text) const { return text.substr(0, text.find('\n')); }
  std::string outLine() const { return firstLine(out); }
  std::string errLine() const { return firstLine(err); }
};

// Fixture with a fresh folder for each test. Databases are made by the tool's own create and seed
// commands, and each run reports its output together with the file-system calls it made.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = platform::testing::freshFolder("tool"); }

  std::string path(const std::string& name) const {
    return platform::testing::joinPath(folder_, name);
  }

  // A database with `patients` patients in folder `name`; its path.
  std::string database(const std::string& name, int patients) {
    const std::string dir = path(name);
    // EXPECT is used because the function returns a value; the run's own messages are not shown on
    // failure, only the status.
    EXPECT_EQ(0, run({"create", dir}).status);
    if (patients > 0) {
      EXPECT_EQ(0, run({"seed", dir, "--patients", std::to_string(patients), "--no-verify"}).status);
    }
    return dir;
  }

  // Runs the tool with a counting environment as the process default, which is where runCommand()
  // takes its environment from. A test passes `base` to put an environment of its own beneath the
  // counting one.
  ToolRun run(const Args& args, platform::Env* base = nullptr) {
    ToolRun r;
    // These files are opened through stdio and before the counting environment is installed, so
    // they do not add to its counts.
    FILE* out = std::fopen(path("out.txt").c_str(), "w+b");
    FILE* err = std::fopen(path("err.txt").c_str(), "w+b");
    EXPECT_TRUE(out != nullptr && err != nullptr);
    support::CountingEnv counting(base != nullptr ? base : platform::Env::Default());
    platform::Env::installDefault(&counting);
    r.status = runTool(args, out, err);
    // The default must be put back before `counting` is destroyed at the end of this function, or
    // later calls would use a dead object.
    platform::Env::installDefault(nullptr);
    r.touched = counting.counts;
    r.out = readBack(out);
    r.err = readBack(err);
    return r;
  }

  std::string folder_;
};

const std::string kVersionLine = std::string("tvntool ") + app::programVersion();

// What the tool answers without running a command, and how it reports a first argument it does not
// know.
TEST_F(ToolTest, TheToolItself) {
  struct Case {
    Args args;
    int status;
    const char* outLine;  // the first line of the output, or of the messages
    const char* errLine;
  };
  // The table keeps a pointer into this string, so the string must live as long as the table.
  const std::string version = kVersionLine;
  const Case cases[] = {
      {{}, 2, "", "tvntool: no command given"},
      {{"--help"}, 0, "usage: tvntool COMMAND [OPTIONS] [ARGS]", ""},
      {{"-h"}, 0, "usage: tvntool COMMAND [OPTIONS] [ARGS]", ""},
      {{"help"}, 0, "usage: tvntool COMMAND [OPTIONS] [ARGS]", ""},
      {{"--version"}, 0, version.c_str(), ""},
      {{"help", "dump"}, 0, "usage: tvntool dump [OPTIONS] DIR FILESET", ""},
      {{"help", "nosuch"}, 2, "", "tvntool: unknown command 'nosuch'"},
      {{"help", "dump", "verify"}, 2, "", "tvntool: help takes one command"},
      {{"nosuch"}, 2, "", "tvntool: unknown command 'nosuch'"},
      {{"--bogus"}, 2, "", "tvntool: unknown option '--bogus'"},
      {{"-x", "dump"}, 2, "", "tvntool: unknown option '-x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    // One side is a std::string, so the text is compared and not the pointers.
    EXPECT_EQ(c.outLine, r.outLine());
    EXPECT_EQ(c.errLine, r.errLine());
    // A usage error or help must not reach the file system at all.
    EXPECT_EQ(0u, r.touched.total());
  }
}

// Every command, whoever added it: its usage, its version, its usage
// errors, and none of them touches a file.
TEST_F(ToolTest, EveryCommandTakesTheCommonOptions) {
  // With an empty registry the loop below would pass without testing anything.
  ASSERT_GE(commands().size(), 8u);
  for (const Command* command : commands()) {
    const std::string name = command->name;
    SCOPED_TRACE(name);
    // The space after the name keeps one command's name from matching the start of a longer one.
    const std::string usage = "usage: tvntool " + name + " ";
    // Help wins wherever it stands: after an argument, and before an option that does not exist.
    for (const Args& args : {Args{name, "--help"}, Args{name, "-h"}, Args{"help", name},
                             Args{name, "DIR", "--help"}, Args{name, "--help", "--bogus"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const ToolRun r = run(args);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(usage, r.outLine().substr(0, usage.size()));
      EXPECT_NE(std::string::npos, r.out.find(command->summary));
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0u, r.touched.total());
    }
    const ToolRun v = run({name, "--version"});
    EXPECT_EQ(0, v.status);
    // The same line as the top-level --version, without the command's name.
    EXPECT_EQ(kVersionLine, v.outLine());

    // Five arguments must be refused by every command, be it for their number or for what they
    // say.
    for (const Args& args : {Args{name, "--bogus"}, Args{name, "-q"}, Args{name, "a", "b", "c",
                                                                             "d", "e"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const ToolRun r = run(args);
      EXPECT_EQ(2, r.status);
      EXPECT_EQ("", r.out);
      // 10 is the length of "tvntool " (8) and ": " (2) around the name.
      EXPECT_EQ("tvntool " + name + ": ", r.errLine().substr(0, name.size() + 10));
      // The usage follows the message on a line of its own.
      EXPECT_NE(std::string::npos, r.err.find("\n" + usage)) << r.err;
      EXPECT_EQ(0u, r.touched.total());
    }
  }
}

// The options and arguments of each command as it declares them.
TEST_F(ToolTest, CommandLinesOfEachCommand) {
  struct Case {
    Args args;
    int status;
    const char* errLine;
  };
  // No folder "db" is made for these runs. They still end with 2 and zero calls, so the arguments
  // must be checked before the folder is looked at.
  const Case cases[] = {
      {{"create"}, 2, "tvntool create: DIR is required"},
      {{"create", "a", "b"}, 2, "tvntool create: unexpected argument: b"},
      {{"dump", "db"}, 2, "tvntool dump: FILESET is required"},
      {{"dump", "db", "Patient", "--json", "--csv"}, 2, "tvntool dump: --json excludes --csv"},
      {{"dump", "--csv", "db", "Patient", "--json"}, 2, "tvntool dump: --json excludes --csv"},
      {{"dump", "db", "Patients"}, 2,
       "tvntool dump: unknown file set 'Patients' (Patient, PatientCase, Condition, Alert, "
       "EDocument)"},
      {{"headers"}, 2, "tvntool headers: DIR is required"},
      {{"verify", "db", "Patient"}, 2,
       "tvntool verify: unexpected argument: Patient"},
      {{"rebuild", "db"}, 2, "tvntool rebuild: name one FILESET or give --all"},
      {{"rebuild", "db", "Alert", "--all"}, 2, "tvntool rebuild: name one FILESET or give --all"},
      {{"compact", "db", "Alerts"}, 2,
       "tvntool compact: unknown file set 'Alerts' (Patient, PatientCase, Condition, Alert, "
       "EDocument)"},
      {{"rebuild", "db", "Alerts"}, 2,
       "tvntool rebuild: unknown file set 'Alerts' (Patient, PatientCase, Condition, Alert, "
       "EDocument)"},
      {{"seed", "db"}, 2, "tvntool seed: --patients is required"},
      {{"seed", "db", "--patients"}, 2, nullptr},
      {{"seed", "db", "--patients", "ten"}, 2, nullptr},
      {{"seed", "db", "--patients", "-1"}, 2, nullptr},
      {{"seed", "db", "--patients", "5", "--batch", "0"}, 2, nullptr},
      {{"preview"}, 2, "tvntool preview: FILE is required"},
      {{"xml"}, 2, "tvntool xml: FILE is required"},
      {{"xml", ""}, 2, "tvntool xml: FILE is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    // A null errLine means that only the status, the empty output and the untouched file system
    // are checked, not the wording.
    if (c.errLine != nullptr) {
      EXPECT_EQ(c.errLine, r.errLine());
    }
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.touched.total());
  }
}

// After "--" a name may start with '-': it is a name, not an option.
TEST_F(ToolTest, DoubleDashEndsTheOptions) {
  const ToolRun created = run({"create", "--", path("-db")});
  EXPECT_EQ(0, created.status) << created.err;
  EXPECT_TRUE(platform::Env::Default()->isDirectory(path("-db")));

  const ToolRun dumped = run({"dump", "--json", "--", path("-db"), "Patient"});
  EXPECT_EQ(0, dumped.status) << dumped.err;
  // The first line ends at the opening bracket, because each record, and the closing bracket too,
  // starts on a new line.
  EXPECT_EQ("{\"fileSet\":\"Patient\",\"recordLength\":896,\"activeCount\":0,\"records\":[",
            dumped.outLine());

  // The name is accepted as a file, so the run fails with 1 for a file that is not there and not
  // with 2 for an unknown option.
  const ToolRun missing = run({"xml", "--", "-missing.zlv"});
  EXPECT_EQ(1, missing.status);
  // xml reports the failed load as JSON on standard output; 16 is the length of the expected
  // start.
  EXPECT_EQ("{\"loaded\": false", missing.outLine().substr(0, 16));
}

// `tvntool create --help` made a folder named "--help" once.
TEST_F(ToolTest, CreateHelpCreatesNothing) {
  std::string before;
  ASSERT_EQ(platform::kOk, platform::Env::Default()->getCurrentDirectory(&before));
  // A folder made by mistake would have a relative name and land in the current directory, so that
  // is moved to the test's own folder.
  ASSERT_EQ(platform::kOk, platform::Env::Default()->setCurrentDirectory(folder_));
  const ToolRun r = run({"create", "--help"});
  std::vector<std::string> names;
  platform::Env::Default()->listDirectory(folder_, &names);
  // Put back before any check below, because the current directory belongs to the whole process
  // and later tests depend on it.
  ASSERT_EQ(platform::kOk, platform::Env::Default()->setCurrentDirectory(before));
  EXPECT_EQ(0, r.status);
  // The two capture files of run() are all that may be there.
  for (const std::string& n : names) EXPECT_TRUE(n == "out.txt" || n == "err.txt") << n;
}

// Bytes that are no file of any kind, the same on every run.
std::string noise(size_t n) {
  // One expected message below quotes a file type number read from these bytes, so a change to the
  // start value or the shifts changes that text as well.
  std::string s(n, '\0');
  // The start must not be 0, from which the shifts and exclusive-ors would produce nothing but
  // zeros.
  uint32_t x = 2463534242u;
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// Patches bytes inside an existing file and leaves the rest as it was, which lets a test damage a
// single header field. It returns void because ASSERT macros need that.
void overwrite(const std::string& file, uint64_t offset, const std::string& bytes) {
  std::unique_ptr<platform::File> f;
  ASSERT_EQ(platform::kOk, platform::Env::Default()->openFile(
                               file, platform::kAccessReadWrite, platform::kShareReadWrite,
                               platform::Disposition::kOpenExisting, &f));
  uint32_t done = 0;
  ASSERT_EQ(platform::kOk, f->writeAt(offset, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                      &done));
}


// What each command says about a database that is not one, or not whole:
// the file, what is wrong with it in words, the number behind it, and
// for verify the command that mends it.
TEST_F(ToolTest, BadDatabasesAreDescribedInWords) {
  using platform::testing::joinPath;
  // The system's words for a missing file (platform_test shows their form).
  const std::string kNoSuchFile = platform::systemErrorWords(platform::kErrFileNotFound);
  // Only a path: nothing is created there.
  const std::string none = path("none");
  const std::string empty = path("empty");
  // A folder that exists but holds no database files, which verify words differently from a
  // missing folder.
  ASSERT_EQ(platform::kOk, platform::Env::Default()->createDirectory(empty));
  const std::string noise1 = database("noise", 0);
  // The whole data file is replaced, so there are no records left to rebuild from and no mend is
  // expected.
  ASSERT_EQ(platform::kOk, platform::writeWholeFile(platform::Env::Default(),
                                                    joinPath(noise1, "Patient.dat"), noise(5000)));
  const std::string noise2 = database("noise-index", 10);
  // Only the index is ruined. The data file is whole, so verify is expected to name the rebuild
  // command.
  ASSERT_EQ(platform::kOk, platform::writeWholeFile(platform::Env::Default(),
                                                    joinPath(noise2, "Alert.idx"), noise(9000)));
  const std::string orphan = database("orphan", 0);
  // Leaves the index behind without its data file.
  ASSERT_EQ(platform::kOk, platform::Env::Default()->deleteFile(joinPath(orphan, "Patient.dat")));
  const std::string marked = database("marked", 10);
  // One byte in the header marks the index as damaged while its contents stay as they were.
  overwrite(joinPath(marked, "Condition.idx"), isam::hdr::kUpdmark, "R");
  const std::string good = database("good", 0);

  // The expected texts are std::string, since they are put together from this test's paths at run
  // time.
  struct Case {
    Args args;
    int status;
    std::string line;  // the first line of the messages, else of the output
    std::string also;  // "" or a later line of the output
  };
  const Case cases[] = {
      {{"verify", none}, 1, none + ": no such folder", ""},
      {{"dump", none, "Patient"}, 1, "tvntool dump: " + none + ": no such folder", ""},
      {{"headers", none}, 1, "tvntool headers: " + none + ": no such folder", ""},
      {{"rebuild", none, "Alert"}, 1, "tvntool rebuild: " + none + ": no such folder", ""},
      {{"verify", empty}, 1,
       empty + " holds no TALVORN database (none of its .dat and .idx files)", ""},
      {{"dump", empty, "Alert"}, 1,
       "tvntool dump: cannot open " + joinPath(empty, "Alert.dat") + " (" + kNoSuchFile + ")", ""},
      {{"rebuild", empty, "Alert"}, 1,
       "tvntool rebuild: Alert: " + joinPath(empty, "Alert.dat") + ": no such file (" +
           kNoSuchFile + ")",
       ""},
      {{"verify", noise1}, 1,
       joinPath(noise1, "Patient.dat") +
           " is not a TALVORN data file (engine error 13: damaged header)",
       ""},
      {{"dump", noise1, "Patient"}, 1,
       "tvntool dump: " + joinPath(noise1, "Patient.dat") +
           ": not a fixed-length data file (file type 62311)",
       ""},
      {{"verify", noise2}, 1,
       joinPath(noise2, "Alert.idx") +
           " is not a TALVORN index file (engine error 13: damaged header)",
       "  tvntool rebuild " + noise2 + " Alert"},
      {{"verify", orphan}, 1,
       joinPath(orphan, "Patient.dat") + ": no such file (its index " +
           joinPath(orphan, "Patient.idx") + " is there without it)",
       ""},
      {{"verify", marked}, 1,
       joinPath(marked, "Condition.idx") + " is marked damaged (engine error 14: file needs rebuild)",
       "  tvntool rebuild " + marked + " Condition"},
      {{"create", good}, 1,
       "tvntool create: " + good + " already holds a database (" + joinPath(good, "Patient.dat") +
           " is there)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    // verify prints its findings on standard output, while the other commands here put their
    // messages on the error stream, so the line is taken from whichever was used.
    EXPECT_EQ(c.line, r.err.empty() ? r.outLine() : r.errLine()) << r.out << r.err;
    if (!c.also.empty()) {
      // Line ends on both sides make sure that the mend stands as a complete line.
      EXPECT_NE(std::string::npos, r.out.find("\n" + c.also + "\n")) << r.out;
    }
  }
  // The mended index verifies clean.
  EXPECT_EQ(0, run({"rebuild", marked, "Condition"}).status);
  // rebuild has to clear the damage mark, or verify would report it again.
  EXPECT_EQ("ok", run({"verify", marked}).outLine());
}

// Verify reads and locks, and writes nothing: neither a database in use
// nor a copy on read-only media, which it opens read-only.
class ReadOnlyMedia : public support::EnvWrapper {
 public:
  explicit ReadOnlyMedia(platform::Env* target) : EnvWrapper(target) {}
  platform::OsError openFile(const std::string& path, unsigned access, unsigned share,
                             platform::Disposition disposition,
                             std::unique_ptr<platform::File>* out) override {
    // Opening an existing file for reading passes; asking for write access, or for any disposition
    // that could create or empty a file, is refused.
    if ((access & platform::kAccessWrite) != 0 ||
        disposition != platform::Disposition::kOpenExisting) {
      return platform::kErrAccessDenied;
    }
    return EnvWrapper::openFile(path, access, share, disposition, out);
  }
  // Refused for every path, so a command that needs a new folder fails here.
  platform::OsError createDirectory(const std::string&) override {
    return platform::kErrAccessDenied;
  }
};

TEST_F(ToolTest, VerifyWritesNothingAndChecksReadOnlyCopies) {
  const std::string dir = database("db", 40);
  const ToolRun shared = run({"verify", dir});
  EXPECT_EQ(0, shared.status) << shared.out;
  EXPECT_EQ("ok", shared.outLine());
  // Zero writes on the ordinary, writable database shows that verify holds back by itself and not
  // because it was refused.
  for (const support::FileCounts& f : shared.touched.file) EXPECT_EQ(0u, f.writes);

  ReadOnlyMedia media(platform::Env::Default());
  // The counting environment of run() lies on top of the read-only one, so it sees the calls
  // before they are refused.
  const ToolRun copy = run({"verify", "--json", dir}, &media);
  EXPECT_EQ(0, copy.status) << copy.out << copy.err;
  // All five file sets are listed as opened read-only, and the result is still ok with no
  // findings.
  EXPECT_EQ("{\"folder\":" + platform::jsonQuote(dir) +
                ",\"ok\":true,\"changed\":[],\"readOnly\":[\"Patient\",\"PatientCase\","
                "\"Condition\",\"Alert\",\"EDocument\"],\"findings\":[",
            copy.outLine());
  for (const support::FileCounts& f : copy.touched.file) EXPECT_EQ(0u, f.writes);
  EXPECT_EQ(0u, copy.touched.makeDirs);
}

// Verify's findings as a list, each with the command that mends it, and
// that command leaving the database clean: an index marked damaged, and a
// data file's header counter one high (an add stopped before its record
// was written; rebuild sets the counters from the slots).
TEST_F(ToolTest, VerifyJsonListsTheFindingsAndTheirMendsWork) {
  std::string actcnt11(4, '\0');
  // The counter is stored as four bytes, lowest first, so 11 becomes 0B 00 00 00.
  put32le(reinterpret_cast<uint8_t*>(&actcnt11[0]), 11);
  struct Case {
    const char* file;
    uint64_t offset;
    std::string bytes;
    const char* fileSet;
    const char* kind;
    const char* text;  // after the file's path
  };
  // Each database below is seeded with 10 patients, so a counter of 11 is one too high.
  const Case cases[] = {
      {"Condition.idx", isam::hdr::kUpdmark, "R", "Condition", "index",
       " is marked damaged (engine error 14: file needs rebuild)"},
      {"Patient.dat", isam::hdr::kActcnt, actcnt11, "Patient", "dataFile",
       ": actcnt 11, active records 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case has a database of its own, so the damage of one cannot show up in the other.
    const std::string dir = database(std::string("db-") + c.fileSet, 10);
    overwrite(platform::testing::joinPath(dir, c.file), c.offset, c.bytes);
    const ToolRun r = run({"verify", "--json", dir});
    EXPECT_EQ(1, r.status);
    // The whole JSON object is spelled out, which fixes the order of its members as well as their
    // values.
    const std::string finding =
        std::string("{\"fileSet\":\"") + c.fileSet + "\",\"kind\":\"" + c.kind +
        "\",\"text\":" + platform::jsonQuote(platform::testing::joinPath(dir, c.file) + c.text) +
        ",\"mend\":" + platform::jsonQuote("tvntool rebuild " + dir + " " + c.fileSet) + "}";
    EXPECT_NE(std::string::npos, r.out.find("\"ok\":false")) << r.out;
    // The finding must be followed directly by the end of the list, so nothing may be reported
    // after it.
    EXPECT_NE(std::string::npos, r.out.find("\n" + finding + "\n]}")) << r.out;
    // Runs the same command that the "mend" member names.
    EXPECT_EQ(0, run({"rebuild", dir, c.fileSet}).status);
    const ToolRun after = run({"verify", dir});
    EXPECT_EQ(0, after.status) << after.out;
    EXPECT_EQ("ok", after.outLine());
  }
}

// Another program writes all the time: every reading of a set sees other
// headers (here a header write counter that goes up on every read), so
// verify reports the change instead of what it saw.
class EverChanging : public support::EnvWrapper {
 public:
  explicit EverChanging(platform::Env* target) : EnvWrapper(target) {}
  class File : public support::FileWrapper {
   public:
    // The file gets a pointer to the environment's counter and must not outlive that environment.
    File(std::unique_ptr<platform::File> f, uint32_t* counter)
        : FileWrapper(std::move(f)), counter_(counter) {}
    platform::OsError readAt(uint64_t p, void* b, uint32_t n, uint32_t* d) override {
      platform::OsError e = FileWrapper::readAt(p, b, n, d);
      // Only a successful read from the start of the file that reaches past the write counter is
      // changed; other reads pass through untouched.
      if (e == 0 && p == 0 && *d >= isam::hdr::kWrtcnt + 4) {
        uint8_t* bytes = static_cast<uint8_t*>(b);
        // The stored value plus a number that grows with each header read: a stored 5 reads as 6
        // the first time and as 7 the next, so no two readings agree. The file itself is not
        // changed.
        const uint32_t next = get32le(bytes + isam::hdr::kWrtcnt) + ++*counter_;
        put32le(bytes + isam::hdr::kWrtcnt, next);
        // The second copy of the counter gets the same value, so a header differs from its earlier
        // reading but not within itself. It is left alone when the read is too short or the magic
        // field is 0.
        if (*d >= isam::hdr::kWrtcntCopy + 4 &&
            get32le(bytes + isam::hdr::kMagic) != 0) {
          put32le(bytes + isam::hdr::kWrtcntCopy, next);
        }
      }
      return e;
    }

   private:
    // Shared by all files of one environment, so opening a file again does not start the count
    // afresh.
    uint32_t* counter_;
  };
  platform::OsError openFile(const std::string& path, unsigned access, unsigned share,
                             platform::Disposition disposition,
                             std::unique_ptr<platform::File>* out) override {
    std::unique_ptr<platform::File> f;
    platform::OsError e = EnvWrapper::openFile(path, access, share, disposition, &f);
    // On failure `out` is left as it was and the error is passed on.
    if (e == 0) out->reset(new File(std::move(f), &counter_));
    return e;
  }

 private:
  uint32_t counter_ = 0;
};

TEST_F(ToolTest, VerifySaysWhenTheDatabaseKeepsChanging) {
  const std::string dir = database("db", 10);
  EverChanging busy(platform::Env::Default());
  const ToolRun r = run({"verify", dir}, &busy);
  EXPECT_EQ(1, r.status);
  // All five sets are named in one message, with exit 1, because none of them could be read twice
  // alike.
  EXPECT_EQ("Patient, PatientCase, Condition, Alert, EDocument: the database changed while it "
            "was checked; run again when no program uses it",
            r.outLine());
  // The same folder without the wrapper verifies as ok, since the changes existed only in the
  // bytes handed to the reader.
  const ToolRun quiet = run({"verify", dir});
  EXPECT_EQ("ok", quiet.outLine());
}

#ifndef _WIN32
// Output that cannot be written is a failure: exit 1 and the reason, for
// a short output (found at the final flush) and a long one (found while
// writing).
TEST_F(ToolTest, AFullDeviceIsAFailure) {
  ASSERT_EQ(0, run({"create", path("db")}).status);
  // 300 patients make the JSON dump long enough to fail while it is being written; --help is short
  // enough to wait for the final flush.
  ASSERT_EQ(0, run({"seed", path("db"), "--patients", "300", "--no-verify"}).status);
  for (const Args& args : {Args{"dump", path("db"), "Patient", "--json"},
                           Args{"dump", path("db"), "Alert"}, Args{"headers", path("db")},
                           Args{"--help"}, Args{"verify", path("db")}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // This device opens normally and then fails each write with ENOSPC. The file is opened here
    // and not by run(), which always captures to an ordinary file.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(nullptr, full);
    FILE* err = std::fopen(path("err.txt").c_str(), "w+b");
    const int status = runTool(args, full, err);
    // The result is not checked, as runTool() has already flushed the stream and reported the
    // failure.
    std::fclose(full);
    const std::string messages = readBack(err);
    // Each of these commands would exit with 0 on a working stream, so the 1 comes from the check
    // at the end of runTool().
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos,
              messages.find("tvntool: cannot write the output: No space left on device"))
        << messages;
  }
}
#endif

}  // namespace
}  // namespace tool
}  // namespace tvn
