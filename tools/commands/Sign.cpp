// upgrade-tool sign: signs a container in place.

#include <sodium/utils.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/FdIo.h"
#include "base/SysError.h"
#include "tools/ContainerWriter.h"
#include "tools/KeyFiles.h"
#include "tools/Pkcs11Key.h"
#include "tools/ReplaceFile.h"
#include "tools/TerminalProgress.h"
#include "tools/ToolText.h"
#include "tools/commands/CommandSupport.h"
#include "tools/commands/Commands.h"
#include "upgradeFile/Hex.h"
#include "upgradeFile/SignatureTrailer.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace tools {

namespace {

// Signs a container in place with a secret key file, a PKCS#11 token or a signature made
// elsewhere, or writes out the message such a signature must cover. SignMain settles the command
// line, the container and the release before it reads a key, then hands over to one of four
// functions. The three that sign end in SignInPlace, passing it a callback that calls
// ContainerWriter::Sign. The two steps of outside signing both build the message through
// MakeMessage, so the bytes written in one run can be matched in the next.
const char kSignAbout[] =
    "Verifies CONTAINER and signs it in place with the secret key file KEY:\n"
    "its bytes up to the end of its last inner file, then a signature\n"
    "trailer, which replaces any trailer (or other bytes) that followed. The\n"
    "new file is written beside CONTAINER (its owner's alone until complete)\n"
    "and renamed onto it once complete, with CONTAINER's mode, and its owner\n"
    "when run as root. A CONTAINER that is a symbolic link is refused: name\n"
    "the file it points to. A KEY that others may read or write is refused.\n"
    "The trailer binds the container to a product and a security version: a\n"
    "device built for another product, or with a higher floor, refuses it.\n"
    "\n"
    "KEY may instead be a pkcs11: URI (RFC 7512) of an Ed25519 private key\n"
    "in a PKCS#11 token, whose module (--pkcs11-module, or $PKCS11_MODULE)\n"
    "signs with CKM_EDDSA: the key never leaves the token. The URI names the\n"
    "token and the key (token=, object=, id=) and gives the user PIN\n"
    "(?pin-value= or ?pin-source=FILE).\n"
    "\n"
    "With a key that never comes to this machine, signing takes two steps.\n"
    "--message-out FILE verifies CONTAINER, writes to FILE the exact bytes\n"
    "the signature is to cover, and prints the id of the key of --public-key,\n"
    "which that message names. Have FILE signed (plain Ed25519, not\n"
    "prehashed), then --signature with the 64 raw bytes returned and the\n"
    "same key, product and security version checks the signature over\n"
    "CONTAINER's message and signs CONTAINER in place as --key does. A\n"
    "signature that does not verify, CONTAINER changed since its message\n"
    "was written among the reasons, is refused and CONTAINER is left as\n"
    "it was.\n";

const char kSignNotes[] =
    "Exit status: 0 signed, or the message written; 1 CONTAINER does not\n"
    "verify or could not be written; 2 usage error, a refused key or\n"
    "signature, or a CONTAINER that is missing, unreadable or not a regular\n"
    "file.\n";

struct SignRequest {
  // An empty string in this struct means the option was not given; CheckWays and SignMain choose
  // the way of signing by that test alone. An option given an empty value therefore counts as
  // absent.
  std::string keyPath;
  std::string pkcs11Module;
  std::string messageOut;
  std::string signaturePath;
  std::string publicKeyPath;
  std::string product;
  // Kept as typed; ReadRelease turns it, together with the product, into the Release that the
  // signing functions share.
  std::string version;
  bool quiet = false;
};

std::vector<CommandOption> Options(SignRequest* request) {
  return {
      {"key", 0, "KEY",
       "the secret key file (upgrade-tool keygen writes NAME.key), or a "
       "pkcs11: URI of an Ed25519 key in a PKCS#11 token",
       SetText(&request->keyPath)},
      {"pkcs11-module", 0, "PATH",
       "the PKCS#11 module that holds a pkcs11: KEY; without it, "
       "$PKCS11_MODULE",
       SetText(&request->pkcs11Module)},
      {"message-out", 0, "FILE",
       "write the message a signature of the key of --public-key covers to "
       "FILE, and print the key's id, instead of signing",
       SetText(&request->messageOut)},
      {"signature", 0, "FILE",
       "sign with the Ed25519 signature in FILE, 64 raw bytes made over the "
       "message --message-out wrote, once it verifies with --public-key",
       SetText(&request->signaturePath)},
      {"public-key", 0, "KEY",
       "the public key file of the one key that signs (NAME.pub), for "
       "--message-out and --signature",
       SetText(&request->publicKeyPath)},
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
  // Ends with this call while the setters still point into it, so the options returned are for
  // help output and not for parsing.
  SignRequest unused;
  return Described(Options(&unused));
}

// Refuses a command line that asks for none of the ways of signing, or for
// more than one, or a public key where the secret names its own; returns
// kGoOn when it is whole.
int CheckWays(const std::string& command, const SignRequest& request) {
  // Each comparison adds 0 or 1, so --key with --signature gives 2 and is refused below. Past the
  // next two checks exactly one of the three is set, which SignMain relies on when it picks the
  // last way without a test.
  const int ways = !request.keyPath.empty() + !request.messageOut.empty() +
                   !request.signaturePath.empty();
  if (ways == 0) {
    return Usage(command,
                 "no secret key (--key KEY), --message-out FILE or "
                 "--signature FILE");
  }
  if (ways > 1) {
    return Usage(command,
                 "--key, --message-out and --signature are each a way of "
                 "signing: give one");
  }
  // A module has a use only with a token key, so one given beside a key file is refused instead of
  // being ignored.
  if (!request.pkcs11Module.empty() && !IsPkcs11Uri(request.keyPath)) {
    return Usage(command, "--pkcs11-module is for a --key pkcs11:URI");
  }
  if (!request.keyPath.empty() && !request.publicKeyPath.empty()) {
    return Usage(command, "--public-key is for --message-out and --signature");
  }
  // No --key at this point means --message-out or --signature, and both need the public key: its
  // id is part of the message, and the signature is checked against it.
  if (request.keyPath.empty() && request.publicKeyPath.empty()) {
    return Usage(command,
                 "the message names the key that signs it: give its "
                 "--public-key KEY.pub");
  }
  return kGoOn;
}

bool ReadOnePublicKey(const std::string& path, upgradeFile::PublicKey* key,
                      std::string* error) {
  std::vector<upgradeFile::PublicKey> keys;
  if (!ReadPublicKeyFile(path, &keys, error)) return false;
  // A public key file may hold several keys, but a message carries the id of one. An empty list
  // and a list of two are refused alike, with the count in the message, and *key is left
  // untouched.
  if (keys.size() != 1) {
    *error = path + " holds " + std::to_string(keys.size()) +
             " keys; give a file of the one key that signs";
    return false;
  }
  *key = keys[0];
  return true;
}

// Compares device and inode, so two spellings of a path, a hard link and a symbolic link to the
// same file are all found equal. When either path cannot be examined the answer is false, the
// usual case for an output that does not exist yet.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The id in the hexadecimal form shown to users, both on the "Key:" line and in the refusal of a
// signature, so the two can be compared by eye.
std::string KeyIdText(const upgradeFile::PublicKey& key) {
  const upgradeFile::KeyId id = upgradeFile::KeyIdOf(key);
  return upgradeFile::Hex(id.data(), id.size());
}

// Every way of signing ends in the same write: `sign` signs the container
// in place through the writer it is given, with the progress line drawn
// and nothing left behind by a signal. The exit status.
int SignInPlace(const std::string& command, const SignRequest& request,
                const std::function<bool(ContainerWriter*)>& sign) {
  // An interrupted write leaves nothing behind.
  RemoveTemporaryFileOnSignals();
  // Lives here rather than in the callers because the callback reports success or failure alone;
  // the reason is read from this writer's ErrorMessage after the callback returns.
  ContainerWriter writer;
  TerminalProgress progress(command, request.quiet);
  DrawProgressOf(&writer, &progress);
  const bool signedInPlace = sign(&writer);
  // Ends the progress line before an error is printed, on success and failure alike.
  progress.End();
  if (!signedInPlace) {
    std::cerr << "upgrade-tool " << command << ": " << writer.ErrorMessage()
              << "\n";
    return kExitInvalid;
  }
  return kExitOk;
}

// The message a signature by `publicKey` covers, from the container as it
// is now, checked as sign checks it. kGoOn, or the exit status.
int MakeMessage(const std::string& command, const SignRequest& request,
                const std::string& container,
                const upgradeFile::PublicKey& publicKey,
                const ContainerWriter::Release& release,
                ContainerWriter::Message* message) {
  // A writer of its own, used to check the container and compute the message. SignWithSignature
  // later signs through a second writer, made in SignInPlace, which goes over the container again.
  ContainerWriter writer;
  TerminalProgress progress(command, request.quiet);
  DrawProgressOf(&writer, &progress);
  // The message depends on the container, the key id, the product and the security version. A
  // difference in one of them between the two steps gives other bytes, and the signature then does
  // not verify.
  const bool made = writer.SignedMessage(
      container, upgradeFile::KeyIdOf(publicKey), release, message);
  progress.End();
  if (!made) {
    std::cerr << "upgrade-tool " << command << ": " << writer.ErrorMessage()
              << "\n";
    return kExitInvalid;
  }
  return kGoOn;
}

int SignWithKeyFile(const std::string& command, const SignRequest& request,
                    const std::string& container,
                    const ContainerWriter::Release& release) {
  upgradeFile::SecretKey key;
  std::string error;
  // A key that cannot be read or is refused exits with kExitUsage before SignInPlace starts, so
  // the container has not been touched.
  if (!ReadSecretKeyFile(request.keyPath, &key, &error)) {
    std::cerr << "upgrade-tool " << command << ": " << error << "\n";
    return kExitUsage;
  }
  // The status is held back so that the key can be wiped after signing, whatever the outcome. The
  // lambda refers to `key`, which is why the wipe cannot come earlier.
  const int status =
      SignInPlace(command, request, [&](ContainerWriter* writer) {
        return writer->Sign(container, key, release);
      });
  sodium_memzero(key.data(), key.size());
  return status;
}

int SignWithToken(const std::string& command, const SignRequest& request,
                  const std::string& container,
                  const ContainerWriter::Release& release) {
  std::string module = request.pkcs11Module;
  const char* fromEnvironment = std::getenv("PKCS11_MODULE");
  // The option wins over the environment: PKCS11_MODULE is looked at only when --pkcs11-module is
  // absent.
  if (module.empty() && fromEnvironment != nullptr) module = fromEnvironment;
  if (module.empty()) {
    return Usage(command,
                 "a pkcs11: key needs its module: --pkcs11-module PATH or "
                 "PKCS11_MODULE");
  }
  Pkcs11Key key;
  std::string error;
  // The token is opened before SignInPlace, so a wrong PIN or a missing key is reported as refused
  // input, with kExitUsage, and no write has begun.
  if (!key.Open(module, request.keyPath, &error)) {
    std::cerr << "upgrade-tool " << command << ": " << error << "\n";
    return kExitUsage;
  }
  // Takes the place of a secret key: the writer gets the key's id and a function that has a
  // message signed. The function refers to the local `key`, whose session must stay open until
  // SignInPlace returns.
  ContainerWriter::Signer signer;
  signer.keyId = upgradeFile::KeyIdOf(key.PublicKey());
  signer.sign = [&key](const ContainerWriter::Message& message,
                       upgradeFile::Signature* signature, std::string* why) {
    return key.Sign(message.data(), message.size(), signature, why);
  };
  return SignInPlace(command, request, [&](ContainerWriter* writer) {
    return writer->Sign(container, signer, release);
  });
}

int WriteMessage(const std::string& command, const SignRequest& request,
                 const std::string& container,
                 const upgradeFile::PublicKey& publicKey,
                 const ContainerWriter::Release& release) {
  const std::string& out = request.messageOut;
  std::string error;
  // Checked before the container is read through, so that a bad output path is reported at once
  // and not after the whole message has been computed.
  if (!CheckOutputFolder(out, &error) || !CanReplace(out, &error)) {
    std::cerr << "upgrade-tool " << command << ": " << error << "\n";
    return kExitUsage;
  }
  // Without this check, replacing FILE would put the message where the container was. It also
  // catches a link to the container or another spelling of its path.
  if (SameFile(out, container)) {
    return Usage(command, "--message-out names CONTAINER itself");
  }
  RemoveTemporaryFileOnSignals();
  ContainerWriter::Message message;
  const int made =
      MakeMessage(command, request, container, publicKey, release, &message);
  if (made != kGoOn) return made;
  // umask can be read only by setting it, hence the second call that puts it back. The mode below
  // then matches that of an ordinarily created file: a mask of 022 gives 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // ReplaceFile calls this with the descriptor to fill. Returning false with *why set makes the
  // replacement fail with that reason.
  const FillFile fill = [&message](int fd, const std::string& label,
                                   std::string* why) {
    if (base::WriteAll(fd, message.data(), message.size())) return true;
    *why = base::SysError("Couldn't write " + label);
    return false;
  };
  if (!ReplaceFile(out, 0666 & ~mask, nullptr, fill, &error)) {
    std::cerr << "upgrade-tool " << command << ": " << error << "\n";
    return kExitInvalid;
  }
  // Printed after the file is in place, so a key id on standard output means the message was
  // written.
  std::cout << "Key: " << KeyIdText(publicKey) << "\n";
  return kExitOk;
}

int SignWithSignature(const std::string& command, const SignRequest& request,
                      const std::string& container,
                      const upgradeFile::PublicKey& publicKey,
                      const ContainerWriter::Release& release) {
  upgradeFile::Signature signature;
  std::string error;
  // Read before the message is computed, so a file of the wrong length is refused without going
  // through the container.
  if (!ReadSignatureFile(request.signaturePath, &signature, &error)) {
    std::cerr << "upgrade-tool " << command << ": " << error << "\n";
    return kExitUsage;
  }
  // A signature that does not fit is refused input, told before anything
  // is written; the check inside Sign is over the bytes actually written.
  ContainerWriter::Message message;
  const int made =
      MakeMessage(command, request, container, publicKey, release, &message);
  if (made != kGoOn) return made;
  // The tool can tell that the signature does not fit, but not which of the possible causes
  // applies, so the message lists them along with the key, product and version it checked against.
  if (!upgradeFile::VerifyMessage(publicKey, message.data(), message.size(),
                                  signature)) {
    std::cerr << "upgrade-tool " << command << ": the signature in "
              << request.signaturePath << " does not verify with key "
              << KeyIdText(publicKey) << " over the message of " << container
              << " for product " << QuoteBytes(request.product)
              << " and security version " << release.securityVersion
              << ": it was made by another key, for another product or "
                 "security version, or "
              << container << " changed since its message was written\n";
    return kExitUsage;
  }
  ContainerWriter::Signer signer;
  signer.keyId = upgradeFile::KeyIdOf(publicKey);
  // There is no key to sign with here, so this hands back the signature from the file, once it is
  // found to verify over the message passed in. A container altered since MakeMessage ran yields
  // another message and ends as "changed while it was being signed".
  signer.sign = [&](const ContainerWriter::Message& written,
                    upgradeFile::Signature* out, std::string* why) {
    if (!upgradeFile::VerifyMessage(publicKey, written.data(), written.size(),
                                    signature)) {
      *why = container + " changed while it was being signed";
      return false;
    }
    *out = signature;
    return true;
  };
  return SignInPlace(command, request, [&](ContainerWriter* writer) {
    return writer->Sign(container, signer, release);
  });
}

}  // namespace

int SignMain(int argc, char** argv) {
  const std::string kCommand = "sign";
  SignRequest request;
  std::vector<std::string> operands;
  const int status = ReadCommandLine(argc, argv, kSignCommand,
                                     Options(&request), CollectInto(&operands));
  if (status != kGoOn) return status;
  // Comes before the operand count and before files are opened, so that a wrong mix of options is
  // reported as such.
  const int complete = CheckWays(kCommand, request);
  if (complete != kGoOn) return complete;
  if (operands.size() != 1) return Usage(kCommand, "expects one CONTAINER");
  const std::string& container = operands[0];
  ContainerWriter::Release release;
  std::string error;
  // A container that is missing or not a regular file is refused here with kExitUsage; one that is
  // present but does not verify is found later by the writer and exits with kExitInvalid.
  if (!CheckInputFile(container, &error)) {
    std::cerr << "upgrade-tool sign: " << error << "\n";
    return kExitUsage;
  }
  if (!ReadRelease(request.product, request.version, &release, &error)) {
    return Usage(kCommand, error);
  }
  // Must come before the test for a non-empty keyPath, which a pkcs11: URI would pass too and then
  // be opened as a key file.
  if (IsPkcs11Uri(request.keyPath)) {
    return SignWithToken(kCommand, request, container, release);
  }
  if (!request.keyPath.empty()) {
    return SignWithKeyFile(kCommand, request, container, release);
  }
  upgradeFile::PublicKey publicKey;
  // Reached without --key, so CheckWays has already made sure that a public key path was given.
  if (!ReadOnePublicKey(request.publicKeyPath, &publicKey, &error)) {
    std::cerr << "upgrade-tool sign: " << error << "\n";
    return kExitUsage;
  }
  if (!request.messageOut.empty()) {
    return WriteMessage(kCommand, request, container, publicKey, release);
  }
  // No test is needed: with --key and --message-out ruled out, CheckWays leaves --signature as the
  // one way set.
  return SignWithSignature(kCommand, request, container, publicKey, release);
}
// SignMain refers to this above its definition, through the declaration in an included header. The
// usage text spans several lines because the ways of signing exclude one another.
const CommandSpec kSignCommand = {
    "sign",
    "sign a container in place",
    "[-q] (--key KEY | --message-out FILE --public-key KEY |\n"
    "--signature FILE --public-key KEY) --product TEXT\n"
    "--security-version N CONTAINER",
    kSignAbout,
    kSignNotes,
    DescribedOptions,
    SignMain,
};

}  // namespace tools
}  // namespace vemo
