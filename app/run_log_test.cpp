// The run log against the real file system: the fields of each kind of run,
// the lines in the file, rotation, a log that cannot be written, and
// several processes writing at once (this test binary re-run as writers).

#include "app/run_log.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tvn {
namespace app {
namespace {

using platform::Env;

// Each test works in its own folder, emptied by scratch(), writes through RunLog and reads the
// file back with linesOf(). The time at the start of a line cannot be predicted, so fieldsOf()
// cuts it off and the rest is compared with who() plus the expected fields. For the concurrent
// test the binary starts itself with kChildVariable set. The constructor of the global g_childMode
// then does the writing before main and exits the process, so a child runs no tests.
constexpr const char* kChildVariable = "TVN_APP_TEST_CHILD";

#ifdef _WIN32
const char kSep[] = "\\";
#else
const char kSep[] = "/";
#endif

// The writer process: TVN_APP_TEST_CHILD=log-writer|PATH|ID|COUNT appends
// COUNT lock-wait lines "lock=ID-i" to the log at PATH and exits with the
// number of lines it could not write.
struct ChildMode {
  // Runs during static initialization. Without the variable it returns at once and the tests run
  // as usual; with it, the constructor ends in exitProcess.
  ChildMode() {
    Env* env = Env::Default();
    std::string action;
    if (!env->getEnv(kChildVariable, &action)) return;
    std::vector<std::string> f;
    size_t start = 0;
    // Pushes the text before each bar; the text after the last one is pushed below the loop.
    // "log-writer|P|a|200" gives four fields, and a path that itself held a bar would give five
    // and be refused.
    for (size_t bar; (bar = action.find('|', start)) != std::string::npos; start = bar + 1) {
      f.push_back(action.substr(start, bar - start));
    }
    f.push_back(action.substr(start));
    // The parent expects exit code 0, so a malformed request shows up as a failed test.
    if (f.size() != 4 || f[0] != "log-writer") env->exitProcess(90);
    // The last argument limits how long a write waits for the log's lock. It is large here so that
    // a writer held up by the other one does not count its line as failed.
    RunLog log(env, f[1], 60000);
    const int count = std::atoi(f[3].c_str());
    uint32_t failures = 0;
    for (int i = 0; i < count; ++i) {
      if (!log.writeLockWaitStarted("import", "X.ZLV", f[2] + "-" + std::to_string(i))) {
        ++failures;
      }
    }
    env->exitProcess(failures);
  }
} g_childMode;

std::string scratch(const std::string& name) {
  Env* env = Env::Default();
  std::string base;
  EXPECT_TRUE(env->getEnv("TVN_TEST_TMP", &base));
  std::string dir = base + kSep + name;
  // The result is not checked because the folder may remain from an earlier run.
  env->createDirectory(dir);
  std::vector<std::string> names;
  env->listDirectory(dir, &names);
  // Old files must go: a log left behind would add to the line counts the tests compare.
  for (const std::string& n : names) env->deleteFile(dir + kSep + n);
  return dir;
}

// Splits at CR LF and marks a last line without one, so "a\r\nb" gives "a" and "<no line end>b". A
// file that cannot be read gives no lines, which the callers' size checks then report.
std::vector<std::string> linesOf(const std::string& path) {
  std::string content;
  std::vector<std::string> lines;
  if (!platform::readWholeFile(Env::Default(), path, &content)) return lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back("<no line end>" + content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The fields after the time.
std::string fieldsOf(const std::string& line) {
  // Only the first tab is cut at, since the fields are separated by tabs too. The marker text
  // makes a line without a tab fail its comparison visibly.
  size_t tab = line.find('\t');
  return tab == std::string::npos ? "<no tab>" : line.substr(tab + 1);
}

// computer=, user=, pid= of this process.
std::string who() {
  // Taken from the environment at run time, so the expected lines hold on any machine and for any
  // user.
  Env* env = Env::Default();
  return "computer=" + env->computerName() + "\tuser=" + env->userName() +
         "\tpid=" + std::to_string(env->processId());
}

TEST(RunLogTest, EachKindOfRunGetsItsFields) {
  RunReport clean;
  clean.mode = "import";
  clean.exportFile = "D:\\IN\\FORM 1.ZLV";
  // With this set the line carries added= and incomplete=. The load failure below leaves it at its
  // default, and its expected line has neither.
  clean.counted = true;
  clean.counts.added = 3;
  clean.exportFate = ExportFate::kDeleted;

  RunReport incomplete = clean;
  incomplete.counts.added = 2;
  // One incomplete patient is enough to turn the result from ok to incomplete.
  incomplete.counts.incomplete = 1;
  incomplete.exportFate = ExportFate::kKept;

  RunReport loadFailure;
  loadFailure.mode = "import";
  loadFailure.exportFile = "D:\\IN\\BAD.ZLV";
  loadFailure.exportFate = ExportFate::kKept;
  loadFailure.cause = "Unable to load D:\\IN\\BAD.ZLV";

  RunReport openFailure = loadFailure;
  openFailure.exportFile = "D:\\IN\\FORM.ZLV";
  openFailure.cause = "Unable to open patient database (error 12, system error 2)";
  // 150012 milliseconds are written as "150.0s", and the false becomes "given up".
  openFailure.lockWaits.push_back({"Patient.dat", 150012, false});

  // The already= and duplicates= fields are expected only here; the clean run, copied from the
  // same values, shows none. In the file name below, the tab, the CR and the LF each become one
  // space, so B and C end up two spaces apart.
  RunReport duplicates = clean;  // counts of the duplicate checks
  duplicates.counts.alreadyImported = 4;
  duplicates.counts.possibleDuplicates = 1;
  // A value never breaks the line.
  duplicates.exportFile = "D:\\IN\\A\tB\r\nC.ZLV";

  RunReport registration;
  registration.mode = "register";

  // The order matters: line i of the file is compared with cases[i] further down.
  const struct {
    const char* name;
    const RunReport* report;
    std::string fields;
  } cases[] = {
      {"clean", &clean,
       "mode=import\tfile=D:\\IN\\FORM 1.ZLV\tadded=3\tincomplete=0\texport=deleted\tresult=ok"},
      {"incomplete", &incomplete,
       "mode=import\tfile=D:\\IN\\FORM 1.ZLV\tadded=2\tincomplete=1\texport=kept\t"
       "result=incomplete"},
      {"load failure", &loadFailure,
       "mode=import\tfile=D:\\IN\\BAD.ZLV\texport=kept\tresult=failed\t"
       "cause=Unable to load D:\\IN\\BAD.ZLV"},
      {"open failure", &openFailure,
       "mode=import\tfile=D:\\IN\\FORM.ZLV\texport=kept\t"
       "lockwait=Patient.dat waited 150.0s, given up\tresult=failed\t"
       "cause=Unable to open patient database (error 12, system error 2)"},
      {"duplicate counts", &duplicates,
       "mode=import\tfile=D:\\IN\\A B  C.ZLV\tadded=3\tincomplete=0\talready=4\t"
       "duplicates=1\texport=deleted\tresult=ok"},
      {"registration", &registration, "mode=register\tresult=ok"},
  };
  const std::string path = scratch("RunLogFields") + kSep + kRunLogName;
  RunLog log(Env::Default(), path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log.runFields(*c.report), who() + "\t" + c.fields);
    EXPECT_TRUE(log.writeRun(*c.report));
  }
  ASSERT_TRUE(log.writeLockWaitStarted("import", "D:\\IN\\FORM.ZLV", "Patient.dat"));

  std::vector<std::string> lines = linesOf(path);
  // Six runs and one lock wait. This is an ASSERT because the code below indexes up to lines[6].
  ASSERT_EQ(lines.size(), 7u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // "YYYY-MM-DD hh:mm:ss" then a tab.
    ASSERT_GE(lines[i].size(), 20u);
    // Only the shape of the time is checked. It is 19 characters long, which puts the tab at index
    // 19 and makes 20 the least length of a line.
    EXPECT_EQ(lines[i][4], '-');
    EXPECT_EQ(lines[i][10], ' ');
    EXPECT_EQ(lines[i][13], ':');
    EXPECT_EQ(lines[i][19], '\t');
    // The seventh line is the lock wait, which has no entry in cases and is compared after the
    // loop.
    if (i < 6) {
      EXPECT_EQ(fieldsOf(lines[i]), who() + "\t" + cases[i].fields);
    }
  }
  EXPECT_EQ(fieldsOf(lines[6]),
            who() + "\tmode=import\tfile=D:\\IN\\FORM.ZLV\twait=started\tlock=Patient.dat");
}

TEST(RunLogTest, ALineThatWouldPassTheLimitMovesTheOldLinesToDotOne) {
  Env* env = Env::Default();
  const std::string dir = scratch("RunLogRotation");
  const std::string path = dir + kSep + kRunLogName;
  const std::string old = path + kRunLogOldSuffix;
  ASSERT_EQ(platform::writeWholeFile(env, old, "the oldest lines\r\n"), platform::kOk);
  // Just below the limit: one more line passes it.
  std::string full(kRunLogRotateBytes - 10, 'x');
  // Overwrites the last two characters, so the length stays 10 bytes under the limit. The time and
  // tab of a new line alone take 20 bytes, so the next write must rotate.
  full.replace(full.size() - 2, 2, "\r\n");
  ASSERT_EQ(platform::writeWholeFile(env, path, full), platform::kOk);

  RunLog log(env, path);
  RunReport registration;
  registration.mode = "register";
  ASSERT_TRUE(log.writeRun(registration));
  std::string content;
  ASSERT_TRUE(platform::readWholeFile(env, old, &content));
  EXPECT_EQ(content, full);  // the one before it is replaced
  std::vector<std::string> lines = linesOf(path);
  // The line that caused the rotation goes into the new file, not to the end of the old one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fieldsOf(lines[0]), who() + "\tmode=register\tresult=ok");

  // Below the limit lines are appended.
  ASSERT_TRUE(log.writeRun(registration));
  EXPECT_EQ(linesOf(path).size(), 2u);
  ASSERT_TRUE(platform::readWholeFile(env, old, &content));
  EXPECT_EQ(content, full);
}

TEST(RunLogTest, ALogThatCannotBeWrittenIsSkipped) {
  Env* env = Env::Default();
  const std::string dir = scratch("RunLogUnwritable");
  RunReport registration;
  registration.mode = "register";

  // A folder that does not exist; a folder where the file should be.
  RunLog missing(env, dir + kSep + "nowhere" + kSep + kRunLogName);
  EXPECT_FALSE(missing.writeRun(registration));
  // A failed write must not create the missing folder.
  EXPECT_FALSE(env->pathExists(dir + kSep + "nowhere"));
  const std::string folder = dir + kSep + "folder.log";
  ASSERT_EQ(env->createDirectory(folder), platform::kOk);
  RunLog notAFile(env, folder);
  EXPECT_FALSE(notAFile.writeRun(registration));
  EXPECT_TRUE(env->isDirectory(folder));
  env->removeDirectory(folder);

  // A log whose lock another run keeps: given up after the wait, the file
  // untouched; written once the lock is free.
  const std::string path = dir + kSep + kRunLogName;
  // A second handle in the same process plays the other run. It shares reading and writing, so the
  // log can still open the file and only the byte lock holds it back.
  std::unique_ptr<platform::File> holder;
  ASSERT_EQ(env->openFile(path, platform::kAccessReadWrite, platform::kShareReadWrite,
                          platform::Disposition::kOpenAlways, &holder),
            platform::kOk);
  ASSERT_EQ(holder->lock(kRunLogLockOffset, 1, platform::LockKind::kExclusive,
                         platform::LockWait::kFailAtOnce),
            platform::kOk);
  RunLog waiting(env, path, 100);
  // The unsigned difference stays right even if the tick counter wraps. The bound is 90 for a wait
  // of 100, which leaves room for a coarse counter.
  const uint32_t start = env->tickCount();
  EXPECT_FALSE(waiting.writeRun(registration));
  EXPECT_GE(env->tickCount() - start, 90u);
  // Starts at 1 so that the 0 expected below must come from the call.
  uint64_t size = 1;
  ASSERT_EQ(holder->size(&size), platform::kOk);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(holder->unlock(kRunLogLockOffset, 1), platform::kOk);
  EXPECT_TRUE(waiting.writeRun(registration));
  EXPECT_EQ(linesOf(path).size(), 1u);
}

TEST(RunLogTest, TwoProcessesWritingAtOnceLoseNoLine) {
  Env* env = Env::Default();
  const std::string path = scratch("RunLogTwoWriters") + kSep + kRunLogName;
  constexpr int kLines = 200;
  std::vector<std::unique_ptr<platform::Process>> writers;
  // Both children are started before either is waited for, so that their writes can overlap.
  for (const char* id : {"a", "b"}) {
    std::unique_ptr<platform::Process> p;
    ASSERT_EQ(env->startProcess({env->executablePath()},
                                {std::string(kChildVariable) + "=log-writer|" + path + "|" + id +
                                 "|" + std::to_string(kLines)},
                                &p),
              platform::kOk);
    writers.push_back(std::move(p));
  }
  for (auto& w : writers) {
    // The child's exit code is its number of failed writes; 99 makes the check fail if wait()
    // leaves the value unset.
    uint32_t code = 99;
    ASSERT_EQ(w->wait(&code), platform::kOk);
    EXPECT_EQ(code, 0u);
  }
  std::vector<std::string> lines = linesOf(path);
  EXPECT_EQ(lines.size(), 2u * kLines);
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    // The lock field is the last on the line, and 6 is the length of "\tlock=", so what remains is
    // an id such as "b-17".
    size_t at = line.rfind("\tlock=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_NE(line.find("\tmode=import\tfile=X.ZLV\twait=started\t"), std::string::npos) << line;
    // The insert fails on an id seen before, which catches a line written twice.
    EXPECT_TRUE(seen.insert(line.substr(at + 6)).second) << line;
  }
  for (const char* id : {"a", "b"}) {
    // Together with the total of 400 lines this shows that each id arrived exactly once, none lost
    // or overwritten.
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(seen.count(id + ("-" + std::to_string(i))), 1u) << id << i;
    }
  }
}

}  // namespace
}  // namespace app
}  // namespace tvn
