// The outcome of an operation above the engine: the XML loader's file
// reading, the data-file reader, the index rebuild and the admin tool's
// commands. The engine itself answers in 16-bit error numbers; this carries
// such a number (or a system error) together with what it concerns and the
// words that say what happened, so that callers never pass a bool beside a
// string or invent numbers of their own.

#ifndef TVN_PLATFORM_STATUS_H_
#define TVN_PLATFORM_STATUS_H_

#include <string>
#include <utility>

namespace tvn {
namespace platform {

class Status {
 public:
  enum class Kind {
    kOk,
    kFailed,  // the operation failed; message() says why
    kInUse,   // refused: another program has the file open
  };

  Status() = default;
  static Status Ok() { return Status(); }
  // `message` in words; `code` the engine or system number behind it (0
  // when there is none); `where` the file, or the offset, it concerns.
  static Status Failed(std::string message, int code = 0, std::string where = "") {
    return Status(Kind::kFailed, std::move(message), code, std::move(where));
  }
  static Status InUse(std::string message, int code = 0, std::string where = "") {
    return Status(Kind::kInUse, std::move(message), code, std::move(where));
  }

  bool ok() const { return kind_ == Kind::kOk; }
  bool inUse() const { return kind_ == Kind::kInUse; }
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& where() const { return where_; }
  const std::string& message() const { return message_; }

 private:
  Status(Kind kind, std::string message, int code, std::string where)
      : kind_(kind), code_(code), where_(std::move(where)), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  int code_ = 0;
  std::string where_;
  std::string message_;
};

}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_STATUS_H_
