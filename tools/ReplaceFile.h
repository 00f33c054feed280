// Writing an output file as a whole: the tools' one way of doing it, for a
// container (pack, sign) and a report (rehearse --junit) alike.
#ifndef VEMO_TOOLS_REPLACEFILE_H_
#define VEMO_TOOLS_REPLACEFILE_H_

#include <sys/stat.h>

#include <functional>
#include <string>

namespace vemo {
namespace tools {

// What writes the new file's bytes to `fd`; `label` names the file in an
// error text. False with *error when it cannot.
using FillFile =
    std::function<bool(int fd, const std::string& label, std::string* error)>;

// Writes `out` anew: `fill` writes into a temporary file beside it, mode
// 0600, which then gets `mode` (and, with `owner` set, the owner of *owner),
// is synced and renamed over `out`. So `out` only ever appears complete,
// and whatever fails or interrupts the write leaves it as it was. A link at
// `out` is replaced, never followed; anything else that is not a regular
// file (a FIFO, a directory, a device) is refused before anything is
// written. False with *error when it cannot; the temporary file is gone.
bool ReplaceFile(const std::string& out, mode_t mode, const struct stat* owner,
                 const FillFile& fill, std::string* error);

// Whether ReplaceFile may write `out`: false, with *error, when something
// other than a regular file or a link is there. For a caller that would
// otherwise find out only after long work.
bool CanReplace(const std::string& out, std::string* error);

// Makes every signal that would end the program (SIGINT, SIGTERM, SIGHUP
// and the others of base::TerminatingSignals) remove the temporary file of
// a ReplaceFile in progress first, so an interrupted write leaves nothing
// behind. For programs that write one file at a time.
void RemoveTemporaryFileOnSignals();

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_REPLACEFILE_H_
