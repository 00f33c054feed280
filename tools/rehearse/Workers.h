// The processes of one rehearse command: each piece of work runs in a forked
// child, in a process group of its own, with its own folder below one
// scratch folder as TMPDIR (where the simulator puts its devices), its
// output kept in files there. When TERM, INT or HUP reaches the command
// while workers run, every worker's group is killed (the devices go with
// their supervisors), the scratch folder is removed and the command ends by
// that signal.
//
// Not thread-safe; one Workers at a time in a process.
#ifndef VEMO_TOOLS_REHEARSE_WORKERS_H_
#define VEMO_TOOLS_REHEARSE_WORKERS_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/ScopedFd.h"

namespace vemo {
namespace tools {

class Workers {
 public:
  // What a worker does: its exit status, with what it printed on the two
  // streams.
  using Work = std::function<int(std::ostream& out, std::ostream& err)>;

  struct Finished {
    std::size_t id = 0;  // Start's
    int status = 0;      // the work's, or 2 when the worker died
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
  };

  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Kills the workers that still run and removes the scratch folder;
  // restores the signal handling found by Open.
  ~Workers();

  // Makes the scratch folder in $TMPDIR (else /tmp) and takes over TERM,
  // INT and HUP. False with *error; nothing is left behind then.
  bool Open(std::string* error);

  // Starts `work` in a new worker; *id numbers the workers from 0.
  bool Start(const Work& work, std::size_t* id, std::string* error);

  // Waits until a worker ends. False when none runs or waiting failed.
  bool WaitAny(Finished* finished, std::string* error);

  std::size_t Running() const;

 private:
  struct Worker {
    pid_t pid = 0;
    std::string folder;
    std::chrono::steady_clock::time_point start;
  };

  [[noreturn]] void Interrupted(int signo);
  void KillAll();

  std::string scratch_;
  base::ScopedFd signals_;  // signalfd of CHLD, TERM, INT and HUP
  bool masked_ = false;
  sigset_t oldMask_;
  std::vector<Worker> workers_;  // by id; pid 0 once reaped
};

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REHEARSE_WORKERS_H_
