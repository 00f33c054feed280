#include "upgrader/InstallFiles.h"

#include <unistd.h>

#include <string>
#include <vector>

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
bool InstallFiles::ParseWriting(upgradeFile::UpgradeFile* reader,
                                upgradeFile::ByteSink* sink) const {
  reader->SetByteSink(sink);
  for (const Destination& destination : destinations) {
    reader->ExtractWhileParsing(destination.index, destination.path);
  }
  return reader->ParseFile();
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
