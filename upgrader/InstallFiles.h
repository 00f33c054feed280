// The three inner files a run installs, 2, 3 and 4 in this order, and where
// it writes them. The runner extracts them only through this class, and the
// instruction counts of the bench go through it too.
//
// Extract is the run of a build without keys: after a successful ParseFile
// it writes the three in order and stops at the first failure, then
// removes what it wrote itself and returns false, with the reader's
// ErrorMessage() saying why. A destination the reader refused is left
// untouched.
//
// ParseWriting is the run of a build with keys: one ParseFile that feeds
// `sink` and writes the three on the way, each to its temporary name (its
// path and ".unverified"). It returns ParseFile's result; what the parse
// wrote stays, named by the reader's WrittenDestinations(), for the caller
// to remove (RemoveWritten) when it does not go on, or to Commit once the
// signature holds.
#ifndef VEMO_UPGRADER_INSTALLFILES_H_
#define VEMO_UPGRADER_INSTALLFILES_H_

#include <cstddef>
#include <string>

#include "upgradeFile/ByteSink.h"
#include "upgradeFile/UpgradeFile.h"

namespace vemo {
namespace upgrader {

class InstallFiles {
 public:
  // Where inner files 2, 3 and 4 go; the texts must outlive this.
  constexpr InstallFiles(const char* validator, const char* kernelImage,
                         const char* database)
      : destinations{{2, validator}, {3, kernelImage}, {4, database}} {}

  bool Extract(upgradeFile::UpgradeFile* reader) const;
  bool ParseWriting(upgradeFile::UpgradeFile* reader,
                    upgradeFile::ByteSink* sink) const;
  static void RemoveWritten(const upgradeFile::UpgradeFile& reader);

  // The name ParseWriting writes `path` to until the signature holds.
  static std::string TemporaryName(const char* path);

  // Removes the three temporary names, whatever holds them: what a run
  // killed before its signature check left.
  void RemoveTemporaries() const;

  // Renames the three temporaries to their paths, in order. False, with
  // *error set, when a rename fails; the temporaries and what was renamed
  // are then removed.
  bool Commit(std::string* error) const;

 private:
  struct Destination {
    unsigned int index;
    const char* path;
  };
  static constexpr std::size_t kCount = 3;

  void RemoveFirst(std::size_t written) const;

  Destination destinations[kCount];
};

}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_INSTALLFILES_H_
