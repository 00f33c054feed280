// Where the reader's progress lines go ("Bytes to read 2" and the like): a
// function given one formatted line, with its end of line. The lines are for
// whoever watches the run; no result depends on them, so a sink reports no
// failure.
#ifndef VEMO_UPGRADEFILE_PROGRESSSINK_H_
#define VEMO_UPGRADEFILE_PROGRESSSINK_H_

namespace vemo {
namespace upgradeFile {

using ProgressSink = void (*)(const char* line);

// The device's: each line on standard output, flushed at once.
void ProgressToStandardOutput(const char* line);

// Drops every line.
void NoProgress(const char* line);

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_UPGRADEFILE_PROGRESSSINK_H_
