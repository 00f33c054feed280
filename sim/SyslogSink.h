// The device's "/dev/log": a datagram socket that collects what programs
// send to the system log, each message with its priority and text.
#ifndef VEMO_SIM_SYSLOGSINK_H_
#define VEMO_SIM_SYSLOGSINK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/ScopedFd.h"
#include "sim/Result.h"

namespace vemo {
namespace sim {

class SyslogSink {
 public:
  // Binds a datagram socket at the host path `path`. Returns false with
  // *error when it cannot; the sink then has no socket.
  bool Bind(const std::string& path, std::string* error);

  // The socket's descriptor, for polling; -1 before a successful Bind.
  int Fd() const { return fd_.get(); }

  // Reads the datagrams waiting on the socket, without blocking, but no
  // more than `budget` bytes of them, so that senders that keep the socket
  // full cannot hold the caller here. The first kKeptBytes bytes of
  // datagrams are kept in Lines(); what comes after them is only counted.
  void Drain(std::size_t budget = std::numeric_limits<std::size_t>::max());

  const std::vector<SyslogLine>& Lines() const { return lines_; }
  // Bytes of the datagrams not kept: the one that would have passed
  // kKeptBytes and all after it.
  std::uint64_t CutBytes() const { return cut_; }

  static constexpr std::size_t kKeptBytes = 16u << 20;

 private:
  base::ScopedFd fd_;
  std::vector<SyslogLine> lines_;
  std::map<int, std::string> names_;  // of the senders seen, by pid
  std::size_t kept_ = 0;
  std::uint64_t cut_ = 0;
};

// Turns SO_PASSCRED on for the socket `fd`, so that every datagram it
// receives carries its sender's credentials, filled in by the kernel.
// False with errno set when it cannot.
bool PassSenders(int fd);

// Receives one datagram of the socket `fd`, which has SO_PASSCRED on,
// without blocking: its size (or -1 with errno), its first `size` bytes in
// `buffer` and its sender's pid, as this process's pid namespace numbers
// it, in *sender (0 when the kernel gave none). A descriptor sent with it
// goes to *passed when that is given, and is closed otherwise.
ssize_t ReceiveFrom(int fd, char* buffer, std::size_t size, int* sender,
                    base::ScopedFd* passed = nullptr);

// Splits one datagram as the C library's syslog() sends it,
// "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE", into facility, priority, tag and
// message. A datagram without a "<PRI>" prefix is kept whole as the text,
// with priority and facility -1.
SyslogLine ParseSyslogDatagram(const std::string& datagram);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_SYSLOGSINK_H_
