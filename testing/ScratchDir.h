// A fresh directory under $TMPDIR (or /tmp) for one test, removed with
// everything below it when the object goes away, whichever way the test
// ends. A directory that cannot be made fails the test.
#ifndef VEMO_TESTING_SCRATCHDIR_H_
#define VEMO_TESTING_SCRATCHDIR_H_

#include <string>
#include <vector>

namespace vemo {
namespace test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // `name` (which may hold slashes) below the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Names directly in the directory, sorted, without "." and "..".
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_SCRATCHDIR_H_
