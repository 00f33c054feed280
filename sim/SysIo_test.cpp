#include "sim/SysIo.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>

namespace vemo {
namespace sim {
namespace {

// Sets $JOBS (or unsets it, for nullptr) for one scope.
class JobsVariable {
 public:
  explicit JobsVariable(const char* value) {
    const char* old = std::getenv("JOBS");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv("JOBS", value, 1);
    } else {
      unsetenv("JOBS");
    }
  }
  ~JobsVariable() {
    if (had_) {
      setenv("JOBS", old_.c_str(), 1);
    } else {
      unsetenv("JOBS");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// $JOBS when it is a positive number up to 4096, else the CPUs the
// affinity mask allows, which taskset narrows.
TEST(ParallelJobsTest, JobsOrTheCpusThisProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCpus(), 1u);
  const struct {
    const char* jobs;
    unsigned int expected;
  } kCases[] = {{nullptr, 1}, {"3", 3},  {"4096", 4096}, {"0", 1},   {"-2", 1},
                {"x", 1},     {"3x", 1}, {"", 1},        {"4097", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.jobs == nullptr ? "unset" : c.jobs);
    JobsVariable jobs(c.jobs);
    EXPECT_EQ(ParallelJobs(), c.expected);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(UsableCpus(), static_cast<unsigned int>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace sim
}  // namespace vemo
