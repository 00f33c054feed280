#include "base/PrintLine.h"

#include <cstdarg>
#include <cstdio>

namespace vemo {
namespace base {

// stdio rather than iostreams: the device program then carries no stream or
// locale machinery, and the lines are the same bytes on every C library.
// Flushing per line keeps them in order with the output of the shell
// commands the run starts, which write to the same descriptor.
void PrintLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace base
}  // namespace vemo
