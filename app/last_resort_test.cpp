#include "app/last_resort.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "isam/engine_test_util.h"
#include "platform/platform.h"

namespace tvn {
namespace app {
namespace {

class LastResortTest : public isam::testing::EngineTest {
 protected:
  LastResortTest() { initEngine_ = false; }
};

// Whatever leaves the run (an exception of any kind, or std::terminate
// called where an exception may not pass) ends with the run's clean-up,
// the status log entry and exit code 33.
TEST_F(LastResortTest, WhatLeavesTheRunEndsWithCleanUpLogEntryAndExit33) {
  platform::Env* env = isam::testing::env();
  const struct {
    const char* name;
    int (*run)();
  } cases[] = {
      {"memory", [] () -> int { throw std::bad_alloc(); }},
      {"runtime error", [] () -> int { throw std::runtime_error("x"); }},
      {"not an exception class", [] () -> int { throw 17; }},
      {"terminate", [] () -> int { std::terminate(); }},
  };
  std::string savedLog;
  const bool hadLog = env->getEnv("TVN_MESSAGE_LOG", &savedLog);
  ASSERT_EQ(platform::kOk, env->setEnv("TVN_MESSAGE_LOG", path("messages.jsonl")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Absolute paths: a death test run in a fresh process makes the
    // scratch folder anew.
    env->deleteFile(path("cleaned"));
    env->deleteFile(path("messages.jsonl"));
    env->deleteFile(path(isam::kStatusLogName));
    EXPECT_EXIT(runWithLastResort(c.run, [env] { platform::writeWholeFile(env, "cleaned", "y"); }),
                ::testing::ExitedWithCode(33), "");
    EXPECT_TRUE(env->pathExists(path("cleaned")));
    EXPECT_NE(statusLog().find(std::string("\t") + kUnexpectedInternalError + "\n"), std::string::npos)
        << statusLog();
    std::string messages;
    EXPECT_TRUE(platform::readWholeFile(env, path("messages.jsonl"), &messages));
    EXPECT_NE(messages.find(kUnexpectedInternalError), std::string::npos) << messages;
  }
  env->setEnv("TVN_MESSAGE_LOG", hadLog ? savedLog : std::string());
  // A run that ends normally gives its own result.
  EXPECT_EQ(runWithLastResort([] { return 33; }, [] {}), 33);
}

}  // namespace
}  // namespace app
}  // namespace tvn
