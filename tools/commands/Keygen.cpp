// upgrade-tool keygen: makes a signing key pair.

#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/KeyFiles.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"

namespace vemo {
namespace tools {

namespace {

// Creates one signing key pair under a name taken from the command line. KeygenMain has
// ReadCommandLine fill that name through the setter that Options binds to it, refuses a missing
// folder or an existing key file, and leaves the writing to WriteKeyPair. These checks come first,
// so a refused command line ends before WriteKeyPair runs. kKeygenCommand ties the help texts, the
// option list and KeygenMain together for the tool.
const char kKeygenAbout[] =
    "Makes a new signing key pair: NAME.key, the secret key (mode 0600), and\n"
    "NAME.pub, the public key, one line naming its key id, ready to be\n"
    "given to a device build as VEMO_TRUSTED_KEYS (or joined with other\n"
    "public key files into one). Neither file is ever replaced: when either\n"
    "exists, nothing is written.\n";

const char kKeygenNotes[] =
    "Exit status: 0 written; 1 when writing failed; 2 usage error, a file\n"
    "that exists or a folder that does not.\n";

std::vector<CommandOption> Options(std::string* name) {
  return {{"output", 'o', "NAME", "the key files' path without .key and .pub",
           SetText(name)}};
}

std::vector<CommandOption> DescribedOptions() {
  // The setter from Options points at this local, which ends with the call, so the result serves
  // to describe the option, not to parse with it.
  std::string unused;
  return Described(Options(&unused));
}

}  // namespace

int KeygenMain(int argc, char** argv) {
  const std::string kCommand = "keygen";
  std::string name;
  std::vector<std::string> operands;
  const int status = ReadCommandLine(argc, argv, kKeygenCommand, Options(&name),
                                     CollectInto(&operands));
  if (status != kGoOn) return status;
  if (name.empty() || !operands.empty()) {
    return Usage(kCommand, "expects -o NAME and nothing else");
  }
  std::string error;
  if (!CheckOutputFolder(name, &error)) {
    std::cerr << "upgrade-tool keygen: " << error << "\n";
    return kExitUsage;
  }
  struct stat st;
  for (const char* suffix : {".key", ".pub"}) {
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone. For the name k the loop looks at k.key, then k.pub, and one hit refuses the whole
    // pair.
    if (::lstat((name + suffix).c_str(), &st) == 0) {
      std::cerr << "upgrade-tool keygen: " << name << suffix
                << " exists; key files are never replaced\n";
      return kExitUsage;
    }
  }
  if (!WriteKeyPair(name, &error)) {
    std::cerr << "upgrade-tool keygen: " << error << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}
const CommandSpec kKeygenCommand = {
    "keygen",     "make a signing key pair", "-o NAME",  kKeygenAbout,
    kKeygenNotes, DescribedOptions,          KeygenMain,
};

}  // namespace tools
}  // namespace vemo
