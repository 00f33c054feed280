// The parse of a signed container against the parse of the same container
// unsigned, and the two Ed25519 forms the signature could take, each timed
// in the same process and run:
//
//   plain     the reader's parse: MD5 of every inner file
//   sha256    the parse feeding SHA-256 as well, then one Ed25519
//             verification of the 32-byte digest (the form the runner uses)
//   sha512    the parse feeding SHA-512 instead, then one Ed25519
//             verification of the 64-byte digest: the cost of Ed25519ph
//
//   signed_parse_bench SIZE_MIB ROUNDS DIR
//
// Builds a container of SIZE_MIB MiB in DIR, runs the three parses in turn
// ROUNDS times, and prints the median seconds of each (bench/run makes the
// ratios to plain).
// The reader's progress lines go to /dev/null.
#include <fcntl.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/ContainerBuilder.h"
#include "testing/SignedContainer.h"
#include "upgradeFile/ContainerDigest.h"
#include "upgradeFile/SignatureCheck.h"
#include "upgradeFile/UpgradeFile.h"

namespace {

using vemo::test::ContainerBytes;
using vemo::upgradeFile::ByteSink;
using vemo::upgradeFile::UpgradeFile;

class Sha512Sink : public ByteSink {
 public:
  Sha512Sink() { crypto_hash_sha512_init(&state); }
  void Feed(const unsigned char* data, std::size_t size) override {
    crypto_hash_sha512_update(&state, data, size);
  }
  void FeedFollowing(const unsigned char*, std::size_t) override {}
  void Finish(unsigned char out[64]) { crypto_hash_sha512_final(&state, out); }

 private:
  crypto_hash_sha512_state state;
};

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: signed_parse_bench SIZE_MIB ROUNDS DIR\n");
    return 2;
  }
  const long mib = std::strtol(argv[1], nullptr, 10);
  const long rounds = std::strtol(argv[2], nullptr, 10);
  if (mib <= 0 || rounds <= 0) return 2;
  const std::string path = std::string(argv[3]) + "/signed-bench.bin";

  // Payloads of varied bytes: five inner files as a device container has.
  std::string big(static_cast<std::size_t>(mib) << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  ContainerBytes bytes =
      vemo::test::ContainerBuilder({"0", "1", "validator", big, "db"}).Build();
  const vemo::test::TestKeyPair pair = vemo::test::FreshKeyPair();
  vemo::test::AppendSignature(&bytes, pair.secretKey);
  std::string error;
  if (!vemo::test::WriteBytes(path, bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  big.clear();
  big.shrink_to_fit();
  ContainerBytes().swap(bytes);

  // Results go to the saved standard output; the reader's lines to nowhere.
  const int results = dup(1);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool redirected = results >= 0 && devnull >= 0 && dup2(devnull, 1) >= 0;
  if (devnull >= 0) close(devnull);
  if (!redirected) {
    if (results >= 0) close(results);
    std::perror("signed_parse_bench: standard output");
    return 1;
  }

  // The SHA-512 form's signature, made once over the same bytes.
  unsigned char sig512[64];
  bool ok = true;
  {
    UpgradeFile reader;
    Sha512Sink digest;
    reader.SetByteSink(&digest);
    ok = reader.ParseFile(path);
    unsigned char hash[64];
    digest.Finish(hash);
    crypto_sign_ed25519_detached(sig512, nullptr, hash, sizeof hash,
                                 pair.secretKey.data());
  }
  std::vector<double> plain, sha256, sha512;
  for (long round = 0; round < rounds; ++round) {
    {
      UpgradeFile reader;
      const double start = Now();
      ok = reader.ParseFile(path) && ok;
      plain.push_back(Now() - start);
    }
    {
      UpgradeFile reader;
      vemo::upgradeFile::ContainerDigest digest;
      reader.SetByteSink(&digest);
      vemo::upgradeFile::SignatureCheck check(&pair.publicKey, 1);
      const double start = Now();
      ok = reader.ParseFile(path) && ok;
      ok = check.Check(digest.Following(), digest.FollowingSize(),
                       reader.SignedSize(), digest.Finish()) &&
           ok;
      sha256.push_back(Now() - start);
    }
    {
      UpgradeFile reader;
      Sha512Sink digest;
      reader.SetByteSink(&digest);
      const double start = Now();
      ok = reader.ParseFile(path) && ok;
      unsigned char hash[64];
      digest.Finish(hash);
      ok = crypto_sign_ed25519_verify_detached(sig512, hash, sizeof hash,
                                               pair.publicKey.data()) == 0 &&
           ok;
      sha512.push_back(Now() - start);
    }
  }
  unlink(path.c_str());
  if (!ok) {
    dprintf(results, "signed_parse_bench: a parse or a check failed\n");
    close(results);
    return 1;
  }
  // Seconds, median of the rounds: "plain P sha256 A sha512 B".
  dprintf(results, "plain %.6f sha256 %.6f sha512 %.6f\n", Median(plain),
          Median(sha256), Median(sha512));
  close(results);
  return 0;
}
