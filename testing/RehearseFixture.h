// Test support for the rehearse command's tests, above the tools (header
// only, for tests that link vemo_rehearse): a scratch folder, a
// container of five inner files with a chosen validator, and the command
// run in the test's process with what it printed kept.
#ifndef VEMO_TESTING_REHEARSEFIXTURE_H_
#define VEMO_TESTING_REHEARSEFIXTURE_H_

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/ScratchDir.h"
#include "tools/rehearse/Rehearse.h"

namespace vemo {
namespace test {

class RehearseFixture : public ::testing::Test {
 protected:
  // dir_/name: inner files "zero", "one", `validator`, `kernelImage` and
  // "database".
  std::string WriteContainer(const std::string& name,
                             const std::string& validator,
                             const std::string& kernelImage = "kernel image") {
    std::string path = dir_ + "/" + name;
    std::string error;
    EXPECT_TRUE(
        test::WriteBytes(path,
                         test::ContainerBuilder({"zero", "one", validator,
                                                 kernelImage, "database"})
                             .Build(),
                         &error))
        << error;
    return path;
  }

  // `upgrade-tool rehearse ARGS...`: its exit status; out_ and err_ hold
  // what it printed.
  int Rehearse(std::vector<std::string> args) {
    args.insert(args.begin(), "rehearse");
    std::ostringstream out, err;
    int status = tools::Rehearse(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  test::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
  std::string out_;
  std::string err_;
};

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_REHEARSEFIXTURE_H_
