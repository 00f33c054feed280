// A fixed signed container, for checks that every build verifies and
// reproduces byte for byte. Its key is the one of RFC 8032's first test
// vector, published there: never a release key. The container has one
// inner file, "hello\n", and is signed for product "example-board",
// security version 3 (the worked example of doc/container-format.md).
#ifndef VEMO_TESTING_TRAILERVECTOR_H_
#define VEMO_TESTING_TRAILERVECTOR_H_

namespace vemo {
namespace test {

inline constexpr char kVectorSeed[] =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr char kVectorPublicKey[] =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr char kVectorProduct[] = "example-board";
inline constexpr unsigned kVectorSecurityVersion = 3;
// The 262 signed bytes.
inline constexpr char kVectorContainer[] =
    "55deadbeef550000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000600000000"
    "00000000000000000000000000000000697a06fe07b4944520d93b5226416551"
    "f1e2d3c400000000000000000000000600000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000005e2eb54ab67dae13a55ba8dc51c22d15"
    "68656c6c6f0a";
// The 128-byte trailer that follows them.
inline constexpr char kVectorTrailer[] =
    "5a167ec3000200000000010621fe31dfa154a261e4963ce00b3aaec2b0be4083"
    "c44573522fe68b1da179895e118c6fde8c9ea2a328585e0dc2e983af15ac5407"
    "ad6d1bc7fbe70750f53423e6f060c29e6603e60a000000036578616d706c652d"
    "626f6172640000000000000000000000a22c98443d97fa867a6d9bc8745956a8";

}  // namespace test
}  // namespace vemo

#endif  // VEMO_TESTING_TRAILERVECTOR_H_
