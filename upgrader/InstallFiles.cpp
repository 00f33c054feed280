#include "upgrader/InstallFiles.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/SysError.h"

namespace vemo {
namespace upgrader {

// Removes the first `written` destinations: those this run wrote itself. A
// half-written database or a leftover kernel image would keep "/" short of
// space for every later run, whose cleanup keeps "/tmp/kernel_image". What
// the run did not write (a planted file it refused, say) is not its to
// remove.
void InstallFiles::RemoveFirst(std::size_t written) const {
  for (std::size_t i = 0; i < written && i < kCount; ++i) {
    unlink(destinations[i].path);
  }
}

bool InstallFiles::Extract(upgradeFile::UpgradeFile* reader) const {
  std::size_t written = 0;
  for (const Destination& destination : destinations) {
    const bool extracted =
        reader->ExtractFile(destination.index, destination.path);
    if (extracted || reader->DestinationWritten()) ++written;
    if (!extracted) {
      RemoveFirst(written);
      return false;
    }
  }
  return true;
}

// The same bytes feed MD5, the sink and the three files, read once through
// one descriptor: a container changed during the run cannot be installed,
// whatever MD5 allows.
//
// The bytes go to temporary names, and only verified bytes ever lie under
// the final ones: a run killed in a way it cannot catch (SIGKILL, the
// out-of-memory killer, a power cut) before its signature check would
// otherwise leave an unverified validator, root's and executable, where
// the device looks for the installed one.
bool InstallFiles::ParseWriting(upgradeFile::UpgradeFile* reader,
                                upgradeFile::ByteSink* sink) const {
  reader->SetByteSink(sink);
  for (const Destination& destination : destinations) {
    reader->ExtractWhileParsing(destination.index,
                                TemporaryName(destination.path));
  }
  return reader->ParseFile();
}

std::string InstallFiles::TemporaryName(const char* path) {
  return std::string(path) + ".unverified";
}

// unlink never follows a link, so whatever another user put under a
// temporary name goes without touching what it points to.
void InstallFiles::RemoveTemporaries() const {
  for (const Destination& destination : destinations) {
    unlink(TemporaryName(destination.path).c_str());
  }
}

// rename replaces whatever holds the final name (a link another user put
// there included) without following it.
bool InstallFiles::Commit(std::string* error) const {
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string from = TemporaryName(destinations[i].path);
    if (rename(from.c_str(), destinations[i].path) != 0) {
      *error = base::SysError("Couldn't rename " + from + " to " +
                              destinations[i].path);
      RemoveFirst(i);
      RemoveTemporaries();
      return false;
    }
  }
  return true;
}

// The reader opened each of them itself, refusing anything planted, so all
// of them are the run's own.
void InstallFiles::RemoveWritten(const upgradeFile::UpgradeFile& reader) {
  for (const std::string& path : reader.WrittenDestinations()) {
    unlink(path.c_str());
  }
}

}  // namespace upgrader
}  // namespace vemo
