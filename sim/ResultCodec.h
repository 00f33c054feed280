// The simulator's one wire format, for the Result carried from the
// simulator's namespace back to the caller's process and for the report the
// device's init sends the simulator: the fields of WireFields.h in order,
// numbers as 8-byte little-endian values, strings and lists as a count
// followed by their items.
#ifndef VEMO_SIM_RESULTCODEC_H_
#define VEMO_SIM_RESULTCODEC_H_

#include <string>

#include "sim/InitReport.h"
#include "sim/Result.h"

namespace vemo {
namespace sim {

std::string EncodeResult(const Result& result);
std::string EncodeInitReport(const InitReport& report);

// Return false, leaving *result or *report untouched, when `bytes` is not
// exactly one encoded value.
bool DecodeResult(const std::string& bytes, Result* result);
bool DecodeInitReport(const std::string& bytes, InitReport* report);

}  // namespace sim
}  // namespace vemo

#endif  // VEMO_SIM_RESULTCODEC_H_
