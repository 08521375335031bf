// Preloaded into dabsvcd on the bench only, until the tuner tasks exist: its
// initialisation step resets the chip, mutes and unmutes once through "dspd"
// and opens the command gate, as the real start-up and last-service tasks
// will. Resolves the engine's functions from the daemon itself.
#include <dab/daemon.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <log/log.h>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace {

void bench_start(dab::TunerTask* slot) {
  dab::SN_Reset();
  if (dab::DabRadioDaemon* d = dab::Daemon()) {
    d->muteAudio();
    d->unmuteAudio();
  }
  dab::Commands().gate = 1;
  ALOGI("bench tuner: chip reset, commands open");
  slot->step = uint8_t(slot->step.load() | dab::kDoneBit);
}

__attribute__((constructor)) void bind() { dab::BindTaskStep(dab::eTask_Initialize, 1, bench_start); }

}  // namespace
