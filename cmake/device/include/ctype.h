/* The C++ library's ctype facet tests glibc's class bits, which its
 * compiled code also holds; these are glibc's values on little-endian ARM.
 * The tables they index come from libc_compat.cpp. */
#include_next <ctype.h>
#ifndef _ISupper
#define _ISupper 0x0100
#define _ISlower 0x0200
#define _ISalpha 0x0400
#define _ISdigit 0x0800
#define _ISxdigit 0x1000
#define _ISspace 0x2000
#define _ISprint 0x4000
#define _ISgraph 0x8000
#define _ISblank 0x0001
#define _IScntrl 0x0002
#define _ISpunct 0x0004
#define _ISalnum 0x0008
#endif
