// upgrade-tool sign: signs a container in place.

#include <sodium/utils.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/ContainerWriter.h"
#include "tools/KeyFiles.h"
#include "tools/ReplaceFile.h"
#include "tools/TerminalProgress.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"

namespace vemo {
namespace tools {

namespace {

const char kSignAbout[] =
    "Verifies CONTAINER and signs it in place with the secret key file KEY:\n"
    "its bytes up to the end of its last inner file, then a signature\n"
    "trailer, which replaces any trailer (or other bytes) that followed. The\n"
    "new file is written beside CONTAINER (its owner's alone until complete)\n"
    "and renamed onto it once complete, with CONTAINER's mode, and its owner\n"
    "when run as root. A CONTAINER that is a symbolic link is refused: name\n"
    "the file it points to. A KEY that others may read or write is refused.\n"
    "The trailer binds the container to a product and a security version: a\n"
    "device built for another product, or with a higher floor, refuses it.\n";

const char kSignNotes[] =
    "Exit status: 0 signed; 1 CONTAINER does not verify or could not be\n"
    "written; 2 usage error, a refused key, or a CONTAINER that is missing,\n"
    "unreadable or not a regular file.\n";

struct SignRequest {
  std::string keyPath;
  std::string product;
  std::string version;
  bool quiet = false;
};

std::vector<CommandOption> Options(SignRequest* request) {
  return {
      {"key", 0, "KEY",
       "the secret key file (upgrade-tool keygen writes NAME.key)",
       SetText(&request->keyPath)},
      {"product", 0, "TEXT", "the product, 1 to 16 printable ASCII characters",
       SetText(&request->product)},
      {"security-version", 0, "N",
       "0 to 4294967295; raise it with every release that fixes a flaw an "
       "older one must not bring back",
       SetText(&request->version)},
      QuietOption(&request->quiet),
  };
}

std::vector<CommandOption> DescribedOptions() {
  SignRequest unused;
  return Described(Options(&unused));
}

}  // namespace

int SignMain(int argc, char** argv) {
  const std::string kCommand = "sign";
  SignRequest request;
  std::vector<std::string> operands;
  const int status = ReadCommandLine(argc, argv, kSignCommand,
                                     Options(&request), CollectInto(&operands));
  const std::string& keyPath = request.keyPath;
  const std::string& product = request.product;
  const std::string& version = request.version;
  const bool quiet = request.quiet;
  if (status != kGoOn) return status;
  if (keyPath.empty()) return Usage(kCommand, "no secret key (--key KEY)");
  if (operands.size() != 1) return Usage(kCommand, "expects one CONTAINER");
  ContainerWriter::Release release;
  std::string error;
  if (!CheckInputFile(operands[0], &error)) {
    std::cerr << "upgrade-tool sign: " << error << "\n";
    return kExitUsage;
  }
  if (!ReadRelease(product, version, &release, &error)) {
    return Usage(kCommand, error);
  }
  upgradeFile::SecretKey key;
  if (!ReadSecretKeyFile(keyPath, &key, &error)) {
    std::cerr << "upgrade-tool sign: " << error << "\n";
    return kExitUsage;
  }
  // An interrupted write leaves nothing behind.
  RemoveTemporaryFileOnSignals();
  ContainerWriter writer;
  TerminalProgress progress(kCommand, quiet);
  DrawProgressOf(&writer, &progress);
  const bool signedInPlace = writer.Sign(operands[0], key, release);
  sodium_memzero(key.data(), key.size());
  progress.End();
  if (!signedInPlace) {
    std::cerr << "upgrade-tool sign: " << writer.ErrorMessage() << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}
const CommandSpec kSignCommand = {
    "sign",
    "sign a container in place",
    "[-q] --key KEY --product TEXT\n--security-version N CONTAINER",
    kSignAbout,
    kSignNotes,
    DescribedOptions,
    SignMain,
};

}  // namespace tools
}  // namespace vemo
