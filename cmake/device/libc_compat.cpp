// What the C++ library, compiled against glibc, expects of the C library
// beyond the functions musl shares with glibc. Linked into the test programs
// of the device build only (vemo_device_program): the upgrader links no
// member of the C++ library and is not linked with this layer at all
// (cmake/device/check-runtime-members shows what it links instead).
#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <string.h>

#include <array>
#include <cstddef>

extern "C" {

// glibc sets this while a process has one thread, and the C++ library then
// skips atomic reference counts. 0 ("not known to be single-threaded") keeps
// the atomic operations, which are right in every case.
char __libc_single_threaded = 0;

}  // extern "C"

namespace {

// glibc's locale object, as the C++ library's ctype facet reads it: it takes
// the classification and case tables from the three fields after the
// per-category data. musl reads only the category pointers at the front,
// and takes null ones for the C locale, so one object serves both.
struct GlibcLocale {
  const void* categories[13];
  const unsigned short* ctypeB;
  const int* ctypeToLower;
  const int* ctypeToUpper;
  const char* names[13];
};

// Tables index -128..255, as glibc's do, so a plain char indexes them too.
constexpr int kTableOffset = 128;
constexpr int kTableSize = 384;

constexpr unsigned short ClassBits(int c) {
  unsigned short bits = 0;
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool alpha = upper || lower;
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  const bool print = c >= 0x20 && c < 0x7f;
  const bool graph = c > 0x20 && c < 0x7f;
  const bool cntrl = (c >= 0 && c < 0x20) || c == 0x7f;
  if (upper) bits |= _ISupper;
  if (lower) bits |= _ISlower;
  if (alpha) bits |= _ISalpha;
  if (digit) bits |= _ISdigit;
  if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
    bits |= _ISxdigit;
  }
  if (space) bits |= _ISspace;
  if (print) bits |= _ISprint;
  if (graph) bits |= _ISgraph;
  if (c == ' ' || c == '\t') bits |= _ISblank;
  if (cntrl) bits |= _IScntrl;
  if (graph && !alpha && !digit) bits |= _ISpunct;
  if (alpha || digit) bits |= _ISalnum;
  return bits;
}

constexpr std::array<unsigned short, kTableSize> MakeClassTable() {
  std::array<unsigned short, kTableSize> table{};
  for (int i = 0; i < kTableSize; ++i) table[i] = ClassBits(i - kTableOffset);
  return table;
}

constexpr std::array<int, kTableSize> MakeCaseTable(bool upper) {
  std::array<int, kTableSize> table{};
  for (int i = 0; i < kTableSize; ++i) {
    const int c = i - kTableOffset;
    int mapped = c;
    if (upper && c >= 'a' && c <= 'z') mapped = c - 'a' + 'A';
    if (!upper && c >= 'A' && c <= 'Z') mapped = c - 'A' + 'a';
    table[i] = mapped;
  }
  return table;
}

constexpr std::array<unsigned short, kTableSize> kClassTable = MakeClassTable();
constexpr std::array<int, kTableSize> kToLower = MakeCaseTable(false);
constexpr std::array<int, kTableSize> kToUpper = MakeCaseTable(true);

GlibcLocale cLocale = {
    {},
    kClassTable.data() + kTableOffset,
    kToLower.data() + kTableOffset,
    kToUpper.data() + kTableOffset,
    {"C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C"},
};

bool IsCLocaleName(const char* name) {
  return name != nullptr && (name[0] == '\0' || strcmp(name, "C") == 0 ||
                             strcmp(name, "POSIX") == 0);
}

}  // namespace

extern "C" {

// The device has the C locale only. A named locale is refused, which the
// C++ library reports as an unsupported locale name.
locale_t __newlocale(int, const char* name, locale_t) {
  if (!IsCLocaleName(name)) {
    errno = ENOENT;
    return nullptr;
  }
  return reinterpret_cast<locale_t>(&cLocale);
}

// The one locale object is never copied or freed.
locale_t __duplocale(locale_t locale) { return locale; }

void __freelocale(locale_t) {}

}  // extern "C"
