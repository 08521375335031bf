// The alternative tune (task 10, steps 1-13). Any failure ends in step 13,
// which the following logic reads from the following status.
#include <dab/alttune.h>
#include <dab/encoders.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>
#include <log/log.h>

#include <cstring>

#undef LOG_TAG
// Moves one receiver to the service named in Ddf() and selects it there, as a chain of steps that
// advance by writing slot->step; a step that leaves it alone is waiting or looping. The target
// travels in TargetStation(): step 2 fills it from the database, step 10 may replace it, and step
// 11 selects it. If the tuner's ensemble already matches the target, step 6 jumps straight to the
// selection, otherwise steps 7 to 10 collect and store the services first. Waits are bounded by
// Timers().blend, and followStatus carries the result out, 3 for success and 2 for failure.
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

constexpr uint8_t kFail = 13;

// Adds the done bit and keeps the step number, so the slot still shows which step it ended in.
void stop_step(TunerTask* slot) { slot->step = uint8_t(slot->step.load() | kDoneBit); }
int seek_stop_level() { return Settings().get(DabSetting::SeekStopLevel); }

}  // namespace

void sBlending_AbortScan(TunerTask* slot) {
  ALOGI("sBlending_AbortScan\n");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  if (!rx || !SYS_Command([&] { return AbortScan_cmd(tuner); }, &rx->abortScan)) {
    ALOGE("[Error] sAbortScan2\n");
    stop_step(slot);
    return;
  }
  // The step number is left unchanged on any other reply, so the next run of this step sends the
  // abort again.
  if (rx->abortScan.load() != 21) {
    ALOGW("ABORT SCAN Retry");
    return;
  }
  slot->step = 2;
}

void sBlending_TuneTo(TunerTask* slot) {
  ALOGI("sBlending_TuneTo\n");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  DdfState& d = Ddf();
  StationRecord t;
  ClearStation(&t);
  t.Freq = int32_t(d.targetFreq.load());
  t.Eid = d.targetEid.load();
  t.Sid = int32_t(d.targetSid.load());
  // The bare target is published before the lookup; it is replaced by the full stored row only
  // once that row is found.
  TargetStation().set(t);
  ALOGI("Target Service: (%d)(%04X)(%04X)", t.Freq, unsigned(t.Eid), unsigned(t.Sid));
  int uid = GetPrimaryUid(t.Freq, t.Eid, t.Sid);
  StationRecord row;
  ClearStation(&row);
  // Only a service already in the database can be tuned to: without a stored row, or with a row
  // whose frequency is 0, the chain fails before the receiver is touched.
  if (!rx || uid <= 0 || GetStationByUid(uid, &row) != 1 || row.Freq == 0) {
    slot->step = kFail;
    return;
  }
  TargetStation().set(row);
  // These flags must be cleared before the tune command. A 1 left from the previous channel would
  // let steps 3, 4 and 7 pass without anything received on the new one.
  rx->signalPresent = 0;
  rx->mciAvailable = 0;
  rx->serviceInfoReady = 0;
  if (!SYS_Command([&] { return TuneTo_cmd(tuner, uint32_t(t.Freq), 0); }, &rx->tune)) {
    slot->step = kFail;
    return;
  }
  Timers().blend = 10;
  slot->step = 3;
}

void sBlending_WaitSignal(TunerTask* slot) {
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  // The timeout is tested first, so a signal seen only once the timer stands at 0 still counts as
  // a failure.
  if (Timers().blend.load() == 0) {
    slot->step = kFail;
  } else if (rx->signalPresent.load() == 1) {
    // This reload has to last beyond step 4: Check_Service_Info in step 7 tests the same timer and
    // nothing in between sets it again.
    Timers().blend = 20;
    slot->step = 4;
  }
}

void sBlending_WaitMci(TunerTask* slot) {
  DAB_ReceiverState* rx = Receiver(slot->tunerId);
  if (Timers().blend.load() == 0)
    slot->step = kFail;
  else if (rx->mciAvailable.load() == 1)
    slot->step = 5;
}

void sBlending_Get_Ensemble_Info(TunerTask* slot) {
  ALOGI("sBlending_Get_Ensemble_Info");
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  // Cleared here so that an error read at the end of step 10 belongs to this collection and not to
  // an earlier one.
  rx->infoError = 0;
  if (!SYS_Command([&] { return GetEnsembleInfo_req(tuner); }, &rx->ensembleInfo)) {
    slot->step = kFail;
    return;
  }
  slot->step = 6;
}

void sBlending_SearchEnsemble(TunerTask* slot) {
  const StationRecord t = TargetStation().get();
  const EnsembleInfo& e = EnsembleOf(slot->tunerId);
  // Both frequency and ensemble id must match to skip the collection. The same frequency with
  // another Eid goes to step 7, because the stored rows may then describe a different ensemble.
  slot->step = t.Freq == e.hdr.Freq && t.Eid == e.hdr.Eid ? 11 : 7;
}

void Check_Service_Info(TunerTask* slot) {
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  if (Timers().blend.load() == 0) {
    slot->step = kFail;
    return;
  }
  if (rx->serviceInfoReady.load() != 1) return;
  // The flag is consumed before the request, so one ready signal leads to one request. An empty
  // service list is treated like a failed command.
  rx->serviceInfoReady = 0;
  ALOGI("Check_Service_Info");
  if (!SYS_Command([&] { return GetServiceInfo_req(tuner); }, &rx->serviceInfo) || rx->serviceCount.load() == 0) {
    slot->step = kFail;
    return;
  }
  rx->serviceIndex = 0;
  slot->step = 8;
}

// Steps 8 and 9 form a nested loop over services and their components. With serviceCount 2, index
// 0 goes through step 9 and returns as 1, index 1 returns as 2, and the third visit here ends the
// loop in step 10.
void sBlending_CheckComponentInfo(TunerTask* slot) {
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  int i = rx->serviceIndex.load();
  if (i < rx->serviceCount.load() && i < kMaxEntries) {
    // Reset before the request, so a service for which no components are reported gives step 9
    // nothing to walk and it moves on to the next service.
    rx->propIndex = 0;
    rx->propCount = 0;
    uint32_t sid = rx->serviceIdList[i];
    if (!SYS_Command([&] { return GetComponentInfo_req(tuner, sid, 1); }, &rx->componentInfo)) {
      slot->step = kFail;
      return;
    }
    slot->step = 9;
  } else {
    // Step 10 reuses this index to walk the ensemble's entries, so it has to start from 0 again.
    rx->serviceIndex = 0;
    slot->step = 10;
  }
}

void sBlending_CheckComponentProperty(TunerTask* slot) {
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  int p = rx->propIndex.load();
  if (p < rx->propCount.load() && p < kMaxEntries) {
    // The modulo keeps the index inside the array whatever value the shared counter holds.
    uint32_t sid = rx->serviceIdList[rx->serviceIndex.load() % kMaxEntries];
    uint16_t comp = rx->propComponentId[p];
    uint32_t kind = rx->propIsSecondary[p] ? 2 : 1;
    if (!SYS_Command([&] { return GetComponentProperty_req(tuner, comp, sid, kind); }, &rx->componentProperty)) {
      slot->step = kFail;
      return;
    }
    // The step stays at 9, so one property is requested per run until propIndex reaches propCount.
    rx->propIndex = uint8_t(p + 1);
  } else {
    rx->serviceIndex = uint8_t(rx->serviceIndex.load() + 1);
    slot->step = 8;
  }
}

// Requests sub-channel data for one ensemble entry per run; only after the last one does it decide
// on storing and look the target up again.
void sBlending_CheckSubChannelInfo(TunerTask* slot) {
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  EnsembleInfo& e = EnsembleOf(tuner);
  int i = rx->serviceIndex.load();
  if (i < e.hdr.Numcomp && i < kMaxEntries) {
    const StationRecord& en = e.entries[i];
    if (!SYS_Command([&] { return GetSubChannelInfo_req(tuner, en.Intrcompid, uint32_t(en.Sid)); },
                 &rx->subChannelInfo)) {
      slot->step = kFail;
      return;
    }
    rx->serviceIndex = uint8_t(i + 1);
    return;
  }
  // After an error during the collection nothing is stored, but the lookup below still runs
  // against the rows the database already has.
  if (rx->infoError.load() == 1) {
    rx->infoError = 0;
  } else if (e.hdr.Numcomp > 0 && e.hdr.Eid != 0) {
    e.hdr.Sq = rx->sq.load();
    // An ensemble received below the seek stop level is not written.
    if (e.hdr.Sq >= seek_stop_level()) storeEnsemble(e);
  }
  ALOGI("BLENDING SQL:%d, %d\n", int(e.hdr.Numcomp), CountAllRows());
  StationRecord t = TargetStation().get();
  StationRecord row;
  ClearStation(&row);
  // Searches with the Eid just received rather than the target's, so the target follows a changed
  // ensemble id on its frequency. It must come after storeEnsemble, whose new rows it may need.
  if (GetPrimaryStation(t.Freq, e.hdr.Eid, t.Sid, &row) == 1) {
    t = row;
    TargetStation().set(t);
    ALOGI("Target Service Change: (%d)(%04X)(%04X)", t.Freq, unsigned(t.Eid), unsigned(t.Sid));
    slot->step = 11;
  } else {
    ALOGE("Select Fail\n");
    slot->step = kFail;
  }
}

void sBlending_ServiceSelect(TunerTask* slot) {
  const StationRecord t = TargetStation().get();
  ALOGI("sBlending_ServiceSelect(%s)", t.Complabel);
  uint8_t tuner = slot->tunerId;
  DAB_ReceiverState* rx = Receiver(tuner);
  bool ok = SYS_Command([&] { return SelectService2_cmd(tuner, uint32_t(t.Sid), 0, 1, 1, 0, t.Intrcompid); },
                    &rx->selectService);
  uint8_t st = rx->selectService.load();
  // An accepted command is not enough: reply values 3 and 8 also count as failure.
  slot->step = ok && st != 3 && st != 8 ? 12 : kFail;
}

void sBlending_Tune_Ok(TunerTask* slot) {
  ALOGI("sBlending_Tune_Ok");
  Ddf().followStatus = 3;
  Timers().sqFailHold = 10;
  stop_step(slot);
}

void sBlending_Tune_Fail(TunerTask* slot) {
  ALOGE("sBlending_Tune_Fail\n");
  Ddf().followStatus = 2;
  stop_step(slot);
}

void BindAlternativeTune() {
  // The position in this array is the step number less one: steps[10], the service selection,
  // becomes step 11. The steps name their successors by literal number, so inserting or moving an
  // entry means changing those numbers and kFail too.
  const TaskFn steps[] = {sBlending_AbortScan,          sBlending_TuneTo,
                          sBlending_WaitSignal,         sBlending_WaitMci,
                          sBlending_Get_Ensemble_Info,  sBlending_SearchEnsemble,
                          Check_Service_Info,           sBlending_CheckComponentInfo,
                          sBlending_CheckComponentProperty, sBlending_CheckSubChannelInfo,
                          sBlending_ServiceSelect,      sBlending_Tune_Ok,
                          sBlending_Tune_Fail};
  for (int i = 0; i < 13; i++) BindTaskStep(eTask_Blending, i + 1, steps[i]);
}

}  // namespace dab
