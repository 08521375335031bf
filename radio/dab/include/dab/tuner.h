#pragma once
// The tuner work bound into the engine's task table: the chip's
// initialisation, the last service at wake-up and the idle task's release.
#include <dab/engine.h>
#include <dab/fig.h>

#include <cstdint>

namespace dab {

// Band III channel centres in kHz, 5A to 13F with 10N, 11N and 12N.
constexpr int kGridCount = 41;
extern const uint32_t kGrid[kGridCount];

// The grid frequency after (up) or before the given one, wrapping at the
// ends; an off-grid value gives the first going up and the last going down.
uint32_t gridNeighbour(uint32_t freq, int up);

// Binds the tuner's entries and steps (and leaves the others' as they are).
void BindTuningPath();

// Task 1: the entry and its three steps.
void mInitialize(TunerTask* slot);
void sReset_Error(TunerTask* slot);
void sSystem_Initialize(TunerTask* slot);
void sReceiver_Initialize(TunerTask* slot);
// The chip restarted by itself: both slots start over from its reset, the
// clients are told nothing plays, and the main slot selects again what it
// played once the receivers are back (the runner calls it through the
// engine's hooks).
void DAB_ChipRestarted();
// Task 3: wake-up with the last service.
void mWakeUpProcess(TunerTask* slot);
void sLoad_LSM(TunerTask* slot);
void sTracking(TunerTask* slot);
// Task 2.
void mIdleProcess(TunerTask* slot);
void sIdle_Process(TunerTask* slot);
void sUpdateReconfiguration(TunerTask* slot);

// The tuning chain shared by tasks 2, 4, 5 and 6 (each step looks at the
// slot's task for its successor).
void sCREATE_TARGETLIST(TunerTask* slot);
void sTune_to(TunerTask* slot);
void sWait_DabSignal(TunerTask* slot);
void sWait_MciSi(TunerTask* slot);
void sGet_Ensemble_Info(TunerTask* slot);
void sSearch_Ensemble_DB(TunerTask* slot);
void sCheck_Service_Info(TunerTask* slot);
void sCheck_Component_Info(TunerTask* slot);
void sCheck_Component_Property(TunerTask* slot);
void sCheck_SubChannel_Info(TunerTask* slot);
void sService_Select(TunerTask* slot);
void sData_Service_Selcet(TunerTask* slot);
void sTune_Fail(TunerTask* slot);
void mSelectProcess(TunerTask* slot);
void sModeChange_ResetBlending(TunerTask* slot);

// Writes an ensemble's services into the station database (labels completed
// from stored rows); the number of rows written. Rows written ask for a save.
int storeEnsemble(const EnsembleInfo& e);

// Asks the DAB-FM following step to save the databases once the backup delay
// has run out; a save already asked for is not put off.
constexpr int kSaveDelaySeconds = 4;
void requestSave();

}  // namespace dab
