#include "app/run_marks.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/engine_test_util.h"
#include "isam/header_layout.h"
#include "isam/isam.h"
#include "isam/rebuild.h"
#include "isam/verify_db.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/support/fault_env_test_util.h"

namespace tvn {
namespace app {
namespace {

using schema::createDatabase;
using schema::resetFileSetDefs;

class RunMarkTest : public isam::testing::EngineTest {
 protected:
  RunMarkTest() { initEngine_ = false; }
  std::vector<std::string> marks() {
    std::vector<std::string> names, found;
    isam::testing::env()->listDirectory(".", &names);
    for (const std::string& n : names) {
      if (n.find(".run") != std::string::npos) found.push_back(n);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // A fresh database in the test's folder with `count` patients, its
  // Patient index marked damaged as the engine marks it; the index's bytes.
  std::string databaseWithMarkedIndex(int count) {
    isam::testing::removeTree(dir_);
    isam::testing::env()->createDirectory(dir_);
    isam::testing::env()->setCurrentDirectory(dir_);
    resetFileSetDefs();
    EXPECT_EQ(createDatabase("."), 0);
    EXPECT_EQ(isam::ctinstreg(0, 3), 0);
    EXPECT_EQ(isam::ctisaminit(50, 500, 64), 0);
    EXPECT_EQ(isam::ctisamopen(&schema::patientDef()), 0);
    for (int32_t n = 1; n <= count; ++n) {
      uint8_t rec[schema::kPatientLength] = {};
      schema::setNumber(rec, schema::patient::kNumber, n);
      schema::setText(rec, schema::patient::kLastName, "Patient" + std::to_string(n % 7));
      EXPECT_EQ(isam::ctaddrec(schema::patientDef().assignedFileNumber, rec), 0) << n;
    }
    EXPECT_EQ(isam::ctisamclose(), 0);
    isam::ctinstunreg();
    isam::testing::patchBytes("Patient.idx", isam::hdr::kUpdmark, {isam::kUpdMarkDamaged});
    return isam::testing::readFile("Patient.idx");
  }
};

// A mark held by a live run is never taken for an abandoned one; a mark
// left behind is, unless it says its run ended (then it is removed); end()
// removes the run's own mark.
TEST_F(RunMarkTest, HeldMarksAreLiveAndLeftOnesAbandoned) {
  const std::string pid = std::to_string(isam::testing::env()->processId());
  RunMark first, second;
  ASSERT_TRUE(first.begin(""));
  ASSERT_TRUE(second.begin(""));  // a second run of the same process id
  EXPECT_EQ(marks(), (std::vector<std::string>{"TVNImport-" + pid + "-1.run",
                                               "TVNImport-" + pid + ".run"}));
  EXPECT_TRUE(abandonedRunMarks("").empty());

  ASSERT_EQ(platform::writeWholeFile(isam::testing::env(), "TVNImport-17.run", ""), platform::kOk);
  ASSERT_EQ(platform::writeWholeFile(isam::testing::env(), "TVNImport.run.txt", ""), platform::kOk);
  // A run that ended normally, seen between its close and its removal.
  ASSERT_EQ(platform::writeWholeFile(isam::testing::env(), "TVNImport-18.run", "ended"),
            platform::kOk);
  EXPECT_EQ(abandonedRunMarks(""), std::vector<std::string>{"TVNImport-17.run"});

  first.end();
  second.end();
  EXPECT_EQ(marks(), (std::vector<std::string>{"TVNImport-17.run", "TVNImport.run.txt"}));
}

// After a stopped run with nothing damaged, the check rebuilds nothing and
// removes the mark; without a mark nothing is checked.
TEST_F(RunMarkTest, CheckAfterAStoppedRunRemovesItsMark) {
  resetFileSetDefs();
  ASSERT_EQ(createDatabase("."), 0);
  EXPECT_EQ(repairDatabase(""), 0);
  EXPECT_EQ(statusLog(), "");
  ASSERT_EQ(platform::writeWholeFile(isam::testing::env(), "TVNImport-17.run", ""), platform::kOk);
  EXPECT_EQ(repairDatabase(""), 0);
  EXPECT_TRUE(marks().empty());
  EXPECT_NE(statusLog().find("An import run ended without closing the database"),
            std::string::npos);
  EXPECT_FALSE(isam::testing::env()->pathExists("Patient.idx.bad"));
}

// A program stopped before each step of a rebuild's index swap (each
// delete, copy, rename or replace of a file) leaves the set with an index
// file; the next start opens it, finishes a swap that was decided or makes
// the index anew, and the database then verifies clean, with the damaged
// index kept as Patient.idx.bad.
TEST_F(RunMarkTest, StopAtEachStepOfTheIndexSwapIsFinishedByTheNextStart) {
  platform::Env* real = isam::testing::env();
  uint64_t steps = 0;
  for (uint64_t stop = 1;; ++stop) {
    SCOPED_TRACE("stopped before path change " + std::to_string(stop));
    const std::string marked = databaseWithMarkedIndex(120);
    {
      support::FaultEnv faults(real);
      faults.failPathChange(stop, /*fromThenOn=*/true);
      platform::Env::installDefault(&faults);
      repairDatabase("");
      platform::Env::installDefault(nullptr);
      steps = faults.pathChanges();
    }
    EXPECT_TRUE(real->pathExists("Patient.idx"));
    repairDatabase("");
    resetFileSetDefs();
    std::vector<std::string> problems;
    EXPECT_TRUE(isam::verifyDatabase(".", {&schema::patientDef()}, &problems));
    for (const std::string& p : problems) ADD_FAILURE() << p;
    EXPECT_FALSE(isam::indexMarkedForRebuild(".", schema::patientDef()));
    EXPECT_EQ(isam::testing::readFile("Patient.idx.bad"), marked);
    for (const char* left : {"Patient.idx.new", "Patient.idx.old", "Patient.idx.ready",
                             "Patient.idx.bad2", "Patient.rebuild"}) {
      EXPECT_FALSE(real->pathExists(left)) << left;
    }
    if (stop > steps) break;  // this run was not stopped: every step was tried
  }
  EXPECT_GE(steps, 4u);
}

// An index renamed away and the new one not yet in its place, as an
// earlier version's rebuild could be left: the next start puts the new
// index in place once it checks clean.
TEST_F(RunMarkTest, SetLeftWithoutItsIndexGetsTheNewOne) {
  databaseWithMarkedIndex(50);
  isam::RebuildReport r;
  ASSERT_TRUE(isam::rebuildIndex(".", schema::patientDef(),
                                 schema::fileSetCreateOptions(schema::kPatientSet), &r)
                  .ok());
  platform::Env* env = isam::testing::env();
  ASSERT_EQ(env->renameFile("Patient.idx", "Patient.idx.new"), platform::kOk);
  ASSERT_FALSE(env->pathExists("Patient.idx"));
  repairDatabase("");
  std::vector<std::string> problems;
  EXPECT_TRUE(isam::verifyDatabase(".", {&schema::patientDef()}, &problems));
  EXPECT_FALSE(env->pathExists("Patient.idx.new"));
  EXPECT_NE(statusLog().find("was put in place (the old one is kept as Patient.idx.bad)"),
            std::string::npos)
      << statusLog();
}

}  // namespace
}  // namespace app
}  // namespace tvn
