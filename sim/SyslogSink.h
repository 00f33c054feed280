// The device's "/dev/log": a datagram socket that collects what programs
// send to the system log, each message with its priority and text.
#ifndef VEMO_SIM_SYSLOGSINK_H_
#define VEMO_SIM_SYSLOGSINK_H_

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

  // Reads every datagram waiting on the socket, without blocking, and
  // appends it to Lines().
  void Drain();

  const std::vector<SyslogLine>& Lines() const { return lines_; }

 private:
  base::ScopedFd fd_;
  std::vector<SyslogLine> lines_;
};

// Splits one datagram as the C library's syslog() sends it,
// "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE", into facility, priority, tag and
// message. A datagram without a "<PRI>" prefix is kept whole as the text,
// with priority and facility -1.
SyslogLine ParseSyslogDatagram(const std::string& datagram);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_SYSLOGSINK_H_
