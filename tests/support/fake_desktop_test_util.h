// A Desktop for tests of the code above the platform layer, on both
// backends: it shows nothing and records every call.
//  - message boxes: in `messages`, answered with messageBoxResult (1 = OK),
//    never written to TVN_MESSAGE_LOG;
//  - every call in `events`, in order: "controls", "ole+", "ole-", "wait+",
//    "wait-", "assoc", "message:" + text. A test may add events of its own
//    (engine calls, say) to see everything in one order;
//  - the wait cursor's nesting depth in waitCursorDepth;
//  - initOle answers oleWorks.
// One thread at a time: the records are plain members.

#ifndef TVN_TESTS_SUPPORT_FAKE_DESKTOP_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_FAKE_DESKTOP_TEST_UTIL_H_

#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tvn {
namespace support {

class RecordingDesktop : public platform::Desktop {
 public:
  struct Message {
    std::string text;
    std::string caption;
    unsigned flags;
    bool operator==(const Message& o) const {
      return text == o.text && caption == o.caption && flags == o.flags;
    }
  };

  std::vector<Message> messages;
  std::vector<std::string> events;
  int messageBoxResult = 1;
  bool oleWorks = true;
  int waitCursorDepth = 0;

  // The texts of the messages, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.text);
    return out;
  }

  int messageBox(const std::string& text, const std::string& caption,
                 unsigned flags) override {
    messages.push_back({text, caption, flags});
    events.push_back("message:" + text);
    return messageBoxResult;
  }
  bool initCommonControls() override {
    events.push_back("controls");
    return true;
  }
  bool initOle() override {
    events.push_back("ole+");
    return oleWorks;
  }
  void uninitOle() override { events.push_back("ole-"); }
  void beginWaitCursor() override {
    ++waitCursorDepth;
    events.push_back("wait+");
  }
  void endWaitCursor() override {
    --waitCursorDepth;
    events.push_back("wait-");
  }
  void notifyAssociationsChanged() override { events.push_back("assoc"); }
};

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_FAKE_DESKTOP_TEST_UTIL_H_
