// Progress of a long verification on standard error, for a person at a
// terminal: a ByteSink that counts the bytes the reader reads, hands each
// on to the sink it wraps (when there is one), and redraws one line
// ("inspect: 37% of 400 MiB") at each whole percent. It draws nothing for a
// container of 64 MiB or less, when standard error is not a terminal, or
// when turned off (--quiet), so scripts and logs never see it.
#ifndef VEMO_TOOLS_TERMINALPROGRESS_H_
#define VEMO_TOOLS_TERMINALPROGRESS_H_

#include <cstdint>
#include <string>

#include "upgradeFile/ByteSink.h"

namespace vemo {
namespace tools {

class TerminalProgress : public upgradeFile::ByteSink {
 public:
  // `total` is the container's size; `inner` may be null.
  TerminalProgress(const std::string& command, std::uint64_t total, bool quiet,
                   upgradeFile::ByteSink* inner);
  // Ends the line, when one was drawn.
  ~TerminalProgress() override;

  void Feed(const unsigned char* data, std::size_t size) override;
  void FeedFollowing(const unsigned char* data, std::size_t size) override;

 private:
  std::string command_;
  std::uint64_t total_;
  bool shown_;
  upgradeFile::ByteSink* inner_;
  std::uint64_t done_ = 0;
  int percent_ = -1;
};

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_TERMINALPROGRESS_H_
