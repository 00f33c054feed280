// Carries a Result from the simulator's namespace back to the caller's
// process as bytes: numbers as 8-byte little-endian values, strings and
// lists as a count followed by their items.
#ifndef VEMO_SIM_RESULTCODEC_H_
#define VEMO_SIM_RESULTCODEC_H_

#include <string>

#include "sim/Result.h"

namespace vemo {
namespace sim {

std::string EncodeResult(const Result& result);

// Returns false, leaving *result untouched, when `bytes` is not exactly one
// encoded Result.
bool DecodeResult(const std::string& bytes, Result* result);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_RESULTCODEC_H_
