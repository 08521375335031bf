#pragma once
// The key and command task and the steps a held seek key repeats.
#include <dab/engine.h>

namespace dab {

// Takes one entry of the key queue (called before the task runner).
void keyCommandTask();

// What a held seek key does: 1 up held, 2 up released, 3 down held,
// 4 down released, 0 none.
au8& KeyState();

struct EngineerModeState {
  au8 flag{0};
  au8 vberTarget{0};  // 2: both tuners
  au8 mainTask{0}, mainStep{0}, subTask{0}, subStep{0};
};
EngineerModeState& EngineerMode();
au8& AtmFollow();  // ATM follow flag

void sTune_NextFrequency(TunerTask* slot);
void sSeek_NextService(TunerTask* slot);
void sSeek_NextFrequency(TunerTask* slot);
void sTestMode_Enable(TunerTask* slot);
void sTestMode_Disable(TunerTask* slot);

// Binds the key task and the steps above.
void BindKeys();

}  // namespace dab
