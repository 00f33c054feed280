// Whole transfers on a descriptor: every byte written, or as many bytes read
// as asked for unless the file ends first. Both retry after EINTR and carry
// on after short transfers, so a signal or a slow file system never looks
// like a failure or the end of a file.
#ifndef VEMO_BASE_FDIO_H_
#define VEMO_BASE_FDIO_H_

#include <cstddef>
#include <string>

namespace vemo {
namespace base {

// Writes all `size` bytes. False with errno set when a write fails; a write
// that returns 0 fails with EIO.
bool WriteAll(int fd, const void* data, std::size_t size);
bool WriteAll(int fd, const std::string& bytes);

// Reads until `size` bytes have arrived or the file ends. *got is the number
// of bytes delivered, also on failure. False with errno set when a read
// fails; a short *got with true is the end of the file.
bool ReadFully(int fd, void* buffer, std::size_t size, std::size_t* got);

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_FDIO_H_
