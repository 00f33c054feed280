// Progress of long work on standard error, for a person at a terminal: one
// line ("inspect: 37% of 400 MiB") redrawn at each whole percent. It draws
// nothing for a container of 64 MiB or less, when standard error is not a
// terminal, or when turned off (--quiet), so scripts and logs never see it.
//
// As a ByteSink it follows a verification: it counts the bytes the reader
// reads and hands each on to the sink it wraps, when there is one. Work in
// several passes (pack, sign) reports through Advance instead.
#ifndef VEMO_TOOLS_TERMINALPROGRESS_H_
#define VEMO_TOOLS_TERMINALPROGRESS_H_

#include <cstdint>
#include <string>

#include "upgradeFile/ByteSink.h"

namespace vemo {
namespace tools {

class TerminalProgress : public upgradeFile::ByteSink {
 public:
  // For a verification: `total` is the container's size; `inner` may be
  // null.
  TerminalProgress(const std::string& command, std::uint64_t total, bool quiet,
                   upgradeFile::ByteSink* inner);
  // For work reported through Advance alone.
  TerminalProgress(const std::string& command, bool quiet);
  // Wipes the line, when one is drawn, so that other output to the same
  // terminal starts at its first column; the next report draws it again.
  void Clear();
  // Wipes the line, when one is drawn, for good: later reports draw
  // nothing, so the result that follows stands alone on the terminal.
  void End();
  // Wipes the line as End does.
  ~TerminalProgress() override;

  // `done` of `work` bytes are handled, for a container of `size` bytes.
  // The line never goes back, even when `work` is found smaller later.
  void Advance(std::uint64_t size, std::uint64_t done, std::uint64_t work);

  void Feed(const unsigned char* data, std::size_t size) override;
  void FeedFollowing(const unsigned char* data, std::size_t size) override;

 private:
  std::string command_;
  std::uint64_t total_ = 0;
  bool terminal_;
  upgradeFile::ByteSink* inner_ = nullptr;
  std::uint64_t done_ = 0;
  int percent_ = -1;
  int drawn_ = 0;  // the length of the line on the terminal
  bool ended_ = false;
};

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_TERMINALPROGRESS_H_
