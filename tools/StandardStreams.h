// "-" as a file operand: standard input for a container a command reads,
// standard output for a file it writes. The commands read a container by
// name, more than once (extract reads its inner file again after the
// check), and write a file by name (a temporary file renamed over it), so
// each stream is met by a file of its own in $TMPDIR (else /tmp).
#ifndef VEMO_TOOLS_STANDARDSTREAMS_H_
#define VEMO_TOOLS_STANDARDSTREAMS_H_

#include <string>

#include "base/ScopedFd.h"

namespace vemo {
namespace tools {

// The name a command's help gives "-", and its texts show for it.
inline constexpr char kStandardStreamName[] = "-";

// Standard input as a container that can be opened by name.
class StandardInput {
 public:
  // A regular file on standard input is read through its /proc name;
  // anything else (a pipe, a socket) is first copied whole into an unnamed
  // file, which lives as long as this object. False with *error when that
  // copy fails.
  bool Take(std::string* error);
  // The name to open; valid after a successful Take.
  const std::string& path() const { return path_; }

 private:
  base::ScopedFd spool_;
  std::string path_;
};

// A file a command writes by name, for standard output: it lives in a
// folder of its own, 0700, until Deliver copies it out; the destructor
// removes whatever is left.
class StandardOutput {
 public:
  StandardOutput() = default;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  ~StandardOutput();

  // Makes the folder. False with *error when it cannot.
  bool Make(std::string* error);
  // Where the command writes the file; valid after a successful Make.
  const std::string& path() const { return path_; }
  // Copies the file written at path() to standard output, whole, then
  // removes it. False with *error when the file cannot be read or standard
  // output not written (a closed pipe).
  bool Deliver(std::string* error);

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_STANDARDSTREAMS_H_
