// Finders and removers of the oldest archive of the device's three log
// families, and the running kernel's version match. Stateless: every call
// probes its family's numbered names afresh, one status query per name, and
// never lists a directory. A name counts as present when it is a regular
// file (a link to one included).
//
//   syslog archives    "/var/log/syslog.%d.gz"       50 down to 1, oldest =
//                                                     highest present index
//   messages archives  "/var/log/messages.%d.gz"     50 down to 1, likewise
//   home logs          "/home/logs/log-%05d.txt.gz"  0 up to 999, oldest =
//                                                     lowest present index
#ifndef VEMO_UPGRADER_CLEANUP_OLDFILEFINDERS_H_
#define VEMO_UPGRADER_CLEANUP_OLDFILEFINDERS_H_

#include <cstdint>
#include <string>

namespace vemo {
namespace upgrader {
namespace cleanup {
namespace utils {

// Finders: true when the family has an archive; `time` is then the
// modification time of its oldest one (0 when that vanished meanwhile).
// False, with `time` untouched, when the family has none.
bool FindEarliestVarLogSyslogTime(std::int64_t& time);
bool FindEarliestVarLogMessageTime(std::int64_t& time);
bool FindEarliestHomeLogTime(std::int64_t& time);

// The same searches, answering with the path of the oldest archive instead;
// `path` untouched when the family has none.
bool FindEarliestVarLogSyslogPath(std::string& path);
bool FindEarliestVarLogMessagePath(std::string& path);
bool FindEarliestHomeLogPath(std::string& path);

// Removers: search again, unlink the oldest archive found and return true,
// whether or not the unlink succeeds. False, deleting nothing, when the
// family has no archive.
bool UnlinkEarliestVarLogSyslogTime();
bool UnlinkEarliestVarLogMessage();
bool UnlinkEarliestHomeLogFile();

// The number of archives of all three families present now.
int CountLogArchives();

// Reads "/proc/version" once (at most 128 bytes). True when something was
// read; `matches` is then whether `version` occurs in those bytes. False,
// with `matches` untouched and a line on stdout, when nothing could be read.
bool MatchesKernelVersion(const std::string& version, bool& matches);

}  // namespace utils
}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo

#endif  // VEMO_UPGRADER_CLEANUP_OLDFILEFINDERS_H_
