#include "tools/TerminalProgress.h"

#include <unistd.h>

#include <cstdio>

namespace vemo {
namespace tools {

namespace {

// Below this the work takes well under a second: a line would only
// flicker.
constexpr std::uint64_t kShownAbove = 64ull << 20;

}  // namespace

TerminalProgress::TerminalProgress(const std::string& command,
                                   std::uint64_t total, bool quiet,
                                   upgradeFile::ByteSink* inner)
    : command_(command),
      total_(total),
      terminal_(!quiet && ::isatty(STDERR_FILENO) == 1),
      inner_(inner) {}

// A total of 0 stays under the size threshold, so Feed draws nothing here.
TerminalProgress::TerminalProgress(const std::string& command, bool quiet)
    : TerminalProgress(command, 0, quiet, nullptr) {}

TerminalProgress::~TerminalProgress() { End(); }

void TerminalProgress::Clear() {
  if (ended_ || drawn_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", drawn_, "");
  drawn_ = 0;
}

// A finished line is wiped rather than left: the result or the error
// printed next would otherwise sit below a stale "100%" on the same
// terminal, in the middle of a report that began above it.
void TerminalProgress::End() {
  Clear();
  ended_ = true;
}

// The line is redrawn in place with a carriage return, once per percent
// (and after each Clear).
void TerminalProgress::Advance(std::uint64_t size, std::uint64_t done,
                               std::uint64_t work) {
  if (!terminal_ || ended_ || size <= kShownAbove || work == 0) return;
  // Testing done >= work first caps the result at 100 when the work estimate shrinks.
  const int percent = static_cast<int>(done >= work ? 100 : done * 100 / work);
  // An equal percentage is drawn again only after Clear has zeroed drawn_.
  if (percent < percent_ || (percent == percent_ && drawn_ > 0)) return;
  percent_ = percent;
  const int length =
      std::fprintf(stderr, "\r%s: %d%% of %llu MiB", command_.c_str(), percent,
                   static_cast<unsigned long long>(size >> 20));
  // The carriage return takes no column: "inspect: 37% of 400 MiB" returns 24 and occupies 23.
  drawn_ = length > 1 ? length - 1 : 0;
}

void TerminalProgress::Feed(const unsigned char* data, std::size_t size) {
  if (inner_ != nullptr) inner_->Feed(data, size);
  done_ += size;
  Advance(total_, done_, total_);
}

void TerminalProgress::FeedFollowing(const unsigned char* data,
                                     std::size_t size) {
  if (inner_ != nullptr) inner_->FeedFollowing(data, size);
  done_ += size;
  Advance(total_, done_, total_);
}

}  // namespace tools
}  // namespace vemo
