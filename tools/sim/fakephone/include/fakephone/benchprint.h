#pragma once
// The lines the bench programs print: who did it (padded to a column), what
// happened; lines from several threads never mix. `fail` prints the failed
// step and ends the program with status 1.
#include <cstdarg>

namespace fakephone::bench {

// The width of the "who" column (9 unless set).
void setWhoWidth(int width);
void vsay(const char* who, const char* fmt, va_list ap);
void say(const char* who, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "FAILED <step>", or "<who> FAILED: <step>" when who is given.
[[noreturn]] void fail(const char* step, const char* who = nullptr);

}  // namespace fakephone::bench
