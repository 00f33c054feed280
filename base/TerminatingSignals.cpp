#include "base/TerminatingSignals.h"

#include <initializer_list>

namespace vemo {
namespace base {

sigset_t TerminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
        SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, sig);
  }
  // SIGRTMIN skips those the C library keeps for its own threads.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

}  // namespace base
}  // namespace vemo
