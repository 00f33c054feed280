/*
 * Turns a PKCS#11 URI into an open session with one private key, then signs through that session.
 * Open parses the URI, loads the module, picks the single matching token, logs in if a PIN is
 * given and looks up the private and public key objects, in that order, since each step uses what
 * the one before it found. The handles and flags it leaves in the object are what Sign works with
 * and what the destructor releases. Sign checks each signature against the public key that Open
 * read, so a mismatched pair of objects shows up before a signature is accepted.
 */
#include "tools/Pkcs11Key.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sodium/utils.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/KeyFiles.h"
#include "upgradeFile/SigningKeys.h"

namespace vemo {
namespace tools {

namespace {

// sizeof counts the closing NUL too, so the prefix is sizeof kScheme - 1, or 7, characters long
// wherever it is compared or cut off.
constexpr char kScheme[] = "pkcs11:";

// What a PKCS#11 URI asks for; an empty text is an attribute not given.
struct Pkcs11Uri {
  std::string token;
  std::string manufacturer;
  std::string model;
  std::string serial;
  // Kept as text and compared with the slot number in decimal, so "01" does not match slot 1.
  std::string slotId;
  std::string object;
  std::string id;
  // Tells "id=" with an empty value, which is searched for as an empty CKA_ID, from a URI without
  // an id.
  bool hasId = false;
  std::string pinValue;
  std::string pinSource;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(const std::string& text, std::string* out,
                   std::string* error) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so both become -1 and the text is
    // refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      *error = "the PKCS#11 URI has a '%' not followed by two hex digits";
      return false;
    }
    *out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own ++i then steps past the last of them.
    i += 2;
  }
  return true;
}

// Hands each "name=value" of `part`, split at `separator`, to `take`.
template <typename Take>
bool EachAttribute(const std::string& part, char separator, Take take,
                   std::string* error) {
  std::size_t start = 0;
  // An empty part has no attributes and is accepted. The <= lets a trailing separator be seen:
  // after "a=b;" start is 4, equal to the size, and the empty item left there is refused for
  // having no '='. After a last item without a separator, start is size + 1 and the loop ends.
  while (start <= part.size() && !part.empty()) {
    std::size_t end = part.find(separator, start);
    if (end == std::string::npos) end = part.size();
    const std::string item = part.substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) {
      *error = "the PKCS#11 URI's \"" + item + "\" is no name=value";
      return false;
    }
    std::string value;
    // Decoding comes after the split, so a %3B in a value becomes a ';' of that value and not a
    // separator. Names are passed on undecoded.
    if (!PercentDecode(item.substr(equals + 1), &value, error) ||
        !take(item.substr(0, equals), value)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The URI must already have passed IsPkcs11Uri: the scheme is cut off by length, not looked at
// again.
bool ParseUri(const std::string& uri, Pkcs11Uri* parsed, std::string* error) {
  const std::string rest = uri.substr(sizeof kScheme - 1);
  const std::size_t question = rest.find('?');
  const std::string path = rest.substr(0, question);
  const std::string query =
      question == std::string::npos ? "" : rest.substr(question + 1);
  // Shared by the path and the query, so a name counts as repeated even when it stands once in
  // each.
  std::vector<std::string> seen;
  auto once = [&](const std::string& name) {
    for (const std::string& s : seen) {
      if (s == name) {
        *error = "the PKCS#11 URI gives " + name + " twice";
        return false;
      }
    }
    seen.push_back(name);
    return true;
  };
  auto pathAttribute = [&](const std::string& name, const std::string& value) {
    if (!once(name)) return false;
    if (name == "token") {
      parsed->token = value;
    } else if (name == "manufacturer") {
      parsed->manufacturer = value;
    } else if (name == "model") {
      parsed->model = value;
    } else if (name == "serial") {
      parsed->serial = value;
    } else if (name == "slot-id") {
      parsed->slotId = value;
    } else if (name == "object") {
      parsed->object = value;
    } else if (name == "id") {
      parsed->id = value;
      parsed->hasId = true;
    } else if (name == "type") {
      // Nothing is stored for type, because Open always asks FindKey for a private key object
      // itself.
      if (value == "private") return true;
      *error = "the PKCS#11 URI names a " + value +
               " object; a signing key is type=private";
      return false;
    } else {
      *error = "the PKCS#11 URI's attribute " + name + " is not supported";
      return false;
    }
    return true;
  };
  auto queryAttribute = [&](const std::string& name, const std::string& value) {
    if (!once(name)) return false;
    if (name == "pin-value") {
      parsed->pinValue = value;
    } else if (name == "pin-source") {
      parsed->pinSource = value;
    } else {
      *error = "the PKCS#11 URI's query attribute " + name +
               " is not supported (the module is --pkcs11-module PATH)";
      return false;
    }
    return true;
  };
  return EachAttribute(path, ';', pathAttribute, error) &&
         EachAttribute(query, '&', queryAttribute, error);
}

std::string ReturnText(CK_RV rv) {
  static const struct {
    CK_RV value;
    const char* name;
  } kNames[] = {
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
  };
  for (const auto& known : kNames) {
    if (known.value == rv) return known.name;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "CKR 0x%08lx", static_cast<unsigned long>(rv));
  return hex;
}

std::string Failed(const std::string& what, CK_RV rv) {
  return "PKCS#11 " + what + " failed: " + ReturnText(rv);
}

// Whether a blank-padded field of the token's information is `value`.
bool FieldIs(const unsigned char* field, std::size_t size,
             const std::string& value) {
  // Without this, a longer value whose beginning fills the field would pass, as the loop looks at
  // no more than size characters.
  if (value.size() > size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    // The whole field is compared, so a prefix is no match: for the 32-byte label, "abc" needs 29
    // blanks after it.
    const char want = i < value.size() ? value[i] : ' ';
    if (static_cast<char>(field[i]) != want) return false;
  }
  return true;
}

// An attribute the URI leaves out, or gives as empty, matches any token; those given must all
// match.
bool TokenMatches(const Pkcs11Uri& uri, const CK_TOKEN_INFO& info) {
  return (uri.token.empty() ||
          FieldIs(info.label, sizeof info.label, uri.token)) &&
         (uri.manufacturer.empty() ||
          FieldIs(info.manufacturerID, sizeof info.manufacturerID,
                  uri.manufacturer)) &&
         (uri.model.empty() ||
          FieldIs(info.model, sizeof info.model, uri.model)) &&
         (uri.serial.empty() ||
          FieldIs(info.serialNumber, sizeof info.serialNumber, uri.serial));
}

// The object of `objectClass` the URI's object and id name, an Ed25519
// key; false unless exactly one matches.
bool FindKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
             const Pkcs11Uri& uri, CK_OBJECT_CLASS objectClass,
             CK_OBJECT_HANDLE* found, std::string* error) {
  CK_KEY_TYPE keyType = CKK_EC_EDWARDS;
  // The search template takes pointers that are not const, so the label and id are copied. The
  // copies must outlive C_FindObjectsInit, which reads through those pointers.
  std::string label = uri.object;
  std::string id = uri.id;
  std::vector<CK_ATTRIBUTE> want = {
      {CKA_CLASS, &objectClass, sizeof objectClass},
      {CKA_KEY_TYPE, &keyType, sizeof keyType},
  };
  if (!uri.object.empty()) want.push_back({CKA_LABEL, &label[0], label.size()});
  if (uri.hasId) want.push_back({CKA_ID, &id[0], id.size()});
  CK_RV rv = f->C_FindObjectsInit(session, want.data(), want.size());
  if (rv != CKR_OK) {
    *error = Failed("C_FindObjectsInit", rv);
    return false;
  }
  // Room for two handles is enough to tell none, one and several apart: with three matching keys
  // count is 2, and the URI is refused as ambiguous.
  CK_OBJECT_HANDLE objects[2];
  CK_ULONG count = 0;
  rv = f->C_FindObjects(session, objects, 2, &count);
  // The search is ended before rv is looked at, on success and failure alike. A session has one
  // search at a time, and Open runs a second one on this session for the public key.
  f->C_FindObjectsFinal(session);
  if (rv != CKR_OK) {
    *error = Failed("C_FindObjects", rv);
    return false;
  }
  const char* kind =
      objectClass == CKO_PRIVATE_KEY ? "Ed25519 private key" : "public key";
  if (count == 0) {
    *error = std::string("the PKCS#11 token holds no ") + kind +
             " that the URI names" +
             (objectClass == CKO_PUBLIC_KEY
                  ? " (its public key object is needed for the key's id)"
                  : "");
    return false;
  }
  if (count > 1) {
    *error = std::string("the PKCS#11 URI names more than one ") + kind +
             ": name it with object= or id=";
    return false;
  }
  *found = objects[0];
  return true;
}

// CKA_EC_POINT of an Ed25519 public key: the 32 bytes, bare or, as the
// standard has it, in a DER octet string.
bool ReadPublicKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                   CK_OBJECT_HANDLE object, upgradeFile::PublicKey* key,
                   std::string* error) {
  unsigned char point[64];
  CK_ATTRIBUTE attribute = {CKA_EC_POINT, point, sizeof point};
  const CK_RV rv = f->C_GetAttributeValue(session, object, &attribute, 1);
  if (rv != CKR_OK) {
    *error = Failed("C_GetAttributeValue of CKA_EC_POINT", rv);
    return false;
  }
  const unsigned char* bytes = point;
  std::size_t size = attribute.ulValueLen;
  // The wrapped form is 34 bytes: 0x04, the length 32, then the key. Testing the size as well
  // keeps a bare 32-byte key that happens to start with 0x04 from losing its first two bytes.
  if (size == key->size() + 2 && point[0] == 0x04 && point[1] == key->size()) {
    bytes += 2;
    size -= 2;
  }
  if (size != key->size()) {
    *error = "the PKCS#11 public key is no Ed25519 key (" +
             std::to_string(attribute.ulValueLen) + " bytes)";
    return false;
  }
  std::memcpy(key->data(), bytes, key->size());
  return true;
}

}  // namespace

// A key shorter than the prefix compares unequal, so any length may be passed. The case of the
// letters counts.
bool IsPkcs11Uri(const std::string& key) {
  return key.compare(0, sizeof kScheme - 1, kScheme) == 0;
}

// Undoes only the steps that Open completed, so an Open that failed halfway is cleaned up here
// too. The order is the reverse of opening, and the library goes last because functions points
// into it.
Pkcs11Key::~Pkcs11Key() {
  if (loggedIn) functions->C_Logout(session);
  if (sessionOpen) functions->C_CloseSession(session);
  if (initialized) functions->C_Finalize(nullptr);
  if (library != nullptr) ::dlclose(library);
}

// On failure the members keep what was opened so far, for the destructor to release. Call it once
// per object: a second call would overwrite the handles of the first.
bool Pkcs11Key::Open(const std::string& module, const std::string& uri,
                     std::string* error) {
  Pkcs11Uri parsed;
  // Parsed before anything is loaded, so a URI with a mistake in it never runs code of the module.
  if (!ParseUri(uri, &parsed, error)) return false;
  library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = "Couldn't load the PKCS#11 module " + module + ": " + ::dlerror();
    return false;
  }
  CK_C_GetFunctionList getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(
      ::dlsym(library, "C_GetFunctionList"));
  if (getFunctionList == nullptr) {
    *error = module + " is no PKCS#11 module: it has no C_GetFunctionList";
    return false;
  }
  CK_RV rv = getFunctionList(&functions);
  if (rv != CKR_OK) {
    *error = Failed("C_GetFunctionList", rv);
    return false;
  }
  rv = functions->C_Initialize(nullptr);
  if (rv != CKR_OK) {
    *error = Failed("C_Initialize", rv);
    return false;
  }
  initialized = true;

  CK_ULONG count = 0;
  // The first call asks only for the count, the second fills the list. The second may report fewer
  // slots than the first, hence the resize. CK_TRUE limits the list to slots with a token present.
  rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  if (rv == CKR_OK && count > 0) {
    rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    slots.resize(count);
  }
  if (rv != CKR_OK) {
    *error = Failed("C_GetSlotList", rv);
    return false;
  }
  std::vector<CK_SLOT_ID> matching;
  CK_TOKEN_INFO token{};
  for (CK_SLOT_ID slot : slots) {
    if (!parsed.slotId.empty() && parsed.slotId != std::to_string(slot)) {
      continue;
    }
    CK_TOKEN_INFO info;
    // A slot whose token information can't be read is passed over, so one faulty reader does not
    // keep a token in another from being used.
    if (functions->C_GetTokenInfo(slot, &info) == CKR_OK &&
        TokenMatches(parsed, info)) {
      matching.push_back(slot);
      // Holds the last match, which is the chosen token once the check below has made sure there
      // is just one.
      token = info;
    }
  }
  if (matching.size() != 1) {
    *error = matching.empty()
                 ? "no PKCS#11 token of " + module + " matches the URI"
                 : "the PKCS#11 URI matches " +
                       std::to_string(matching.size()) +
                       " tokens: name one with token= or serial=";
    return false;
  }
  // Without CKF_RW_SESSION the session is read-only, which is enough for finding keys and signing.
  rv = functions->C_OpenSession(matching[0], CKF_SERIAL_SESSION, nullptr,
                                nullptr, &session);
  if (rv != CKR_OK) {
    *error = Failed("C_OpenSession", rv);
    return false;
  }
  sessionOpen = true;

  std::string pin = parsed.pinValue;
  // With both attributes given, the file's PIN replaces pin-value.
  if (!parsed.pinSource.empty()) {
    std::string path = parsed.pinSource;
    if (path.compare(0, 7, "file://") == 0) {
      path = path.substr(7);
    } else if (path.compare(0, 5, "file:") == 0) {
      path = path.substr(5);
    }
    if (!ReadPinFile(path, &pin, error)) return false;
  }
  // An empty pin-value counts as no PIN, but a pin-source whose first line is empty still counts
  // as one, and the login is then tried with a PIN of length 0.
  const bool pinGiven = !parsed.pinValue.empty() || !parsed.pinSource.empty();
  if ((token.flags & CKF_LOGIN_REQUIRED) != 0 && !pinGiven) {
    *error =
        "the PKCS#11 token asks for its user PIN: give pin-value= or "
        "pin-source= in the URI";
    return false;
  }
  // A given PIN is used even when the token does not set CKF_LOGIN_REQUIRED.
  if (pinGiven) {
    rv = functions->C_Login(session, CKU_USER,
                            reinterpret_cast<unsigned char*>(&pin[0]),
                            pin.size());
    // Cleared before rv is looked at, so that a refused login wipes these two strings as well.
    if (!pin.empty()) sodium_memzero(&pin[0], pin.size());
    if (!parsed.pinValue.empty()) {
      sodium_memzero(&parsed.pinValue[0], parsed.pinValue.size());
    }
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      *error = Failed("C_Login", rv);
      return false;
    }
    // When the user was logged in already, this stays false and the destructor leaves that login
    // alone.
    loggedIn = rv == CKR_OK;
  }

  CK_OBJECT_HANDLE publicObject = 0;
  // This has to follow the login, as a token may hide private objects until then. Both searches
  // use the same object and id, so the public key object must carry the label or id the URI gives
  // for the private one.
  return FindKey(functions, session, parsed, CKO_PRIVATE_KEY, &privateKey,
                 error) &&
         FindKey(functions, session, parsed, CKO_PUBLIC_KEY, &publicObject,
                 error) &&
         ReadPublicKey(functions, session, publicObject, &publicKey, error);
}

// Needs an Open that returned true. The signature may have been written to even when this returns
// false, so its bytes count only on true.
bool Pkcs11Key::Sign(const unsigned char* message, std::size_t size,
                     upgradeFile::Signature* signature, std::string* error) {
  CK_MECHANISM mechanism = {CKM_EDDSA, nullptr, 0};
  CK_RV rv = functions->C_SignInit(session, &mechanism, privateKey);
  if (rv != CKR_OK) {
    *error = Failed("C_SignInit with CKM_EDDSA", rv);
    return false;
  }
  // C_Sign takes the data through a pointer that is not const.
  std::vector<unsigned char> data(message, message + size);
  // Goes in as the room in signature and comes back as the number of bytes the module wrote.
  CK_ULONG length = signature->size();
  rv = functions->C_Sign(session, data.data(), data.size(), signature->data(),
                         &length);
  if (rv != CKR_OK) {
    *error = Failed("C_Sign", rv);
    return false;
  }
  if (length != signature->size()) {
    *error = "the PKCS#11 module made a signature of " +
             std::to_string(length) + " bytes, not an Ed25519 one";
    return false;
  }
  // Checked against the caller's message, not the copy handed to the module.
  if (!upgradeFile::VerifyMessage(publicKey, message, size, *signature)) {
    *error =
        "the PKCS#11 key's signature does not verify with its public key "
        "object: the token's private and public objects are no pair";
    return false;
  }
  return true;
}

}  // namespace tools
}  // namespace vemo
