#include "upgrader/cleanup/OldFileFinders.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

#include "base/FdIo.h"
#include "base/PrintLine.h"
#include "base/ScopedFd.h"
#include "upgrader/cleanup/CleanupLists.h"
#include "upgrader/utils/FileUtils.h"

namespace vemo {
namespace upgrader {
namespace cleanup {
namespace utils {

namespace {

using base::ScopedFd;

// Which archive is oldest follows from how each family rotates: the two
// /var/log families push older archives to higher numbers (index 0 is the
// live rotation target and is left alone), the home logs count upwards, so
// the lowest number left is the oldest.
enum class Family { kSyslog, kMessages, kHomeLogs };

// Formats the archive name of `index` into a buffer of 32 bytes; the longest
// name of any range has 27 characters, so none is ever cut.
std::string ArchivePath(Family family, int index) {
  char buffer[32];
  switch (family) {
    case Family::kSyslog:
      std::snprintf(buffer, sizeof buffer, "%ssyslog.%d.gz", kVarLogFolder,
                    index);
      break;
    case Family::kMessages:
      std::snprintf(buffer, sizeof buffer, "%smessages.%d.gz", kVarLogFolder,
                    index);
      break;
    case Family::kHomeLogs:
      std::snprintf(buffer, sizeof buffer, "%slog-%05d.txt.gz", kHomeLogFolder,
                    index);
      break;
  }
  return buffer;
}

// The indexes a family's archives may have, oldest first.
struct IndexRange {
  int first;
  int last;
  int step;
};

IndexRange RangeOf(Family family) {
  if (family == Family::kHomeLogs) return {0, 999, 1};
  return {50, 1, -1};
}

bool FindOldest(Family family, std::string& path) {
  const IndexRange range = RangeOf(family);
  const int last = range.last;
  for (int index = range.first;; index += range.step) {
    std::string candidate = ArchivePath(family, index);
    // A directory, device or dangling link under an archive's name is not an
    // archive; the search simply goes on.
    if (upgrader::utils::FileExists(candidate)) {
      path = candidate;
      return true;
    }
    if (index == last) return false;
  }
}

bool FindOldestTime(Family family, std::int64_t& time) {
  std::string path;
  if (!FindOldest(family, path)) return false;
  // The archive may go away between the two queries; its time is then 0 and
  // the family still counts as having one.
  time = upgrader::utils::FileModificationTime(path);
  return true;
}

bool UnlinkOldest(Family family) {
  std::string path;
  if (!FindOldest(family, path)) return false;
  // The outcome is not examined: the caller checks whether the file is gone
  // when it needs to know.
  unlink(path.c_str());
  return true;
}

}  // namespace

bool FindEarliestVarLogSyslogTime(std::int64_t& time) {
  return FindOldestTime(Family::kSyslog, time);
}

bool FindEarliestVarLogMessageTime(std::int64_t& time) {
  return FindOldestTime(Family::kMessages, time);
}

bool FindEarliestHomeLogTime(std::int64_t& time) {
  return FindOldestTime(Family::kHomeLogs, time);
}

bool FindEarliestVarLogSyslogPath(std::string& path) {
  return FindOldest(Family::kSyslog, path);
}

bool FindEarliestVarLogMessagePath(std::string& path) {
  return FindOldest(Family::kMessages, path);
}

bool FindEarliestHomeLogPath(std::string& path) {
  return FindOldest(Family::kHomeLogs, path);
}

bool UnlinkEarliestVarLogSyslogTime() { return UnlinkOldest(Family::kSyslog); }

bool UnlinkEarliestVarLogMessage() { return UnlinkOldest(Family::kMessages); }

bool UnlinkEarliestHomeLogFile() { return UnlinkOldest(Family::kHomeLogs); }

int CountLogArchives() {
  int count = 0;
  for (Family family :
       {Family::kSyslog, Family::kMessages, Family::kHomeLogs}) {
    const IndexRange range = RangeOf(family);
    for (int index = range.first;; index += range.step) {
      if (upgrader::utils::FileExists(ArchivePath(family, index))) ++count;
      if (index == range.last) break;
    }
  }
  return count;
}

bool MatchesKernelVersion(const std::string& version, bool& matches) {
  ScopedFd fd(base::Open("/proc/version", O_RDONLY));
  if (fd.get() < 0) {
    base::PrintLine("Unable to open /proc/version\n");
    return false;
  }
  // The release sits near the start of the text: what lies past the first
  // 128 bytes is never searched. An interrupted or short read is read on.
  std::array<char, 128> buffer{};
  std::size_t n = 0;
  if (!base::ReadFully(fd.get(), buffer.data(), buffer.size(), &n) || n == 0) {
    base::PrintLine("Unsuccessful read from /proc/version\n");
    return false;
  }
  const std::string text(buffer.data(), n);
  matches = text.find(version) != std::string::npos;
  return true;
}

}  // namespace utils
}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
