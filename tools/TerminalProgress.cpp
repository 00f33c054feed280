#include "tools/TerminalProgress.h"

#include <unistd.h>

#include <cstdio>

namespace vemo {
namespace tools {

namespace {

// Below this a verification takes well under a second: a line would only
// flicker.
constexpr std::uint64_t kShownAbove = 64ull << 20;

}  // namespace

TerminalProgress::TerminalProgress(const std::string& command,
                                   std::uint64_t total, bool quiet,
                                   upgradeFile::ByteSink* inner)
    : command_(command),
      total_(total),
      shown_(!quiet && total > kShownAbove && ::isatty(STDERR_FILENO) == 1),
      inner_(inner) {}

TerminalProgress::~TerminalProgress() {
  if (shown_ && percent_ >= 0) std::fputc('\n', stderr);
}

// The line is redrawn in place with a carriage return, at most 101 times.
void TerminalProgress::Feed(const unsigned char* data, std::size_t size) {
  if (inner_ != nullptr) inner_->Feed(data, size);
  done_ += size;
  if (!shown_) return;
  const int percent =
      static_cast<int>(done_ >= total_ ? 100 : done_ * 100 / total_);
  if (percent == percent_) return;
  percent_ = percent;
  std::fprintf(stderr, "\r%s: %d%% of %llu MiB", command_.c_str(), percent,
               static_cast<unsigned long long>(total_ >> 20));
}

void TerminalProgress::FeedFollowing(const unsigned char* data,
                                     std::size_t size) {
  if (inner_ != nullptr) inner_->FeedFollowing(data, size);
}

}  // namespace tools
}  // namespace vemo
