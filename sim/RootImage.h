// The root file system a firmware build produced, as a tar archive (plain,
// gzip, xz, zstd or bzip2), read with libarchive and laid out as the
// simulated device's "/". The archive is hostile input: libarchive only
// reads it, and every object is made below the tree's own directory
// descriptors, never through a path string or a link the archive made.
#ifndef VEMO_SIM_ROOTIMAGE_H_
#define VEMO_SIM_ROOTIMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vemo {
namespace sim {

// What an image may take of the device's "/": the bytes its files need on
// a tmpfs (each file in whole pages) and its number of entries.
struct RootImageLimits {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;

  // The limits of a root of `rootSize` bytes: all of it, and one entry for
  // every KiB of it, so that a flood of empty entries is refused too.
  static RootImageLimits ForRoot(std::uint64_t rootSize);
};

// What reading an image found, or made.
struct RootImageSummary {
  std::uint64_t bytes = 0;  // in whole pages, as the limit counts
  std::uint64_t entries = 0;
  // Objects the image holds but the device is not given, one text each
  // ("character device /dev/console"): device nodes, FIFOs and sockets.
  std::vector<std::string> notCreated;
  // Entries whose owner lies outside the device's ids and are device
  // root's instead.
  std::uint64_t ownersRemapped = 0;
};

// Reads every entry of the archive at `fd` (from its start) without
// making anything, checking what can be checked without a tree: False
// with *error naming the first entry refused (a path with "..", an
// absolute one, a hard link whose target has them, a type no file system
// has) or the limit exceeded; *summary is written either way. What needs
// the tree (a link the image made, on the way to an entry or a hard
// link's target; a folder replaced) only ExtractRootImage refuses.
bool SurveyRootImage(int fd, const std::string& name,
                     const RootImageLimits& limits, RootImageSummary* summary,
                     std::string* error);

// Makes the archive at `fd` (read from its start) below the directory
// `rootFd`: directories, regular files (holes kept), symbolic links (their
// targets as written: they resolve inside the device) and hard links, with
// their modes (07777) and owners; an owner of `mappedIds` or above becomes
// 0. An entry that would pass through a link or a non-directory, in the
// archive's own order of creation, is refused, as are the refusals of
// SurveyRootImage. False with *error at the first refusal or failed call;
// what was made so far stays.
bool ExtractRootImage(int fd, const std::string& name, int rootFd,
                      const RootImageLimits& limits, std::uint32_t mappedIds,
                      RootImageSummary* summary, std::string* error);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_ROOTIMAGE_H_
