/*
 * Answers queries about a finished run by linear scans of its lists: two file-local helpers do the
 * searching, and each lookup only picks the list. Paths match as exact strings, so "/etc/" does
 * not find "/etc".
 */
#include "sim/Result.h"

#include <algorithm>

namespace vemo {
namespace sim {

namespace {

// The returned pointer aims into the vector itself and dangles once that vector is modified or
// destroyed.
const TreeEntry* Find(const std::vector<TreeEntry>& tree,
                      const std::string& path) {
  for (const TreeEntry& entry : tree) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

bool Contains(const std::vector<std::string>& list, const std::string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

}  // namespace

const TreeEntry* Result::Before(const std::string& path) const {
  return Find(before, path);
}

const TreeEntry* Result::After(const std::string& path) const {
  return Find(after, path);
}

bool Result::WasCreated(const std::string& path) const {
  return Contains(created, path);
}

bool Result::WasChanged(const std::string& path) const {
  return Contains(changed, path);
}

bool Result::WasDeleted(const std::string& path) const {
  return Contains(deleted, path);
}

// Priority 3 with text "x\n" gives "3 x\n"; facility and ident are dropped, list order is kept.
std::vector<std::string> Result::SyslogTexts() const {
  std::vector<std::string> texts;
  for (const SyslogLine& line : syslog) {
    texts.push_back(std::to_string(line.priority) + " " + line.text);
  }
  return texts;
}

}  // namespace sim
}  // namespace vemo
