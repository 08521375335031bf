#pragma once
// The following decisions: the quality class (DDF mode) of a tuner, the
// comparison of the two tuners and the 20 ms following step.
#include <dab/engine.h>

namespace dab {

// `sqSmoothed` unless it jumped more than 40 from `sq`.
int effectiveSq(const DAB_ReceiverState& rx);
// The worse of the SQ and AQ classes, 0 (best) to 4.
int ddfModeOf(int tunerId);
// A DAB alternative worth following in this mode.
bool hasDabTarget(int mode);
// Whether the sub tuner is good enough to take over from the main tuner.
bool Check_DDF_SQ();
// The link-back check while the audio comes from FM, then the start of the
// following by DDF mode.
void Following_Process();
// The following itself, by `linkStatus`.
void DDF_Process();
// Every 20 ms on the following thread.
void ddfStep();

void BindFollowing();

}  // namespace dab
