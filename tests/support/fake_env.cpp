/*
 * Answers questions about the process from values a test has set, and asks the wrapped environment
 * where none is set. Setters store a value, with a flag where one is needed, under the mutex; the
 * getters look under the same mutex and release it before forwarding. Variables set here stay in
 * this object and do not reach the wrapped environment.
 */
#include "tests/support/fake_env_test_util.h"

namespace tvn {
namespace support {

using platform::kErrInvalidParameter;
using platform::kOk;

void FakeEnv::overrideEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  env_[name] = value;
}

// Stores an empty value instead of erasing the entry, since without an entry getEnv would fall
// through to the wrapped environment's variable.
void FakeEnv::clearEnv(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  env_[name] = std::string();
}

void FakeEnv::setCommandLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  hasCommandLine_ = true;
  commandLine_ = line;
}

void FakeEnv::setExecutablePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  hasExecutablePath_ = true;
  executablePath_ = path;
}

void FakeEnv::setTickCount(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  hasTick_ = true;
  tick_ = ms;
}

void FakeEnv::setLocalTime(const LocalTime& time) {
  std::lock_guard<std::mutex> lock(mutex_);
  hasTime_ = true;
  time_ = time;
}

bool FakeEnv::getEnv(const std::string& name, std::string* value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = env_.find(name);
    if (it != env_.end()) {
      *value = it->second;
      return !value->empty();  // an empty value counts as absent
    }
  }
  return EnvWrapper::getEnv(name, value);
}

OsError FakeEnv::setEnv(const std::string& name, const std::string& value) {
  // A name such as "A=B" is refused and nothing is stored.
  if (name.empty() || name.find('=') != std::string::npos) return kErrInvalidParameter;
  overrideEnv(name, value);
  return kOk;
}

std::string FakeEnv::commandLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasCommandLine_) return commandLine_;
  }
  return EnvWrapper::commandLine();
}

std::string FakeEnv::executablePath() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasExecutablePath_) return executablePath_;
  }
  return EnvWrapper::executablePath();
}

uint32_t FakeEnv::tickCount() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasTick_) return tick_;
  }
  return EnvWrapper::tickCount();
}

LocalTime FakeEnv::localTime() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasTime_) return time_;
  }
  return EnvWrapper::localTime();
}

void FakeEnv::sleepMs(uint32_t ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a tick count set, sleeping only moves it on: from 1000, sleepMs(250) returns at once
    // and tickCount then gives 1250.
    if (hasTick_) {
      tick_ += ms;
      return;
    }
  }
  EnvWrapper::sleepMs(ms);
}

void FakeEnv::exitProcess(uint32_t code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exits_.push_back(code);
  }
  // Throwing keeps the caller from running on as if the exit had returned. The code is recorded
  // first, so it is kept even if the exception is swallowed.
  throw Exit{code};
}

}  // namespace support
}  // namespace tvn
