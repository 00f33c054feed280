/*
 * Builds one table of pointers to the command specs on the first call and returns that same table
 * afterwards.
 */
#include "tools/commands/Commands.h"

namespace vemo {
namespace tools {

const std::vector<const CommandSpec*>& AllCommands() {
  static const std::vector<const CommandSpec*> kAll = {
      &kPackCommand,        &kInspectCommand, &kKeygenCommand,   &kSignCommand,
      &kTrustedKeysCommand, &kExtractCommand, &kRehearseCommand,
  };
  return kAll;
}

}  // namespace tools
}  // namespace vemo
