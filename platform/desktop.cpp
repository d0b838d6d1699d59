// Helpers of the Desktop interface shared by both backends.

#include "platform/desktop.h"

namespace tvn {
namespace platform {

std::string messageLogLine(Env* env, const std::string& text,
                           const std::string& caption, unsigned flags) {
  return "{\"caption\":" + jsonQuote(ansiToUtf8(env, caption)) +
         ",\"text\":" + jsonQuote(ansiToUtf8(env, text)) +
         ",\"flags\":" + std::to_string(flags) + "}\n";
}

int frameworkMessageBox(Desktop* desktop, Env* env, const std::string& text,
                        unsigned flags) {
  // MB_ICONMASK is 0xF0; a message without an icon gets the exclamation.
  if ((flags & 0xF0) == 0 && (flags & 0xF) == kMbOk) flags |= kMbIconExclamation;
  return desktop->messageBox(text, programName(env), flags);
}

}  // namespace platform
}  // namespace tvn
