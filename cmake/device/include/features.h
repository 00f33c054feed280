/* The C++ library's configuration asks for the C library's version with
 * glibc's macro. musl offers what those tests look for in glibc 2.34: no
 * gets, no obsolete isinf/isnan, every pthread function in libc itself. */
#include_next <features.h>
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) ((maj) < 2 || ((maj) == 2 && (min) <= 34))
#endif
