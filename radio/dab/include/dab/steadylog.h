#pragma once
// The lines of the rounds a playing radio repeats while nothing changes: the
// sub tuner's background scans, the main tuner's periodic re-read of its
// ensemble, the saves they ask for that find nothing new. A line is written
// when its kind first comes and whenever what it says changes; its repeats
// are counted and summed up once a minute ("N more lines of kind K unchanged
// in the last M s"). With the property "dabsvcd.debug" set to 1 every line
// is written as it comes.
#include <hu/repeatlog.h>

namespace dab {

hu::RepeatSummary& SteadyLines();

// One line of a round at `priority`, folded by `kind` while its text stays
// the same. True when it was written.
bool SteadyLine(int priority, const char* kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace dab
