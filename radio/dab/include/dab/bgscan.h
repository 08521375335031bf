#pragma once
// The sub tuner's background scans: the band sweep (task 8), the dwell on
// found frequencies (task 9) and the SQ updates the sweep queues for the
// station database.
#include <dab/engine.h>
#include <dab/records.h>

#include <cstdint>

namespace dab {

// The alternative chosen for a DAB blending preparation.
StationRecord& BlendTarget();

void BindBackgroundScans();

// Task 8.
void mAllFreqScanProcess(TunerTask* slot);
void sAbortScan2(TunerTask* slot);
void sLoadGridTable(TunerTask* slot);
void sStartScan2(TunerTask* slot);
void sAll_Freq_WaitProcess(TunerTask* slot);
// Task 9 (steps 1-3 shared with task 8).
void mLivingBandProcess(TunerTask* slot);
void sLiving_WaitProcess(TunerTask* slot);
void sSelectServiceBeforeBlendig(TunerTask* slot);

// The next found frequency to dwell on, never `playing`; 0 when none is
// left. Marks are used up as it goes.
int32_t livingBandFreq(DAB_ReceiverState* rx, int32_t playing);

// Applies the queued sweep SQ values to the station database.
void drainSqUpdates();

// Inserts or updates the DelayDABTable row of the key; 1 on success.
int StoreDelayDab(const DelayMemDab& d);

}  // namespace dab
