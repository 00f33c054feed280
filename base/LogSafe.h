// Text that may hold any byte, made safe to show in one line: every control
// character (below 0x20, and 0x7f) becomes a \ooo octal escape; every other
// byte is kept.
#ifndef VEMO_BASE_LOGSAFE_H_
#define VEMO_BASE_LOGSAFE_H_

#include <string>

namespace vemo {
namespace base {

std::string LogSafe(const std::string& text);

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_LOGSAFE_H_
