// FUZZ_CHECK(condition): aborts with the condition's text when it is false,
// which libFuzzer reports as a crash and keeps the input of. The targets use
// it for properties of the code under test, beyond "does not crash".
#ifndef VEMO_FUZZ_FUZZCHECK_H_
#define VEMO_FUZZ_FUZZCHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

#endif  // VEMO_FUZZ_FUZZCHECK_H_
