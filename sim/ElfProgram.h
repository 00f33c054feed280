// What kind of program a host file is, from its ELF header: enough to tell
// whether the simulator must run it under an emulator and to name its
// architecture in a report.
#ifndef VEMO_SIM_ELFPROGRAM_H_
#define VEMO_SIM_ELFPROGRAM_H_

#include <cstddef>
#include <string>

namespace vemo {
namespace sim {

struct ElfProgram {
  bool arm32 = false;        // 32-bit ARM EABI: runs under qemu-arm
  std::string architecture;  // "32-bit ARM", "x86-64", ... or "unknown"
};

// Reads the ELF header of `path`. Returns false with a reason in *error
// when the file cannot be read or is no ELF program; *program is then
// untouched.
bool ReadElfProgram(const std::string& path, ElfProgram* program,
                    std::string* error);

// The same for the first `size` bytes of a program, held in memory. False
// when they are no ELF header; *program is then untouched.
bool ParseElfProgram(const unsigned char* bytes, std::size_t size,
                     ElfProgram* program);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_ELFPROGRAM_H_
