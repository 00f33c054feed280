/*
 * Builds planted objects from a few arguments and works out two settings that a scenario may leave
 * implicit. The helpers touch no file system: each fills a default-constructed value, and whatever
 * it takes no argument for, such as owner or modification time, keeps its default for the caller
 * to change.
 */
#include "sim/Scenario.h"

namespace vemo {
namespace sim {

PlantedFile File(const std::string& path, const std::string& contents,
                 unsigned int mode) {
  PlantedFile file;
  file.path = path;
  file.contents = contents;
  file.mode = mode;
  return file;
}

// contents stays empty, which is what lets size take effect.
PlantedFile SizedFile(const std::string& path, std::uint64_t size,
                      unsigned int mode) {
  PlantedFile file;
  file.path = path;
  file.size = size;
  file.mode = mode;
  return file;
}

PlantedFile Directory(const std::string& path, unsigned int mode) {
  PlantedFile file;
  file.path = path;
  file.kind = PlantedFile::Kind::kDirectory;
  file.mode = mode;
  return file;
}

PlantedFile Symlink(const std::string& path, const std::string& target) {
  PlantedFile file;
  file.path = path;
  file.kind = PlantedFile::Kind::kSymlink;
  file.target = target;
  return file;
}

PlantedFile HardLink(const std::string& path, const std::string& existing) {
  PlantedFile file;
  file.path = path;
  file.kind = PlantedFile::Kind::kHardLink;
  file.target = existing;
  return file;
}

PlantedFile Fifo(const std::string& path, unsigned int mode) {
  PlantedFile file;
  file.path = path;
  file.kind = PlantedFile::Kind::kFifo;
  file.mode = mode;
  return file;
}

// Takes the text from after the prefix to the next space or newline, or to the end if neither
// follows. An empty piece, as when a second space follows the prefix, counts as no release.
std::string Scenario::KernelRelease() const {
  const std::string prefix = "Linux version ";
  const std::string::size_type at = kernelVersion.find(prefix);
  if (at != std::string::npos) {
    const std::string::size_type begin = at + prefix.size();
    const std::string::size_type end =
        kernelVersion.find_first_of(" \n", begin);
    std::string release = kernelVersion.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!release.empty()) return release;
  }
  return "2.6.35.3";
}

std::string Scenario::FeederPath() const {
  if (!feederPath.empty()) return feederPath;
  // The length tests come first, so a command line without arguments is never indexed. A relative
  // argv[1] such as "opt/feeder" yields no path.
  if (argv.size() >= 2 && !argv[1].empty() && argv[1][0] == '/') {
    return argv[1];
  }
  return std::string();
}

}  // namespace sim
}  // namespace vemo
