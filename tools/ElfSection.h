// Reads one named section of an ELF file, 32- or 64-bit, either byte
// order, so that a host tool can look into a device program as it ships.
#ifndef VEMO_TOOLS_ELFSECTION_H_
#define VEMO_TOOLS_ELFSECTION_H_

#include <string>

namespace vemo {
namespace tools {

// Returns true with the section's bytes in *bytes and *found set when
// `path` is an ELF file; *found is false when it has no section `name`.
// False, with *error, when the file cannot be read or is not ELF; the
// outputs are then untouched. The descriptor is closed on every path.
bool ReadElfSection(const std::string& path, const std::string& name,
                    std::string* bytes, bool* found, std::string* error);

}  // namespace tools
}  // namespace vemo

#endif  // VEMO_TOOLS_ELFSECTION_H_
