// The signals whose default action ends a process and that a process can
// catch, so that it can clean up or end in its own way first: HUP, INT,
// QUIT, TERM, USR1, USR2, ALRM, VTALRM, PROF, XCPU, XFSZ, IO, PWR, STKFLT
// and the real-time signals the C library leaves to programs. The faults
// (SEGV, BUS, ILL, FPE, TRAP, SYS, ABRT) are not among them: a process that
// faulted cannot be trusted to go on. Returns a fresh set; touches nothing.
#ifndef VEMO_BASE_TERMINATINGSIGNALS_H_
#define VEMO_BASE_TERMINATINGSIGNALS_H_

#include <signal.h>

namespace vemo {
namespace base {

sigset_t TerminatingSignals();

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_TERMINATINGSIGNALS_H_
