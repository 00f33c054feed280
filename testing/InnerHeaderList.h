// A parse observer that keeps every inner header it is told of, for tests
// that check the fields a container carries. Test-only.
#ifndef VEMO_TESTING_INNERHEADERLIST_H_
#define VEMO_TESTING_INNERHEADERLIST_H_

#include <cstdint>
#include <vector>

#include "upgradeFile/ParseObserver.h"

namespace vemo {
namespace test {

class InnerHeaderList : public upgradeFile::ParseObserver {
 public:
  void HeaderVerified(const upgradeFile::UpgradeFileInformation&) override {}
  void InnerFileVerified(
      std::uint32_t, std::uint32_t,
      const upgradeFile::InnerFileInformation& inner) override {
    headers.push_back(inner);
  }

  std::vector<upgradeFile::InnerFileInformation> headers;
};

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_INNERHEADERLIST_H_
