#pragma once
// Task 10 on the sub slot: tunes the following target, checks that its
// service is on air, stores the ensemble and selects the service's audio;
// the outcome goes into the following record's status.
#include <dab/engine.h>

namespace dab {

void BindAlternativeTune();

void sBlending_AbortScan(TunerTask* slot);
void sBlending_TuneTo(TunerTask* slot);
void sBlending_WaitSignal(TunerTask* slot);
void sBlending_WaitMci(TunerTask* slot);
void sBlending_Get_Ensemble_Info(TunerTask* slot);
void sBlending_SearchEnsemble(TunerTask* slot);
void Check_Service_Info(TunerTask* slot);
void sBlending_CheckComponentInfo(TunerTask* slot);
void sBlending_CheckComponentProperty(TunerTask* slot);
void sBlending_CheckSubChannelInfo(TunerTask* slot);
void sBlending_ServiceSelect(TunerTask* slot);
void sBlending_Tune_Ok(TunerTask* slot);
void sBlending_Tune_Fail(TunerTask* slot);

}  // namespace dab
