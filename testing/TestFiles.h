// Whole-file helpers for tests. A read or write that fails, fails the test
// that called it, so a test never goes on with bytes it did not get.
#ifndef VEMO_TESTING_TESTFILES_H_
#define VEMO_TESTING_TESTFILES_H_

#include <cstdint>
#include <string>

namespace vemo {
namespace test {

// Creates or truncates `path` with `mode` (less the umask) and writes
// `bytes`.
void WriteFile(const std::string& path, const std::string& bytes,
               unsigned int mode = 0644);

// Every byte of `path`.
std::string ReadFile(const std::string& path);

// True when `path` names anything, a dangling link included.
bool Exists(const std::string& path);

// A sparse file of `size` bytes: large sizes without large disk use.
void MakeSparseFile(const std::string& path, std::uint64_t size);

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_TESTFILES_H_
