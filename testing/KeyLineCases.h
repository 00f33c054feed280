// The public key file texts that both parsers of key lines, the tool's
// (upgradeFile/SigningKeys.h) and the build's (cmake/TrustedKeys.cmake),
// must judge alike: one table for the tests of both.
#ifndef VEMO_TESTING_KEYLINECASES_H_
#define VEMO_TESTING_KEYLINECASES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vemo {
namespace upgradeFile {

struct KeyLineCase {
  const char* name;
  std::string text;
  // What both parsers say: "keys N", or "refused: " and the error, in
  // which the file is named "keys.pub".
  std::string verdict;
};

inline std::vector<KeyLineCase> KeyLineCases() {
  const std::string key = "ed25519 " + std::string(64, 'a');
  const std::string other = "ed25519 " + std::string(64, '0');
  const std::string line2 = "refused: keys.pub: line 2 is not an ed25519 key";
  return {
      {"one key", key + "\n", "keys 1"},
      {"without the last newline", key, "keys 1"},
      {"comment after the key", key + " release 2026\n", "keys 1"},
      {"CRLF endings", "# keys\r\n" + key + "\r\n" + other + "\r\n", "keys 2"},
      {"comments, blank lines and a tab",
       "# rotation\n\n" + key + " old\tkey\n" + other + "\n", "keys 2"},
      {"empty", "", "refused: keys.pub: no key"},
      {"only comments", "# none\n\n", "refused: keys.pub: no key"},
      {"uppercase hex",
       "#\n" + std::string("ed25519 ") + std::string(64, 'A') + "\n", line2},
      {"short key", "#\n" + key.substr(0, key.size() - 1) + "\n", line2},
      {"long key", "#\n" + key + "0\n", line2},
      {"other scheme", "#\nrsa " + std::string(64, 'a') + "\n", line2},
      {"byte-order mark", "\xEF\xBB\xBF" + key + "\n",
       "refused: keys.pub: line 1 is not an ed25519 key"},
      {"NUL in a comment", "#\n" + key + " a" + std::string(1, '\0') + "b\n",
       line2},
      {"non-ASCII comment", "#\n" + key + " caf\xC3\xA9\n", line2},
      {"non-ASCII comment line", key + "\n# caf\xC3\xA9\n", line2},
      {"lone CR inside a line", "#\n" + key + "\r \n", line2},
      {"CR at the end without LF", "#\n" + key + "\r", line2},
      {"secret key file", "ed25519-secret " + std::string(128, '1') + "\n",
       "refused: keys.pub is a secret key file; give its .pub"},
  };
}

}  // namespace upgradeFile
}  // namespace vemo

#endif  // VEMO_TESTING_KEYLINECASES_H_
