// The whole C++ runtime the device program needs. Its code is compiled
// without exceptions or RTTI, so what remains of the runtime is the heap
// operators and the few library helpers that would throw. Defining them here
// keeps every member of the compiler's libstdc++.a and libgcc_eh.a, which
// are built against glibc, out of the program.
//
// Nothing in the device code catches, so a throw already ended the program
// in abort(); these helpers end it the same way, without the unwinder. When
// memory runs out, operator new calls the handler the program set with
// std::set_new_handler (the runner's ends the run through what of the
// hand-off needs no memory) as the standard has it, and aborts without one.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::new_handler newHandler = nullptr;

}  // namespace

namespace std {

new_handler set_new_handler(new_handler handler) noexcept {
  const new_handler previous = newHandler;
  newHandler = handler;
  return previous;
}

new_handler get_new_handler() noexcept { return newHandler; }

}  // namespace std

void* operator new(std::size_t size) {
  for (;;) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) return p;
    const std::new_handler handler = newHandler;
    if (handler == nullptr) std::abort();
    handler();
  }
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace std {

// The library's throw helpers, as its headers declare them.
void __throw_bad_alloc() { abort(); }
void __throw_bad_array_new_length() { abort(); }
void __throw_length_error(const char*) { abort(); }
void __throw_logic_error(const char*) { abort(); }
void __throw_out_of_range(const char*) { abort(); }
void __throw_out_of_range_fmt(const char*, ...) { abort(); }
void __throw_invalid_argument(const char*) { abort(); }
void __throw_bad_function_call() { abort(); }

// A failed library assertion (_GLIBCXX_ASSERTIONS).
void __glibcxx_assert_fail(const char*, int, const char*,
                           const char*) noexcept {
  abort();
}

}  // namespace std
