// operator new of the preload hucallfail (callfail_preload.c): one of 64 KiB
// or more fails while the "alloc" kind does, as new fails: it throws
// std::bad_alloc, and the nothrow form answers null. Each forwards to the
// next definition, the sanitizer's where one runs.
#include <dlfcn.h>

#include <cstddef>
#include <new>

extern "C" int hu_callfail_alloc_fails(size_t n);

namespace {

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using New = void* (*)(size_t);
using NewNothrow = void* (*)(size_t, const std::nothrow_t&);

void* take(size_t n, New fn) {
  if (hu_callfail_alloc_fails(n)) throw std::bad_alloc();
  return fn(n);
}

void* take(size_t n, NewNothrow fn) {
  if (hu_callfail_alloc_fails(n)) return nullptr;
  return fn(n, std::nothrow);
}

}  // namespace

void* operator new(size_t n) {
  static const New fn = next<New>("_Znwm");
  return take(n, fn);
}

void* operator new[](size_t n) {
  static const New fn = next<New>("_Znam");
  return take(n, fn);
}

void* operator new(size_t n, const std::nothrow_t&) noexcept {
  static const NewNothrow fn = next<NewNothrow>("_ZnwmRKSt9nothrow_t");
  return take(n, fn);
}

void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  static const NewNothrow fn = next<NewNothrow>("_ZnamRKSt9nothrow_t");
  return take(n, fn);
}
