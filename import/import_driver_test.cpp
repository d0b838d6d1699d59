/*
 * Runs importFile on small export files and checks the calls reaching a recording sink, the
 * messages shown and whether the file survives. A fixture writes the file under a name built from
 * the running test, and fake Env and desktop objects stand in for the system. Files that load must
 * give reset, the walk's calls and a final commit; files that do not load must leave the sink
 * untouched. The export file must be gone after a complete import and still there after a failed
 * load or an incomplete patient.
 */
#include "import/import_driver.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_desktop_test_util.h"
#include "tests/support/fake_env_test_util.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace import {
namespace {

// Records what the driver hands over, in order.
class RecordingSink : public PatientSink {
 public:
  std::vector<std::string> calls;
  // The counts are set by the test and returned as they are; commit() does not raise them. The
  // other counters of PatientSink are not overridden, and the message texts expected below need
  // them to stay 0.
  int addedCount = 0;
  int incompleteCount = 0;
  void reset() override { calls.push_back("reset"); }
  void map(const std::string& name, const std::string& value) override {
    calls.push_back("map " + name + "=" + value);
  }
  void commit() override { calls.push_back("commit"); }
  int added() const override { return addedCount; }
  int incomplete() const override { return incompleteCount; }
};

// The folder comes from TVN_TEST_TMP; without that variable the files go to the current folder.
std::string scratchFolder() {
  const char* tmp = std::getenv("TVN_TEST_TMP");
  return tmp != nullptr ? tmp : ".";
}

class ImportDriverTest : public ::testing::Test {
 protected:
  ImportDriverTest() : env_(platform::Env::Default()) {
    // The message caption expected below, "TVNImport", matches this program name without folder
    // and extension.
    env_.setExecutablePath("C:\\KVD\\TVNImport.exe");
    // The test's own name is part of the path, so two tests of this fixture do not use the same
    // file.
    path_ = scratchFolder() + "/driver_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".zlv";
  }
  // Removes the file that the failure tests leave behind on purpose; after a successful import
  // there is nothing left to delete and the result is ignored.
  ~ImportDriverTest() override { platform::Env::Default()->deleteFile(path_); }

  // ASSERT_EQ leaves just this helper when the write fails; the calling test goes on and fails at
  // its later checks.
  void write(const std::string& content) {
    ASSERT_EQ(platform::writeWholeFile(&env_, path_, content), platform::kOk);
  }
  bool exists() { return platform::Env::Default()->pathExists(path_); }

  support::FakeEnv env_;
  support::RecordingDesktop desktop_;
  std::string path_;
};

// Each row gives a document and the exact calls it must cause. No row sets a count, so the message
// says 0 patients even where commits were made.
TEST_F(ImportDriverTest, WalkOrderAndPatientBoundaries) {
  struct Case {
    const char* name;
    const char* xml;
    std::vector<std::string> calls;
  };
  // The current field name outlives a commit: in "two patients" the value Roe comes before any
  // FieldName of its own patient and is mapped under LastName, left from the patient before. A
  // FieldName with a child element sets the name to empty, so in the last row v is mapped under no
  // name.
  const Case cases[] = {
      {"root without children", "<root/>", {"reset", "commit"}},
      {"no known element", "<root><a x=\"1\"/><b>text</b><c><d/></c></root>",
       {"reset", "commit"}},
      // N "Patient" elements give N + 1 commits; fields before the first
      // one are committed at it.
      {"two patients",
       "<Export><FieldName>LastName</FieldName><FieldValue>Early</FieldValue>"
       "<Patient><FieldName>LastName</FieldName><FieldValue>Doe</FieldValue>"
       "</Patient><Patient><FieldValue>Roe</FieldValue>"
       "<FieldName>FirstName</FieldName><FieldValue>Ann</FieldValue>"
       "</Patient></Export>",
       {"reset", "map LastName=Early", "commit", "map LastName=Doe", "commit",
        "map LastName=Roe", "map FirstName=Ann", "commit"}},
      // A "Patient" element is committed before its content is read.
      {"fields inside the patient",
       "<r><Patient><FieldName>a</FieldName><FieldValue>1</FieldValue>"
       "</Patient></r>",
       {"reset", "commit", "map a=1", "commit"}},
      // The root's own name is never looked at.
      {"root called Patient",
       "<Patient><FieldName>a</FieldName><FieldValue>1</FieldValue></Patient>",
       {"reset", "map a=1", "commit"}},
      // Names are compared exactly.
      {"letter case",
       "<r><patient/><PATIENT/><fieldname>x</fieldname><FieldValue>v</FieldValue>"
       "<fieldValue>w</fieldValue></r>",
       {"reset", "map =v", "commit"}},
      // Nesting does not matter, only document order; attributes are not
      // read; references are expanded.
      {"depth and references",
       "<r><x><y><FieldName t=\"no\">Name</FieldName></y></x>"
       "<z><FieldValue>A &amp; B&#33;</FieldValue></z></r>",
       {"reset", "map Name=A & B!", "commit"}},
      // Elements with child elements have no character data.
      {"children make the text empty",
       "<r><FieldName>n</FieldName><FieldValue><b>bold</b></FieldValue>"
       "<FieldName>m<i/></FieldName><FieldValue>v</FieldValue></r>",
       {"reset", "map n=", "map =v", "commit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, because the import before it deleted the file.
    write(c.xml);
    RecordingSink sink;
    // The desktop belongs to the fixture and gathers messages over the whole loop; without this
    // the count of 1 below would fail from the second row on.
    desktop_.messages.clear();
    ImportOutcome outcome = importFile(path_, sink, &env_, &desktop_);
    EXPECT_TRUE(outcome.loaded);
    EXPECT_EQ(sink.calls, c.calls);
    EXPECT_FALSE(exists());
    auto messages = desktop_.messages;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "0 patient(s) added to TALVORN...");
    EXPECT_EQ(messages[0].caption, "TVNImport");
    // 0x1040 is MB_SYSTEMMODAL (0x1000) with MB_ICONINFORMATION (0x40); MB_OK adds 0.
    EXPECT_EQ(messages[0].flags, 0x1040u);
  }
}

// The file has one "Patient" element while the sink reports 3: the message must show the sink's
// figure, not a count of elements.
TEST_F(ImportDriverTest, CountComesFromTheSink) {
  write("<r><Patient/></r>");
  RecordingSink sink;
  sink.addedCount = 3;
  importFile(path_, sink, &env_, &desktop_);
  auto messages = desktop_.messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "3 patient(s) added to TALVORN...");
  EXPECT_FALSE(exists());
}

TEST_F(ImportDriverTest, FileThatDoesNotLoadIsReportedAndKept) {
  const char* bad[] = {
      "<a/><b/>",                 // two root elements
      "<r><FieldName>x</r>",      // an end tag missing
      "just text, no element",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    write(text);
    RecordingSink sink;
    desktop_.messages.clear();
    ImportOutcome outcome = importFile(path_, sink, &env_, &desktop_);
    EXPECT_FALSE(outcome.loaded);
    // The loader's first problem, for the run log.
    ASSERT_FALSE(outcome.loadProblem.empty());
    // importFile cuts the loader's log after the first "/>", so the problem must be one whole
    // element, from '<' to "/>".
    EXPECT_EQ(outcome.loadProblem.front(), '<') << outcome.loadProblem;
    EXPECT_EQ(outcome.loadProblem.substr(outcome.loadProblem.size() - 2), "/>")
        << outcome.loadProblem;
    // Not even reset() may arrive, since importFile touches the sink only after the document is
    // loaded and indexed.
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_TRUE(exists());
    auto messages = desktop_.messages;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Unable to load " + path_);
    EXPECT_EQ(messages[0].flags, 0x30u);  // the framework adds the exclamation
  }

  // This name is never written, so the load fails at the file itself and not at its content; the
  // problem must then be a file_error element.
  std::string missing = path_ + ".missing";
  RecordingSink sink;
  desktop_.messages.clear();
  ImportOutcome gone = importFile(missing, sink, &env_, &desktop_);
  EXPECT_FALSE(gone.loaded);
  // rfind with position 0 matches only at the start of the text, which makes this a prefix test.
  EXPECT_EQ(gone.loadProblem.rfind("<file_error ", 0), 0u) << gone.loadProblem;
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_EQ(desktop_.messages[0].text, "Unable to load " + missing);
}

// Every read of a file runs out of memory, as a file far larger than the
// memory there is does.
class OutOfMemoryEnv : public support::EnvWrapper {
 public:
  OutOfMemoryEnv() : EnvWrapper(platform::Env::Default()) {}
  platform::OsError openFile(const std::string& path, unsigned access, unsigned share,
                             platform::Disposition disposition,
                             std::unique_ptr<platform::File>* out) override {
    platform::OsError e = target()->openFile(path, access, share, disposition, out);
    // The real file moves into the Reader first, which leaves *out empty, and the Reader then
    // takes its place. A failed open is passed on unwrapped.
    if (e == platform::kOk) out->reset(new Reader(std::move(*out)));
    return e;
  }

 private:
  class Reader : public support::FileWrapper {
   public:
    using FileWrapper::FileWrapper;
    // The exception leaves through the loader and is caught in importFile, which turns it into
    // "out of memory".
    platform::OsError readAt(uint64_t, void*, uint32_t, uint32_t*) override {
      throw std::bad_alloc();
    }
  };
};

TEST_F(ImportDriverTest, MemoryRunningOutWhileLoadingIsUnableToLoad) {
  write("<r><Patient><FieldName>Patient_LastName</FieldName><FieldValue>X</FieldValue></Patient></r>");
  OutOfMemoryEnv short_of_memory;
  // The loader is given no Env by importFile, so the failing one has to be installed as the
  // default. It goes in after write(), and is taken out again before exists() and the fixture's
  // destructor use the default Env.
  platform::Env::installDefault(&short_of_memory);
  RecordingSink sink;
  ImportOutcome outcome = importFile(path_, sink, &env_, &desktop_);
  platform::Env::installDefault(nullptr);
  EXPECT_FALSE(outcome.loaded);
  EXPECT_EQ(outcome.loadProblem, "out of memory");
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_TRUE(exists());
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_EQ(desktop_.messages[0].text, "Unable to load " + path_);
}

// One incomplete patient of two is enough to keep the whole file: no deletion is tried and the
// message gets its second line, with the same flags as after a complete import.
TEST_F(ImportDriverTest, IncompletePatientsKeepTheExportFile) {
  write("<r><Patient/><Patient/></r>");
  RecordingSink sink;
  sink.addedCount = 2;
  sink.incompleteCount = 1;
  ImportOutcome outcome = importFile(path_, sink, &env_, &desktop_);
  EXPECT_FALSE(outcome.deleteTried);
  EXPECT_TRUE(exists());
  auto messages = desktop_.messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text,
            "2 patient(s) added to TALVORN...\n"
            "1 patient(s) could not be added completely; the export file was "
            "kept.");
  EXPECT_EQ(messages[0].flags, 0x1040u);
}

}  // namespace
}  // namespace import
}  // namespace tvn
