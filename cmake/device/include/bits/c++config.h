// The C++ library was configured against glibc 2.36; musl lacks the
// clock-selecting pthread waits it found there, so the headers use the
// portable waits instead.
#include_next <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
