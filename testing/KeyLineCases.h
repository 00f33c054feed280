// The public key file texts that both parsers of key lines, the tool's
// (upgradeFile/SigningKeys.h) and the build's (cmake/TrustedKeys.cmake),
// must judge alike: one table for the tests of both.
#ifndef VEMO_TESTING_KEYLINECASES_H_
#define VEMO_TESTING_KEYLINECASES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vemo {
namespace test {

struct KeyLineCase {
  const char* name;
  std::string text;
  // What both parsers say: "keys N", or "refused: " and the error, in
  // which the file is named "keys.pub".
  std::string verdict;
};

inline std::vector<KeyLineCase> KeyLineCases() {
  const std::string key = "ed25519 " + std::string(64, 'a');
  const std::string other = "ed25519 " + std::string(64, '1');
  const std::string line2 = "refused: keys.pub: line 2 is not an ed25519 key";
  const std::string unusable =
      "refused: keys.pub: line 2 is a key of small order or not canonical, "
      "which verifies no signature";
  const std::string ff30(60, 'f');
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
      // Keys that can verify nothing: of small order, or not canonical.
      {"the identity point", key + "\ned25519 01" + std::string(62, '0') + "\n",
       unusable},
      {"a point of order 4", key + "\ned25519 " + std::string(62, '0') + "80\n",
       unusable},
      {"a point of order 8",
       key +
           "\ned25519 "
           "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a\n",
       unusable},
      {"y = 2^255 - 19", key + "\ned25519 ed" + ff30 + "7f\n", unusable},
      {"y = 2^255 - 1, sign set", key + "\ned25519 ff" + ff30 + "ff\n",
       unusable},
      {"a canonical y whose high bytes are ff",
       key + "\ned25519 ed" + ff30 + "7e\n", "keys 2"},
  };
}

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_KEYLINECASES_H_
