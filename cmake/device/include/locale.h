/* The C++ library's locale model names the locale type by glibc's name. */
#include_next <locale.h>
#ifndef VEMO_COMPAT_LOCALE_T
#define VEMO_COMPAT_LOCALE_T
typedef locale_t __locale_t;
#endif
