// The workloads whose instructions bench/insn-count counts under qemu, one
// per run, on the device build:
//
//   insn_bench WORKLOAD SIZE_MIB DIR
//
//   md5       md5_append of SIZE_MIB MiB in 1 KiB chunks; prints the digest
//   openssl   the same bytes through OpenSSL's MD5_Update (the armel
//             library of the device's userland); prints the digest
//   parse     the reader's parse of DIR/ud-SIZE_MIB.bin, as an unsigned
//             device build does it
//   keyed     the parse and the signature check of a build with keys, with
//             the keys, product and security floor this build trusts
//   sha256    the digest of the signed bytes (ContainerDigest) over SIZE_MIB
//             MiB in 1 KiB chunks
//   openssl-sha256
//             the same bytes through OpenSSL's SHA256_Update
//   run       the whole run of a build without keys: the parse, then inner
//             files 2, 3 and 4 extracted into DIR as the runner does it
//   keyed-run the whole run of a build with keys: the one parse that writes
//             the three into DIR, the signature check, the extraction's
//             final judgement
//
// A run does its workload once and nothing else that grows with SIZE_MIB,
// so the difference between two sizes is the workload's own. Exit 0 when it
// succeeded, 1 when a parse or check failed, 2 on a bad command line.
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/Payload.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/ContainerLayout.h"
#include "upgradeFile/Hex.h"
#include "upgradeFile/Md5.h"
#include "upgradeFile/SignatureCheck.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/InstallFiles.h"
#include "upgrader/TrustedKeys.h"

namespace {

using vemo::upgradeFile::layout::kChunkSize;

// The chunk every MD5 workload feeds again and again, aligned as the
// reader's own buffer is. Its bytes are made once at start-up, a cost that
// the difference between two sizes cancels.
alignas(8) unsigned char chunk[kChunkSize];

void FillChunk() {
  const std::string bytes = vemo::test::Pattern(sizeof chunk);
  std::memcpy(chunk, bytes.data(), sizeof chunk);
}

void PrintDigest(const unsigned char digest[16]) {
  std::printf("digest %s\n", vemo::upgradeFile::Hex(digest, 16).c_str());
}

void PrintSha256(const unsigned char digest[32]) {
  std::printf("sha256 %s\n", vemo::upgradeFile::Hex(digest, 32).c_str());
}

bool Failed(const std::string& why) {
  std::fprintf(stderr, "insn_bench: %s\n", why.c_str());
  return false;
}

bool Md5Ours(long chunks, const std::string&) {
  vemo::upgradeFile::Md5State state;
  md5_init(&state);
  for (long i = 0; i < chunks; ++i) md5_append(&state, chunk, kChunkSize);
  unsigned char digest[16];
  md5_finish(&state, digest);
  PrintDigest(digest);
  return true;
}

bool Md5OpenSsl(long chunks, const std::string&) {
  MD5_CTX state;
  MD5_Init(&state);
  for (long i = 0; i < chunks; ++i) MD5_Update(&state, chunk, kChunkSize);
  unsigned char digest[16];
  MD5_Final(digest, &state);
  PrintDigest(digest);
  return true;
}

bool Parse(long, const std::string& path) {
  vemo::upgradeFile::UpgradeFile reader(path);
  return reader.ParseFile() || Failed(reader.ErrorMessage());
}

bool Sha256(long chunks, const std::string&) {
  vemo::upgradeFile::ContainerDigest digest;
  for (long i = 0; i < chunks; ++i) digest.Feed(chunk, kChunkSize);
  PrintSha256(digest.Finish().data());
  return true;
}

bool Sha256OpenSsl(long chunks, const std::string&) {
  SHA256_CTX state;
  SHA256_Init(&state);
  for (long i = 0; i < chunks; ++i) SHA256_Update(&state, chunk, kChunkSize);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_Final(sum, &state);
  PrintSha256(sum);
  return true;
}

// The signature check with the policy the runner of this build applies.
bool CheckSigned(const vemo::upgradeFile::UpgradeFile& reader,
                 vemo::upgradeFile::ContainerDigest* digest) {
  vemo::upgradeFile::SignatureCheck check(vemo::upgrader::kTrustedKeys,
                                          vemo::upgrader::kTrustedKeyCount);
  check.RequireProduct(vemo::upgrader::kTrustedProduct);
  check.RequireSecurityVersion(vemo::upgrader::kMinSecurityVersion);
  if (check.Check(digest->Following(), digest->FollowingSize(),
                  reader.SignedSize(), digest->Finish())) {
    return true;
  }
  return Failed(check.Reason());
}

bool KeyedParse(long, const std::string& path) {
  vemo::upgradeFile::UpgradeFile reader(path);
  vemo::upgradeFile::ContainerDigest digest;
  reader.SetByteSink(&digest);
  if (!reader.ParseFile()) return Failed(reader.ErrorMessage());
  return CheckSigned(reader, &digest);
}

// The three destinations, beside the container.
struct Destinations {
  explicit Destinations(const std::string& container) {
    const std::string dir = container.substr(0, container.rfind('/') + 1);
    validator = dir + "fs-validator";
    kernelImage = dir + "kernel_image";
    database = dir + "filesystem.db";
  }
  vemo::upgrader::InstallFiles Files() const {
    return vemo::upgrader::InstallFiles(validator.c_str(), kernelImage.c_str(),
                                        database.c_str());
  }
  std::string validator, kernelImage, database;
};

bool UnsignedRun(long, const std::string& path) {
  const Destinations destinations(path);
  vemo::upgradeFile::UpgradeFile reader(path);
  if (!reader.ParseFile()) return Failed(reader.ErrorMessage());
  if (!destinations.Files().Extract(&reader)) {
    return Failed(reader.ErrorMessage());
  }
  return true;
}

bool KeyedRun(long, const std::string& path) {
  const Destinations destinations(path);
  vemo::upgradeFile::UpgradeFile reader(path);
  vemo::upgradeFile::ContainerDigest digest;
  if (!destinations.Files().ParseWriting(&reader, &digest)) {
    return Failed(reader.ErrorMessage());
  }
  if (!CheckSigned(reader, &digest)) return false;
  if (!reader.ExtractedWhileParsing()) return Failed(reader.ErrorMessage());
  std::string error;
  if (!destinations.Files().Commit(&error)) return Failed(error);
  return true;
}

// A new workload is one function and one line here, and a row in
// bench/insn-count that names it.
const struct {
  const char* name;
  bool (*run)(long chunks, const std::string& container);
} kWorkloads[] = {
    {"md5", Md5Ours},     {"openssl", Md5OpenSsl},
    {"parse", Parse},     {"keyed", KeyedParse},
    {"sha256", Sha256},   {"openssl-sha256", Sha256OpenSsl},
    {"run", UnsignedRun}, {"keyed-run", KeyedRun},
};

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long mib = argc == 4 ? std::strtol(argv[2], &end, 10) : 0;
  if (argc != 4 || *end != '\0' || mib <= 0 || mib > 1024) {
    std::fprintf(stderr, "usage: insn_bench WORKLOAD SIZE_MIB DIR\n");
    return 2;
  }
  for (const auto& workload : kWorkloads) {
    if (std::strcmp(argv[1], workload.name) != 0) continue;
    FillChunk();
    const std::string container =
        std::string(argv[3]) + "/ud-" + argv[2] + ".bin";
    return workload.run(mib * 1024, container) ? 0 : 1;
  }
  std::fprintf(stderr, "insn_bench: unknown workload %s\n", argv[1]);
  return 2;
}
