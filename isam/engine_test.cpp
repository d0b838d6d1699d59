/*
 * Checks the life cycle of engine instances, the refusals of the dispatch and the form of status
 * log entries. The tests start with no engine set up, so each registers and initialises as much as
 * its case needs, in that order, and the fixture's teardown closes what is left. Results are read
 * from return codes, from the current instance and from the log file in the test's scratch folder.
 * The fatal nested call runs in a child process, because it ends the process that makes it.
 */
#include "isam/dispatch.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "isam/engine_test_util.h"
#include "isam/isam.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;

class DispatchTest : public EngineTest {
 protected:
  // Must be cleared in the constructor, which runs before SetUp reads it; otherwise the first
  // ctinstreg of a test would find the engine already registered.
  DispatchTest() { initEngine_ = false; }
};

TEST_F(DispatchTest, InitNeedsRegistrationAndOneInstancePerThread) {
  EXPECT_EQ(error::kNotRegistered, ctisaminit(50, 500, 64));
  EXPECT_EQ(error::kNotRegistered, ctinstunreg());
  ASSERT_EQ(0, ctinstreg(0, 3));
  EXPECT_EQ(error::kAlreadyRegistered, ctinstreg(0, 3));
  ASSERT_EQ(0, ctisaminit(50, 500, 64));
  EXPECT_EQ(error::kInstanceExists, ctisaminit(50, 500, 64));
  // The failed second call leaves the first instance working.
  ASSERT_NE(nullptr, currentInstance());
  EXPECT_TRUE(currentInstance()->initialised);
  // 500 files asked for plus the engine's own three; the node size limit below is 64 sectors * 128
  // = 8192.
  EXPECT_EQ(503u, currentInstance()->fileTable.size());
  EXPECT_EQ(8192u, currentInstance()->nodeSizeLimit);
  EXPECT_EQ(33, currentInstance()->userProfile);
  EXPECT_EQ(0, ctisamclose());
  EXPECT_EQ(nullptr, currentInstance());
  EXPECT_EQ(0, ctinstunreg());
}

TEST_F(DispatchTest, InitArgumentErrorsUnregisterTheInstance) {
  ASSERT_EQ(0, ctinstreg(0, 3));
  struct Case {
    int files;
    ErrorNumber expected;
  };
  // 1022 is below the limit of 1024 but leaves no room for the engine's three numbers (1025),
  // whereas 1021 + 3 = 1024 just fits. The loop can go on without registering again because each
  // failure leaves the thread without an instance, not the engine unregistered.
  for (const Case& c : {Case{-1, error::kBadFileCount}, Case{1025, error::kTooManyFiles},
                        Case{1022, error::kNoEngineFiles}}) {
    EXPECT_EQ(c.expected, ctisaminit(50, c.files, 64)) << c.files;
    EXPECT_EQ(nullptr, currentInstance());
  }
  EXPECT_EQ(0, ctisaminit(50, 1021, 64));
  EXPECT_EQ(1024u, currentInstance()->fileTable.size());
}

TEST_F(DispatchTest, CloseWithoutInitIsZero) {
  EXPECT_EQ(0, ctisamclose());
  ASSERT_EQ(0, ctinstreg(0, 3));
  EXPECT_EQ(0, ctisamclose());
  EXPECT_EQ(0, uerrCod());
}

TEST_F(DispatchTest, LargePagesAreCappedAndLogged) {
  ASSERT_EQ(0, ctinstreg(0, 3));
  ASSERT_EQ(0, ctisaminit(50, 500, 1024));
  // 1024 * 128 = 131072 is cut to 65536, and the 50 buffers asked for become 100, which keeps the
  // total buffer space the same.
  EXPECT_EQ(65536u, currentInstance()->nodeSizeLimit);
  EXPECT_EQ(100, currentInstance()->nodeBufferCount);
  EXPECT_NE(std::string::npos, statusLog().find("\tMaximum PAGE_SIZE: 65536\n"));
}

TEST_F(DispatchTest, OperationsWithoutAnInstanceFail) {
  IsamFileDef def{};
  EXPECT_EQ(error::kNoInstance, ctisamopen(&def));
  // Registration alone gives the thread no instance, so the same error is expected before and
  // after it.
  ASSERT_EQ(0, ctinstreg(0, 3));
  EXPECT_EQ(error::kNoInstance, ctisamopen(&def));
  EXPECT_EQ(error::kNoInstance, ctaddrec(0, nullptr));
}

// A body with a recognisable result: seeing 7 proves that the dispatch ran it.
ErrorNumber returnsSeven() { return 7; }

TEST_F(DispatchTest, BadFunctionNumbers) {
  ASSERT_EQ(0, ctinstreg(0, 3));
  ASSERT_EQ(0, ctisaminit(50, 500, 64));
  EXPECT_EQ(error::kBadFunction, dispatchCall(0, true, returnsSeven));
  EXPECT_EQ(error::kBadFunction, uerrCod());
  // 0x100 | 50 is 306, the number the log line shows: the ISAM-level flag is logged along with the
  // handler index.
  EXPECT_EQ(error::kBadFunction, dispatchCall(0x100 | 50, true, returnsSeven));
  EXPECT_NE(std::string::npos, statusLog().find("\tBad raw function #. fn: 306\n"));
  // Internal numbers (232 and above) run without serialisation.
  EXPECT_EQ(7, dispatchCall(236, false, returnsSeven));
}

TEST_F(DispatchTest, FixedSlotsRunOut) {
  ASSERT_EQ(0, ctinstreg(0, 1));  // one slot plus one, fixed
  // Two threads take both slots (their instances stay registered after
  // the threads end); a third finds none.
  ErrorNumber results[3] = {-1, -1, -1};
  for (ErrorNumber& r : results) {
    // Each thread is joined before the next starts, so the slots run out by being kept, not
    // through a race.
    std::thread t([&r] { r = ctisaminit(5, 10, 64); });
    t.join();
  }
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(0, results[1]);
  EXPECT_EQ(error::kNoInstanceSlot, results[2]);
}

TEST_F(DispatchTest, StatusLogEntryForms) {
  struct Case {
    const char* message;
    int code;
    const char* body;  // what follows the time line
  };
  // -199 - 726 is -925, which is logged as 726; -199 is logged as 0 and therefore gets no number.
  const Case cases[] = {
      {"plain", 0, "\tplain\n"},
      {"numbered", 42, "\tnumbered: 42\n"},
      {"biased", -199 - 726, "\tbiased: 726\n"},
      {"biased zero", -199, "\tbiased zero\n"},
  };
  for (const Case& c : cases) {
    // The log only grows within a test, so the new entry is whatever follows the earlier length.
    const std::string before = statusLog();
    EXPECT_EQ(c.code, logStatus(c.message, c.code));
    const std::string entry = statusLog().substr(before.size());
    // "Fri Dec 18 09:41:28 2026\n" then the body.
    ASSERT_GE(entry.size(), 25u) << c.message;
    EXPECT_EQ('\n', entry[24]) << entry;
    EXPECT_EQ(':', entry[13]) << entry;
    EXPECT_EQ(c.body, entry.substr(25)) << c.message;
  }
  std::string before = statusLog();
  EXPECT_EQ(kLogMessageOnly, logStatus("alone", kLogMessageOnly));
  EXPECT_EQ("alone\n", statusLog().substr(before.size()));
  before = statusLog();
  EXPECT_EQ(kLogCreateOnly, logStatus("nothing", kLogCreateOnly));
  EXPECT_EQ(before, statusLog());
  // Messages are cut at 450 characters.
  before = statusLog();
  logStatus(std::string(600, 'm'), 0);
  EXPECT_EQ(25u + 1 + 450 + 1, statusLog().size() - before.size());
}

// A call from inside a call ends the process with internal error 1101
// (kNestedCall).
TEST_F(DispatchTest, RecursiveCallIsFatal) {
  std::unique_ptr<platform::Process> child;
  // Starts this same test binary; the variable makes a static object there nest the calls before
  // any test runs. It also passes the folder, so the child's log is the one read below.
  ASSERT_EQ(0u, testing::env()->startProcess({testing::env()->executablePath()},
                                             {"TVN_ISAM_RECURSE_CHILD=" + dir_}, &child));
  uint32_t code = 0;
  // 1101 has the low byte 77, which cannot be confused with the child's own exit codes 2 (setup
  // failed) and 3 (the nested call returned).
  ASSERT_EQ(0u, child->wait(&code));
  // POSIX keeps only the low byte.
  EXPECT_EQ(static_cast<uint32_t>(error::kNestedCall) & 0xFFu, code & 0xFF);
  const std::string log = statusLog();
  // 8457 is the inner close, not the outer open (8545).
  EXPECT_NE(std::string::npos, log.find("\tRecursive ctserl:: 8457\n"));
  EXPECT_NE(std::string::npos,
            log.find("\tUnexpected internal ISAM engine error #1101 (uerr_cod=0)\n"));
}

TEST_F(DispatchTest, StatusLogThatCannotBeOpenedGivesOutOfMemory) {
  // TearDown restores the default settings, so the bad path does not reach later tests.
  engineSettings().statusLogPath = path("no-such-folder/CTSTATUS.FCS");
  EXPECT_EQ(error::kOutOfMemory, logStatus("lost", 5));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
