#pragma once
// The body of a C entry point (or of a C++ one that must let no exception
// out) written in C++: what the body throws, std::bad_alloc above all,
// becomes the entry's failure answer with errno ENOMEM (EIO for any other
// standard exception). Whatever the body took must be held by objects that
// free it on the way out (a std::string, a unique_ptr, a lock guard). A
// thread's cancellation unwinds through it as through any frame.
#include <errno.h>

#include <exception>
#include <new>

namespace hu {

template <typename R, typename Body>
R no_throw(R fail, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::exception&) {
    errno = EIO;
  }
  return fail;
}

template <typename Body>
void no_throw_void(Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::exception&) {
    errno = EIO;
  }
}

}  // namespace hu
