/*
 * Tells a program's architecture from the first 20 bytes of its file. ReadElfProgram fetches those
 * bytes from disk and hands them to ParseElfProgram, which checks them and decodes the machine
 * number, so bytes already in memory take the same path.
 */
#include "sim/ElfProgram.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace sim {

using base::SysError;

namespace {

// e_ident and e_type come first in both classes, e_machine right after.
constexpr std::size_t kHeaderBytes = EI_NIDENT + 4;

}  // namespace

bool ReadElfProgram(const std::string& path, ElfProgram* program,
                    std::string* error) {
  base::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = SysError("open " + path);
    return false;
  }
  unsigned char header[kHeaderBytes] = {};
  const ssize_t n = read(fd.get(), header, sizeof(header));
  // A failed read is caught before the cast, which would turn -1 into a huge size. A file shorter
  // than the header is refused by the size check in ParseElfProgram.
  if (n < 0 || !ParseElfProgram(header, static_cast<std::size_t>(n), program)) {
    *error = path + " is not an ELF program";
    return false;
  }
  return true;
}

bool ParseElfProgram(const unsigned char* header, std::size_t size,
                     ElfProgram* program) {
  if (size < kHeaderBytes || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  // The machine number is stored in the file's own byte order: 28 00 in a little-endian file and
  // 00 28 in a big-endian one both give 40, EM_ARM.
  const bool little = header[EI_DATA] == ELFDATA2LSB;
  const unsigned machine =
      little ? header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8)
             : (header[EI_NIDENT + 2] << 8) | header[EI_NIDENT + 3];
  const bool is32 = header[EI_CLASS] == ELFCLASS32;
  ElfProgram found;
  switch (machine) {
    case EM_ARM:
      found.arm32 = is32;
      found.architecture = is32 ? "32-bit ARM" : "ARM";
      break;
    case EM_AARCH64:
      found.architecture = "64-bit ARM";
      break;
    case EM_X86_64:
      found.architecture = "x86-64";
      break;
    case EM_386:
      found.architecture = "x86 (32-bit)";
      break;
    default:
      found.architecture = "unknown (machine " + std::to_string(machine) + ")";
      break;
  }
  *program = found;
  return true;
}

}  // namespace sim
}  // namespace vemo
