// What is made from the table of commands at build time: the bash
// completion and the man page's COMMANDS and OPTIONS sections.
#ifndef VEMO_TOOLS_COMMANDDOCS_H_
#define VEMO_TOOLS_COMMANDDOCS_H_

#include <string>
#include <vector>

#include "tools/CommandLine.h"

namespace vemo {
namespace tools {

// A bash completion script for `commands`: each command, its options, and
// file names where an option's value or an operand is a path.
std::string BashCompletion(const std::vector<const CommandSpec*>& commands);

// The scdoc text of the sections COMMANDS and OPTIONS: each command's
// synopsis and summary, then each command's options with their help.
std::string ManSections(const std::vector<const CommandSpec*>& commands);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_COMMANDDOCS_H_
