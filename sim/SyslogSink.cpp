#include "sim/SyslogSink.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/SysError.h"
#include "sim/SysIo.h"

namespace vemo {
namespace sim {

using base::SysError;

namespace {

// "Mmm dd hh:mm:ss " as syslog() writes the time stamp.
constexpr std::size_t kStampSize = 16;

}  // namespace

bool PassSenders(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
}

ssize_t ReceiveFrom(int fd, char* buffer, std::size_t size, int* sender,
                    base::ScopedFd* passed) {
  iovec data = {buffer, size};
  // Room for one descriptor: any more that a sender puts in are closed by
  // the kernel.
  alignas(cmsghdr) char
      control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  *sender = 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
      *sender = credentials.pid;
    }
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c), sizeof(received));
      base::ScopedFd owned(received);
      if (passed != nullptr) *passed = std::move(owned);
    }
  }
  return n;
}

bool SyslogSink::Bind(const std::string& path, std::string* error) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "syslog socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  base::ScopedFd fd(
      socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = SysError("syslog socket");
    return false;
  }
  // A verdict may rest on what the runner itself logged, and any other
  // program of the device can send the same text.
  if (!PassSenders(fd.get())) {
    *error = SysError("ask for the senders of the syslog socket");
    return false;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
           sizeof(address)) != 0) {
    *error = SysError("bind syslog socket " + path);
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

// A device that floods its log must not fill the host's memory: the log a
// run is judged by comes first, and what follows a flood is only counted.
void SyslogSink::Drain(std::size_t budget) {
  if (!fd_.valid()) return;
  char buffer[65536];
  while (budget > 0) {
    int sender = 0;
    ssize_t n = ReceiveFrom(fd_.get(), buffer, sizeof(buffer), &sender);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EAGAIN: nothing more waiting
    const std::size_t got = static_cast<std::size_t>(n);
    budget -= std::min(budget, std::max<std::size_t>(got, 1));
    // Once one is cut, so is every later one: the lines kept are the log's
    // beginning, without a gap.
    if (cut_ > 0 || kept_ + got > kKeptBytes) {
      cut_ += got;
      continue;
    }
    kept_ += got;
    lines_.push_back(ParseSyslogDatagram(std::string(buffer, got)));
    lines_.back().senderPid = sender;
    // Looked up once per sender, so that a flood costs one read of /proc.
    auto name = names_.find(sender);
    if (name == names_.end()) {
      const std::vector<std::string> comm =
          SplitLines(ReadFile("/proc/" + std::to_string(sender) + "/comm", 64));
      name = names_.emplace(sender, comm.empty() ? "" : comm[0]).first;
    }
    lines_.back().sender = name->second;
  }
}

SyslogLine ParseSyslogDatagram(const std::string& datagram) {
  SyslogLine line;
  line.facility = -1;
  line.priority = -1;
  line.text = datagram;
  if (datagram.empty() || datagram[0] != '<') return line;
  std::size_t close = datagram.find('>');
  if (close == std::string::npos || close == 1 || close > 4) return line;
  int pri = 0;
  for (std::size_t i = 1; i < close; ++i) {
    if (datagram[i] < '0' || datagram[i] > '9') return line;
    pri = pri * 10 + (datagram[i] - '0');
  }
  line.facility = pri >> 3;
  line.priority = pri & 7;
  std::string rest = datagram.substr(close + 1);
  if (rest.size() >= kStampSize) rest = rest.substr(kStampSize);
  std::size_t colon = rest.find(": ");
  if (colon == std::string::npos) {
    line.ident.clear();
    line.text = rest;
  } else {
    line.ident = rest.substr(0, colon);
    line.text = rest.substr(colon + 2);
  }
  return line;
}

}  // namespace sim
}  // namespace vemo
