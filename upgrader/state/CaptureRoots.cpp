/*
 * Builds the list of device paths to capture from the upgrader's and cleanup's constants, with
 * nested paths reduced to their topmost root. CaptureRoots passes candidates one by one to Add,
 * which uses Covers to compare them with the roots kept so far. Whatever order they arrive in, no
 * root ends up below another.
 */
#include "upgrader/state/CaptureRoots.h"

#include "upgrader/RunnerTexts.h"
#include "upgrader/cleanup/CleanupLists.h"

namespace vemo {
namespace upgrader {
namespace state {

namespace {

// A trailing "/" would make lstat follow a link to a directory.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool Covers(const std::string& root, const std::string& path) {
  // The general test fails here: for "/etc" the character after the root is 'e', not '/'.
  if (root == "/") return true;
  // The '/' check keeps "/tmp/a" under "/tmp" but leaves "/tmpfs" out.
  return path == root ||
         (path.size() > root.size() &&
          path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Whatever is already covered by a root taken earlier is left out, and a
// root that covers earlier ones takes their place.
void Add(std::vector<std::string>& roots, const char* path) {
  const std::string root = WithoutTrailingSlash(path);
  // A path covers itself, so duplicates end here, before anything is moved out of `roots`.
  for (const std::string& earlier : roots) {
    if (Covers(earlier, root)) return;
  }
  std::vector<std::string> kept;
  for (std::string& earlier : roots) {
    if (!Covers(root, earlier)) kept.push_back(std::move(earlier));
  }
  kept.push_back(root);
  roots.swap(kept);
}

}  // namespace

std::vector<std::string> CaptureRoots(const std::string& feeder) {
  std::vector<std::string> roots;
  Add(roots, kUpgradeStartedMarker);
  Add(roots, kRamDisk);
  Add(roots, kWaitMarker);
  Add(roots, kValidatorPath);
  Add(roots, kKernelImagePath);
  Add(roots, kDatabasePath);
  for (const char* tree : cleanup::kStaticTrees) Add(roots, tree);
  for (const char* file : cleanup::kStaticFiles) Add(roots, file);
  Add(roots, cleanup::kModulesFolder);
  for (const cleanup::KernelModules& row : cleanup::kKernelModules) {
    Add(roots, row.tree);
  }
  Add(roots, cleanup::kVarLogFolder);
  Add(roots, cleanup::kHomeLogFolder);
  for (const char* tree : cleanup::kExtraTrees) Add(roots, tree);
  for (const char* file : cleanup::kExtraFiles) Add(roots, file);
  for (const cleanup::Superseded& library : cleanup::kSuperseded) {
    Add(roots, library.successor);
    for (const char* older : library.older) {
      // Null entries are skipped, since a std::string cannot be built from a null pointer.
      if (older != nullptr) Add(roots, older);
    }
  }
  Add(roots, "/etc/fstab");
  // A feeder of "/" would replace all earlier roots.
  if (!feeder.empty() && feeder[0] == '/') Add(roots, feeder.c_str());
  return roots;
}

}  // namespace state
}  // namespace upgrader
}  // namespace vemo
