#include "tools/ElfSection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/FdIo.h"
#include "base/ScopedFd.h"
#include "base/SysError.h"

namespace vemo {
namespace tools {

namespace {

// The file is read whole: device programs are a few hundred KiB, and every
// offset can then be checked against one size.
constexpr std::size_t kMaxElf = 64u << 20;

// Reads the unsigned number of `size` bytes at `at` in the file's order.
// False when it lies outside the file.
bool Number(const std::vector<unsigned char>& file, std::uint64_t at,
            unsigned size, bool little, std::uint64_t* value) {
  if (at > file.size() || file.size() - at < size) return false;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    const unsigned char byte = file[at + (little ? size - 1 - i : i)];
    v = (v << 8) | byte;
  }
  *value = v;
  return true;
}

}  // namespace

bool ReadElfSection(const std::string& path, const std::string& name,
                    std::string* bytes, bool* found, std::string* error) {
  // Without blocking: a FIFO in the program's place is refused below, not
  // waited on.
  base::ScopedFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *error = base::SysError("Couldn't open " + path);
    return false;
  }
  if (!S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxElf) {
    *error = path + " is not an ELF program";
    return false;
  }
  std::vector<unsigned char> file(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  if (!base::ReadFully(fd.get(), file.data(), file.size(), &got) ||
      got != file.size()) {
    *error = base::SysError("Couldn't read " + path);
    return false;
  }
  const std::string notElf = path + " is not an ELF program";
  if (file.size() < 52 || file[0] != 0x7f || file[1] != 'E' || file[2] != 'L' ||
      file[3] != 'F' || (file[4] != 1 && file[4] != 2) ||
      (file[5] != 1 && file[5] != 2)) {
    *error = notElf;
    return false;
  }
  const bool wide = file[4] == 2;
  const bool little = file[5] == 1;
  const unsigned word = wide ? 8 : 4;
  std::uint64_t shoff = 0, shentsize = 0, shnum = 0, shstrndx = 0;
  if (!Number(file, wide ? 0x28 : 0x20, word, little, &shoff) ||
      !Number(file, wide ? 0x3a : 0x2e, 2, little, &shentsize) ||
      !Number(file, wide ? 0x3c : 0x30, 2, little, &shnum) ||
      !Number(file, wide ? 0x3e : 0x32, 2, little, &shstrndx) ||
      shentsize < (wide ? 64u : 40u) || shstrndx >= shnum) {
    *error = notElf;
    return false;
  }
  // A section header: name offset at 0, its file offset and size further
  // on, at places that depend on the class.
  auto header = [&](std::uint64_t index, std::uint64_t* nameAt,
                    std::uint64_t* offset, std::uint64_t* size) {
    const std::uint64_t at = shoff + index * shentsize;
    return Number(file, at, 4, little, nameAt) &&
           Number(file, at + (wide ? 0x18 : 0x10), word, little, offset) &&
           Number(file, at + (wide ? 0x20 : 0x14), word, little, size);
  };
  std::uint64_t ignored = 0, namesAt = 0, namesSize = 0;
  if (!header(shstrndx, &ignored, &namesAt, &namesSize) ||
      namesAt > file.size() || file.size() - namesAt < namesSize) {
    *error = notElf;
    return false;
  }
  for (std::uint64_t i = 0; i < shnum; ++i) {
    std::uint64_t nameAt = 0, offset = 0, size = 0;
    if (!header(i, &nameAt, &offset, &size)) {
      *error = notElf;
      return false;
    }
    if (nameAt + name.size() >= namesSize) continue;
    const char* text =
        reinterpret_cast<const char*>(file.data() + namesAt + nameAt);
    if (name.compare(0, std::string::npos, text, name.size()) != 0 ||
        text[name.size()] != '\0') {
      continue;
    }
    if (offset > file.size() || file.size() - offset < size) {
      *error = notElf;
      return false;
    }
    bytes->assign(reinterpret_cast<const char*>(file.data() + offset),
                  static_cast<std::size_t>(size));
    *found = true;
    return true;
  }
  *found = false;
  return true;
}

}  // namespace tools
}  // namespace vemo
