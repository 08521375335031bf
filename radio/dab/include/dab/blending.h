#pragma once
// Blending: the delay measurement between the playing DAB source and an
// alternative, the FM alignment kept in the background, the blend
// parameters taken from the delay memories, the alignment and blend
// commands, and the service linking control that carries out what the
// following logic asks for through `linkControl`.
#include <dab/engine.h>

#include <cstdint>

namespace dab {

// Engineer view of the linking (raised only in engineer mode).
struct LinkingRecord {
  char text[65] = {};
  DelayEventData dab{};
  DelayEventData fm{};
};
LinkingRecord& Linking();
// Replaces the engineer text and raises it (engineer mode only).
void engineerText(const char* text);

// Chip source numbers: 1 FM, 2 tuner 1, 3 tuner 2.
inline uint8_t sourceOf(int tunerId) { return uint8_t(tunerId + 1); }

// The following logic hands a request to the task thread: everything the
// request needs (target, blend parameters) is written before this store.
void postLinkControl(uint8_t value);
// The request as the task thread sees it, with everything written before it.
uint8_t takeLinkControl();

// The blend parameters into `AlignState`.
enum BlendKind { eBlend_DABtoDAB = 0, eBlend_DABtoFM, eBlend_FMtoMainDAB, eBlend_FMtoSubDAB };
void blendParams(BlendKind kind, int targetSource, bool seamless);

// Level data scaled by the alignment level (Q12), kept within 16 bits.
int32_t scaleLevel(int64_t num, int64_t den);

// Clears the target and sends the following back to choosing one.
void clearFollowTarget();
void clearBlendPrep();
// "FMDelay_Reset"; `withState` also clears `prepState` and `fmStatus`.
void FMDelay_Reset(bool withState);
// Whether the FM target may be blended: AV mode 7, not on FM, aligned and
// a PI that is the playing service or hard-linked to it.
bool fmValid();
// Engineer text, seamless DAB-FM parameters and the blend request.
void fmBlend(const char* log);

// Run by the idle task's entry every pass.
void Blending_Prepare_Process();
void ServiceLinking_Control();

// Task 10 steps 14 and 15, and the link back on the main slot.
void sBlending_TimeAlignment(TunerTask* slot);
void sBlending_StartBlending(TunerTask* slot);
void startLinkBack();
// Requested by the following logic: parameters and `linkControl` 6.
void linkBackStart();

void BindBlending();

}  // namespace dab
