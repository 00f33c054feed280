// ref_read_md5 FILE
//
// The reference for the verify benchmark: reads FILE from start to end in
// read() calls of 1024 bytes, the reader's chunk size, hashes every byte with
// OpenSSL's MD5 and prints the digest the way md5sum does ("<hex>  FILE").
// Exits 0 on success, 1 with a message on standard error otherwise.
#include <fcntl.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/ScopedFd.h"
#include "base/SysError.h"
#include "upgradeFile/ContainerLayout.h"

using vemo::base::ScopedFd;
using vemo::base::SysError;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ref_read_md5 FILE\n");
    return 1;
  }
  ScopedFd fd(open(argv[1], O_RDONLY));
  if (fd.get() < 0) {
    const std::string why =
        SysError(std::string("Couldn't open file ") + argv[1]);
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  MD5_CTX md5;
  MD5_Init(&md5);
  unsigned char buffer[vemo::upgradeFile::layout::kChunkSize];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why =
          SysError(std::string("Unable to read ") + argv[1]);
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    if (n == 0) break;
    MD5_Update(&md5, buffer, static_cast<size_t>(n));
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &md5);
  for (unsigned char byte : digest) std::printf("%02x", byte);
  std::printf("  %s\n", argv[1]);
  return 0;
}
