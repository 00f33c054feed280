// Writes the JSON manifest of a device's state
// (schemas/device-state.schema.json) to a descriptor: the kernel's version
// text, the size and free space of
// "/" and of the RAM disk, what "/etc/fstab" says of the RAM disk, and the
// name, type, size, mode, owner, modification time and link target of
// every entry at and below each root; an entry that is one of several
// names of a file (not a directory) also has the file's device and inode. It
// reads metadata only: no file's contents are copied, and no symbolic link is
// followed (a root that is a link is listed as the link). Entries come root by
// root, each tree depth first with the names of a directory in byte order.
//
// What cannot be read is reported in the manifest, not fatal: a root that
// does not exist is "present": false, an entry whose status, listing or
// link cannot be read carries an "error" with the failed call's text.
//
// The manifest is written as it is made, so memory stays bounded whatever
// the tree holds; Write fails, and the text on the descriptor is cut short,
// once more than `maxEntries` names were found, or when a write fails.
#ifndef VEMO_UPGRADER_STATE_STATECAPTURE_H_
#define VEMO_UPGRADER_STATE_STATECAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace vemo {
namespace upgrader {
namespace state {

// The bound a device's capture stops at.
inline constexpr std::size_t kMaxEntries = 100000;
// The manifest's layout version, its "schemaVersion".
inline constexpr int kManifestVersion = 1;

class StateCapture {
 public:
  // `prefix` is the host folder that stands for the device's "/" ("" on
  // the device itself): every device path is read below it and reported
  // without it. `roots` are device paths (CaptureRoots.h).
  StateCapture(std::string prefix, std::vector<std::string> roots,
               std::size_t maxEntries = kMaxEntries);

  // Writes the whole manifest to `fd`. False with *error when it stopped
  // before the end; true otherwise, however much of the device was
  // unreadable.
  bool Write(int fd, std::string* error);

 private:
  bool Flush(bool all, std::string* error);
  void Text(const char* key, const std::string& bytes);
  void Kernel();
  void FileSystem(const char* devicePath);
  void Fstab();
  bool Root(const std::string& devicePath, std::string* error);
  bool Tree(const std::string& devicePath, std::string* error);
  void Entry(const std::string& devicePath, const struct stat* status,
             const std::string& problem);

  std::string prefix_;
  std::vector<std::string> roots_;
  std::size_t maxEntries_;
  std::size_t found_ = 0;   // names counted against maxEntries_
  std::size_t listed_ = 0;  // entries written
  int fd_ = -1;
  std::string out_;  // written but not yet flushed
};

}  // namespace state
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_STATE_STATECAPTURE_H_
