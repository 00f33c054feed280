// Whole transfers on a descriptor: every byte written, or as many bytes read
// as asked for unless the file ends first. Both retry after EINTR, try a few
// more times after EAGAIN, and carry on after short transfers, so a signal
// or a slow file system never looks like a failure or the end of a file.
#ifndef VEMO_BASE_FDIO_H_
#define VEMO_BASE_FDIO_H_

#include <sys/types.h>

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

// open(2), made again after EINTR. The descriptor, or -1 with errno set.
int Open(const char* path, int flags, mode_t mode = 0);

// Whether a call that failed with `error` is worth making again: always
// after EINTR, and after EAGAIN (pausing first) while *tries, which starts
// at 0, stays within a few.
bool TryAgain(int error, int* tries);

}  // namespace base
}  // namespace vemo

#endif  // VEMO_BASE_FDIO_H_
