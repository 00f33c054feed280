// The C++ library was configured against glibc 2.36; musl lacks the
// clock-selecting pthread waits it found there, so the headers use the
// portable waits instead.
#include_next <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK

// Code built without exceptions (the device program's) instantiates the
// string members it uses itself, instead of calling the library's explicit
// instantiations, which are compiled with exceptions and would bring the
// unwinder and the rest of the C++ runtime into the program.
#ifndef __cpp_exceptions
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE -1
#endif
