#include "tools/commands/CommandSupport.h"

#include <cstdint>
#include <iostream>

#include "tools/ToolText.h"
#include "tools/ToolVersion.h"
#include "upgradeFile/SignatureTrailer.h"

namespace vemo {
namespace tools {

int Usage(const std::string& command, const std::string& message) {
  PrintUsageError(command, message, std::cerr);
  return kExitUsage;
}

int ReadCommandLine(int argc, char** argv, const std::string& command,
                    const char* help, const std::vector<CommandOption>& options,
                    const OptionHandler& onOption,
                    const OperandHandler& onOperand) {
  std::string error;
  switch (ParseCommandLine(std::vector<std::string>(argv, argv + argc), options,
                           onOption, onOperand, &error)) {
    case CommandLineResult::kHelp:
      std::cout << help;
      return kExitOk;
    case CommandLineResult::kVersion:
      std::cout << VersionLine() << "\n";
      return kExitOk;
    case CommandLineResult::kRefused:
      return Usage(command, error);
    case CommandLineResult::kParsed:
      break;
  }
  return kGoOn;
}

// For commands whose operands are only collected.
OperandHandler CollectInto(std::vector<std::string>* operands) {
  return [operands](const std::string& operand, std::string*) {
    operands->push_back(operand);
    return true;
  };
}

// What --product and --security-version of pack and sign ask for; false,
// with *error, when either is missing or not what a trailer holds.
bool ReadRelease(const std::string& product, const std::string& version,
                 ContainerWriter::Release* release, std::string* error) {
  if (product.empty() || version.empty()) {
    *error = "a signature needs --product TEXT and --security-version N";
    return false;
  }
  if (!upgradeFile::MakeProductId(product, &release->product)) {
    *error = "--product: 1 to 16 printable ASCII characters";
    return false;
  }
  std::uint64_t number = 0;
  if (!ParseNumber(version, 0xFFFFFFFFu, &number, error)) {
    *error = "--security-version " + *error;
    return false;
  }
  release->securityVersion = static_cast<std::uint32_t>(number);
  return true;
}

}  // namespace tools
}  // namespace vemo
