// An Ed25519 signing key held by a PKCS#11 module, named by a PKCS#11 URI
// (RFC 7512). The module signs (CKM_EDDSA); the secret never leaves it.
//
// The URI's path may name the token (token, manufacturer, model, serial,
// slot-id) and the key (object, the label; id, percent-encoded bytes;
// type=private); its query may give the user PIN (pin-value, or pin-source,
// a file whose first line is the PIN). Any other attribute is refused
// rather than ignored, so that a URI never selects a key its writer did not
// mean.
#ifndef VEMO_TOOLS_PKCS11KEY_H_
#define VEMO_TOOLS_PKCS11KEY_H_

#include <cstddef>
#include <string>

#include "upgradeFile/SigningKeys.h"

// The module's table of functions, as p11-kit's pkcs11.h names it.
struct _CK_FUNCTION_LIST;

namespace vemo {
namespace tools {

// Whether `key` is a PKCS#11 URI rather than a key file's name.
bool IsPkcs11Uri(const std::string& key);

class Pkcs11Key {
 public:
  Pkcs11Key() = default;
  Pkcs11Key(const Pkcs11Key&) = delete;
  Pkcs11Key& operator=(const Pkcs11Key&) = delete;
  // Logs out, closes the session and unloads the module.
  ~Pkcs11Key();

  // Loads the module at `module`, finds the one token and the one Ed25519
  // private key `uri` names, logs in when the token asks for it, and reads
  // the key's public half from the public key object beside it. False with
  // *error when any of it fails.
  bool Open(const std::string& module, const std::string& uri,
            std::string* error);

  const upgradeFile::PublicKey& PublicKey() const { return publicKey; }

  // Has the module sign `message`; a signature that does not verify with
  // the public key (a token whose objects do not belong together) is
  // refused.
  bool Sign(const unsigned char* message, std::size_t size,
            upgradeFile::Signature* signature, std::string* error);

 private:
  void* library = nullptr;
  _CK_FUNCTION_LIST* functions = nullptr;
  bool initialized = false;
  unsigned long session = 0;
  bool sessionOpen = false;
  bool loggedIn = false;
  unsigned long privateKey = 0;
  upgradeFile::PublicKey publicKey{};
};

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_PKCS11KEY_H_
