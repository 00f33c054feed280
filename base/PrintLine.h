// Progress and diagnostic lines on standard output. Each call formats one
// line with printf's rules and flushes it at once. A failed write is not
// reported: the lines are for whoever watches, never part of a result.
#ifndef VEMO_BASE_PRINTLINE_H_
#define VEMO_BASE_PRINTLINE_H_

namespace vemo {
namespace base {

// `format` carries its own end of line.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_PRINTLINE_H_
