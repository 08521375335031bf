// State record, opening and configuration, the settings store and the mixer.
#include "internal.h"

#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/repeatlog.h>
#include <tinyalsa/asoundlib.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace krv {
namespace {

// Owns the board's life from open to close: it opens the DSP, the optional pre-amplifier and the
// ALSA mixer, fills the device state from the settings store, and releases it all once running
// calls have left. Calls on a device or mixer pass through that record's gate, and waits on a
// device end early when a close or shutdown begins. The rest supports this: a store reader that
// retries and checks, mute masks that write to the chip only on the first and last reason, and a
// saver for equalizer bands. Opening must finish the gate, lock and condition before
// configuration, which uses them.
int stdout_printer(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stdout, fmt, ap);
  va_end(ap);
  return n;
}

int stderr_printer(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return n;
}

int log_info_printer(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __android_log_vprint(ANDROID_LOG_INFO, "D3_KRV500", fmt, ap);
  va_end(ap);
  return n;
}

int log_error_printer(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __android_log_vprint(ANDROID_LOG_ERROR, "D3_KRV500", fmt, ap);
  va_end(ap);
  return n;
}

constexpr unsigned long kFtsWrite = 0x3000;
constexpr unsigned long kFtsRead = 0x3001;
constexpr unsigned long kFtsHwVersion = 0x8000;
constexpr int kAttempts = 100;
// d3_run_check writes 1 here; the chip's power-on clears it.
constexpr uint32_t kRunCheckRequest = 0xF44724;

// A record is accepted when bytes 0 to 2 are 0x41, 0x56 and 0x4E. Byte 3 is masked off, since
// krv500_d3_config reads it as a value of its own. A zeroed record is refused.
bool letters_ok(const uint8_t* rec) {
  uint32_t w = (uint32_t)rec[0] | (uint32_t)rec[1] << 8 | (uint32_t)rec[2] << 16 | (uint32_t)rec[3] << 24;
  return (w & 0xFFFFFF) == 0x4E5641;
}

// One attempt without a retry; the caller repeats it. A failed open or ioctl gives -1, so a
// negative result means that no version was read.
int get_hw_version_once() {
  int fd = hu_dev_open("/dev/fts", O_RDWR);
  if (fd < 0) {
    KRV_E(kTagDev, "fts device open failed !!");
    return -1;
  }
  int v = -1;
  if (hu_dev_ioctl(fd, kFtsHwVersion, &v) < 0) v = -1;
  hu_dev_close(fd);
  return v;
}

const char* const kControls[6] = {"DSP_RESET", "DSP_FASTMUTE", "DSP_BOOT_STATUS", "DSP_AMP_CLIP_IND", "AMP", "PRE_AMP"};

// A control's current text, or null; the caller is a call on the mixer (or
// its open or close).
const char* mixer_value(krv500_mixer* m, const char* control) {
  if (!m || !m->mixer || !control) return nullptr;
  struct mixer_ctl* ctl = mixer_get_ctl_by_name(m->mixer, control);
  if (!ctl) return nullptr;
  int v = mixer_ctl_get_value(ctl, 0);
  if (v < 0) return nullptr;
  // The text belongs to the tinyalsa mixer and lasts only until mixer_close; mixer_get copies it
  // into a string for that reason.
  return mixer_ctl_get_enum_string(ctl, (unsigned)v);
}

void print_controls(krv500_mixer* m, const char* fn) {
  for (const char* name : kControls) {
    const char* v = mixer_value(m, name);
    print_info("%s(): %s: %s\n", fn, name, v ? v : "(?)");
  }
}

int byte_at(const uint8_t* rec, int off) { return rec[off]; }

}  // namespace

d3_printer print_info = stdout_printer;
d3_printer print_error = stderr_printer;

void switch_printers_to_log() {
  // With a terminal on standard input the printers stay on standard output and error; otherwise
  // they go to the log. Nothing here switches them back.
  if (isatty(STDIN_FILENO)) return;
  print_info = log_info_printer;
  print_error = log_error_printer;
}

void wait_ms(int ms) { hu_msleep((uint64_t)ms); }

bool wait_ms(krv500_d3_dev* dev, int ms) {
  Board* b = board_of(dev);
  // The deadline is absolute, so a wakeup for another reason does not lengthen the pause. The cast
  // comes before the multiplication because 3000 ms in nanoseconds would overflow an int.
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)ms * 1000000;
  pthread_mutex_lock(&b->mu);
  // The check is made under mu. Close and shutdown broadcast under the same lock after their flag
  // is set, so the signal cannot fall between this check and the wait.
  while (!closing(dev) && hu_cond_wait_until(&b->wake, &b->mu, deadline) != ETIMEDOUT) {
  }
  const bool open = !closing(dev);
  pthread_mutex_unlock(&b->mu);
  return open;
}

namespace {

// The attempts of one read or save of the settings store, which may run a
// hundred times 10 ms apart: each kind of failure is written when it first
// comes and its repeats counted into one line at the call's end.
struct Attempts {
  hu::RepeatLog lines{ANDROID_LOG_ERROR, "", nullptr, 60000};
  ~Attempts() { lines.ok(); }
  // The format attribute counts the hidden this pointer as argument 1, which makes fmt number 4
  // and its values start at 5.
  __attribute__((format(printf, 4, 5))) void line(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    lines.vfail(prio, tag, fmt, ap);
    va_end(ap);
  }
};

// Opens the store, reads one record and checks its leading bytes. On failure rec may already have
// been written to, so its content must not be taken as a valid record.
int read_record_once(uint8_t* rec, const char* tag, Attempts* a) {
  int fd = hu_dev_open("/dev/fts", O_RDWR);
  if (fd < 0) {
    a->line(ANDROID_LOG_ERROR, tag, "fts device open failed !!");
    return -1;
  }
  int r = hu_dev_ioctl(fd, kFtsRead, rec);
  hu_dev_close(fd);
  if (r < 0) {
    a->line(ANDROID_LOG_ERROR, tag, "fts ioctl failed !!");
    return -1;
  }
  if (!letters_ok(rec)) {
    a->line(ANDROID_LOG_ERROR, tag, "fts ioctl failed !! invalid datas");
    return -1;
  }
  return 0;
}

}  // namespace

int read_record(krv500_d3_dev* dev, uint8_t* rec, const char* tag, const char* retry_line) {
  Attempts a;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    if (attempt > 0) {
      // The first attempt has no pause, so a hundred attempts wait 99 times 10 ms, just under a
      // second, plus the time of the reads. A close gives the same -1 as a failure; callers tell
      // them apart with closing().
      if (!wait_ms(dev, 10)) return -1;
      if (retry_line) a.line(ANDROID_LOG_INFO, tag, "%s", retry_line);
    }
    if (read_record_once(rec, tag, &a) == 0) return 0;
  }
  return -1;
}

void sanitize_record(uint8_t* rec, const char* tag) {
  struct Range {
    int first, last, max, neutral;
  };
  // Bytes the board reads from the store: tone, balance and fader, crossover
  // levels, chime, MX modes and the user preset.
  static constexpr Range kRanges[] = {
      {74, 75, 30, 15}, {76, 78, 28, 14}, {84, 84, 6, 3},    {121, 121, 12, 12}, {124, 124, 12, 12},
      {127, 127, 12, 12}, {136, 142, 3, 0}, {154, 154, 9, 0},
  };
  // Both ends of a range are included, and the bytes are unsigned, so only the upper limit needs a
  // test. A tone byte of 40 is above 28 and becomes 14, which krv500_d3_config turns into a tone
  // of 0.
  for (const Range& r : kRanges)
    for (int off = r.first; off <= r.last; off++)
      if (rec[off] > r.max) {
        KRV_E(tag, "settings byte %d out of range (%d), using %d", off, rec[off], r.neutral);
        rec[off] = (uint8_t)r.neutral;
      }
}

// A mask is empty exactly when the chip plays: a mute or unmute that failed
// leaves the mask as it was, so the next add or remove writes it again.
int main_mute_add(krv500_d3_dev* dev, int bit) {
  int r = 0;
  // Only the first reason writes to the chip. With reasons 1 and 2 added in turn the mask goes 0,
  // 1, 3, and the second add changes just the mask.
  if (dev->main_mute == 0) r = d3_adsp_mute_on_off(dev->dsp, kStream, 1);
  if (r == 0) dev->main_mute |= bit;
  return r;
}

int main_mute_remove(krv500_d3_dev* dev, int bit) {
  int r = 0;
  // True only when this is the sole reason left: with mask 3, removing 1 leaves 2 and the chip
  // stays muted, and removing 2 then unmutes it. Removing a reason that is not held writes
  // nothing.
  if (dev->main_mute == bit) r = d3_adsp_mute_on_off(dev->dsp, kStream, 0);
  if (r == 0) dev->main_mute &= ~bit;
  return r;
}

int six_mute_add(krv500_d3_dev* dev, int bit) {
  int r = 0;
  if (dev->six_channel_mute == 0) r = krv500_d3_mutesix_control(dev, 1);
  if (r == 0) dev->six_channel_mute |= bit;
  return r;
}

int six_mute_remove(krv500_d3_dev* dev, int bit) {
  int r = 0;
  // Same rule as for the main mute, but the write goes through krv500_d3_mutesix_control, itself a
  // board call.
  if (dev->six_channel_mute == bit) r = krv500_d3_mutesix_control(dev, 0);
  if (r == 0) dev->six_channel_mute &= ~bit;
  return r;
}

int preamp_main(krv500_d3_dev* dev, const uint8_t* vol6) {
  return dev->preamp ? d3_preamp_main_vol(dev->preamp, vol6) : kNoDevice;
}
int preamp_ext1(krv500_d3_dev* dev, int level) {
  return dev->preamp ? d3_preamp_ext1_vol(dev->preamp, level) : kNoDevice;
}
int preamp_ext2(krv500_d3_dev* dev, int level) {
  return dev->preamp ? d3_preamp_ext2_vol(dev->preamp, level) : kNoDevice;
}
int preamp_ext_mix(krv500_d3_dev* dev, int on) {
  return dev->preamp ? d3_preamp_ext_vol_mix(dev->preamp, on, 0) : kNoDevice;
}

std::string mixer_get(krv500_d3_dev* dev, const char* control) {
  // The result is copied at once, so it stays valid after the mixer is closed. An empty string
  // stands for a missing control, a failed read and a refused call alike.
  const char* v = krv500_alsa_mixer_get_val(dev->mixer, control);
  return v ? v : "";
}

int mixer_set(krv500_d3_dev* dev, const char* control, const char* value) {
  return krv500_alsa_mixer_set_val(dev->mixer, control, value);
}

}  // namespace krv

using namespace krv;

extern "C" {

// The returned pointer lies inside a larger allocation that begins with the gate. It must go back
// through krv500_alsa_mixer_close and never straight to free.
krv500_mixer* krv500_alsa_mixer_open(int card) {
  struct mixer* mx = mixer_open((unsigned)card);
  if (!mx) return nullptr;
  auto* x = static_cast<Mixer*>(calloc(1, sizeof(Mixer)));
  if (!x) {
    // mixer_close may change errno, so the allocation error is kept across it for the caller.
    int e = errno;
    mixer_close(mx);
    errno = e;
    return nullptr;
  }
  hu_call_gate_init(&x->gate);
  krv500_mixer* m = &x->m;
  m->mixer = mx;
  print_controls(m, "krv500_alsa_mixer_open");
  return m;
}

void krv500_alsa_mixer_close(krv500_mixer* m) {
  if (!m) return;
  // The closer counts as a call, so a second closer never finds the record
  // freed under it; that one leaves the freeing to the first.
  hu_call_gate* g = gate_of(m);
  if (!hu_call_gate_enter(g)) return;
  if (!hu_call_gate_begin_close(g)) {
    hu_call_gate_leave(g);
    return;
  }
  // The count of 1 is the closer's own entry; waiting for 0 would never end.
  hu_call_gate_wait_calls(g, 1);
  // Reads the controls directly through mixer_value: krv500_alsa_mixer_get_val would be refused
  // now that the close has begun.
  print_controls(m, "krv500_alsa_mixer_close");
  mixer_close(m->mixer);
  hu_call_gate_destroy(g);
  free(reinterpret_cast<char*>(m) - offsetof(Mixer, m));
  print_info("%s()\n", "krv500_alsa_mixer_close");
}

const char* krv500_alsa_mixer_get_val(krv500_mixer* m, const char* control) {
  KRV_CALL(m, nullptr);
  return mixer_value(m, control);
}

int krv500_alsa_mixer_set_val(krv500_mixer* m, const char* control, const char* value) {
  // A closing mixer, a null argument and an unknown control all give -2; past these checks the
  // result is that of tinyalsa.
  KRV_CALL(m, -2);
  if (!m || !m->mixer || !control || !value) return -2;
  struct mixer_ctl* ctl = mixer_get_ctl_by_name(m->mixer, control);
  if (!ctl) return -2;
  return mixer_ctl_set_enum_by_string(ctl, value);
}

// Acquires the DSP, pre-amplifier, mixer and record in that order, and each failure releases what
// was already opened and returns null. A settings read that fails does not stop the open, because
// krv500_d3_config reports no result.
krv500_d3_dev* krv500_d3_open(const char* path, int card, int debug) {
  switch_printers_to_log();
  KRV_I(kTagDev, "dev - krv500_d3_open!!!");
  print_info("%s(): %s, %d, %d\n", "krv500_d3_open", path ? path : "(null)", card, debug);
  d3_handle* dsp = d3_open(path, 0x1C, debug);
  if (!dsp) return nullptr;
  preamp_handle* preamp = preamp_open("/dev/i2c-1", 0x40);
  // A board without a pre-amplifier has no node for it. One that is there
  // and cannot be opened (no descriptors, no memory) would leave the volumes
  // it holds unset for good: the board does not open.
  if (!preamp && errno != ENOENT && errno != ENODEV && errno != ENXIO) {
    const int e = errno;
    print_error("%s(): could not open the pre-amplifier: %s\n", "krv500_d3_open", strerror(e));
    d3_close(dsp);
    errno = e;
    return nullptr;
  }
  krv500_mixer* mixer = krv500_alsa_mixer_open(card);
  if (!mixer) {
    print_error("%s(): could not open mixer for card %d: %s\n", "krv500_d3_open", card, strerror(errno));
    d3_close(dsp);
    if (preamp) preamp_close(preamp);
    return nullptr;
  }
  auto* b = static_cast<Board*>(calloc(1, sizeof(Board)));
  if (!b) {
    print_error("%s(): malloc: %s\n", "krv500_d3_open", strerror(errno));
    krv500_alsa_mixer_close(mixer);
    d3_close(dsp);
    if (preamp) preamp_close(preamp);
    return nullptr;
  }
  // These three must be ready before krv500_d3_config below, which enters the gate and pauses on
  // mu and wake between its retries.
  hu_call_gate_init(&b->gate);
  pthread_mutex_init(&b->mu, nullptr);
  pthread_cond_init(&b->wake, nullptr);
  krv500_d3_dev* dev = &b->dev;
  dev->dsp = dsp;
  dev->preamp = preamp;
  dev->mixer = mixer;
  dev->debug = debug;
  krv500_d3_config(dev);
  krv500_d3_view(dev);
  return dev;
}

// Marks the gate, wakes the pauses, stops the chip transfers, waits for the calls to leave, and
// only then closes handles and frees the record. It must not be called from inside another board
// call, whose entry it would wait for without end.
void krv500_d3_close(krv500_d3_dev* dev) {
  if (!dev) return;
  auto* b = reinterpret_cast<Board*>(reinterpret_cast<char*>(dev) - offsetof(Board, dev));
  // The closer counts as a call, so a second closer never finds the record
  // freed under it; that one leaves the freeing to the first.
  if (!hu_call_gate_enter(&b->gate)) return;
  if (!hu_call_gate_begin_close(&b->gate)) {
    hu_call_gate_leave(&b->gate);
    return;
  }
  // The gate is already marked as closing, so a woken call sees that in wait_ms and returns
  // kNoDevice.
  pthread_mutex_lock(&b->mu);
  pthread_cond_broadcast(&b->wake);
  pthread_mutex_unlock(&b->mu);
  // A call in progress may sit in a pause of the chip's own: ended too, and
  // the chip handles are closed only once that call has left.
  if (dev->dsp) d3_shutdown(dev->dsp);
  if (dev->preamp) d3_shutdown(reinterpret_cast<d3_handle*>(dev->preamp));
  // From here on the closer is alone with the record: new calls are refused and the earlier ones
  // have left, so the handles can be closed in turn.
  hu_call_gate_wait_calls(&b->gate, 1);
  if (dev->mixer) krv500_alsa_mixer_close(dev->mixer);
  dev->mixer = nullptr;
  if (dev->dsp) d3_close(dev->dsp);
  dev->dsp = nullptr;
  if (dev->preamp) preamp_close(dev->preamp);
  dev->preamp = nullptr;
  pthread_cond_destroy(&b->wake);
  pthread_mutex_destroy(&b->mu);
  hu_call_gate_destroy(&b->gate);
  free(b);
}

// Stops the board without waiting for its calls and without freeing anything, so dev stays valid
// for the later krv500_d3_close.
void krv500_d3_shutdown(krv500_d3_dev* dev) {
  if (!dev) return;
  Board* b = board_of(dev);
  // Only a call's own thread or the owner's closer gets here with the
  // record alive: the closer frees it later, with krv500_d3_close.
  pthread_mutex_lock(&b->mu);
  // Stored under mu so that a pause about to begin cannot miss it, and atomically because
  // closing() also reads it without the lock.
  __atomic_store_n(&b->stopping, 1, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&b->wake);
  pthread_mutex_unlock(&b->mu);
  // A call in progress may sit in a pause of the chip's own.
  d3_shutdown(dev->dsp);
  if (dev->preamp) d3_shutdown(reinterpret_cast<d3_handle*>(dev->preamp));
}

// Adds the refused transfers of the DSP and the pre-amplifier. A negative count from either one
// makes the whole answer kNoDevice.
int krv500_d3_refused_transfers(krv500_d3_dev* dev) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  const int n = d3_i2c_refused(dev->dsp);
  if (n < 0) return kNoDevice;
  // The pre-amplifiers hold the volumes on boards that have them: a write
  // they did not take leaves the state off the chips as the DSP's does.
  const int p = dev->preamp ? preamp_i2c_refused(dev->preamp) : 0;
  if (p < 0) return kNoDevice;
  // Neither count is negative here, so INT_MAX - n cannot overflow. With n at INT_MAX - 5 and p at
  // 10 the answer is capped at INT_MAX.
  return p > INT_MAX - n ? INT_MAX : n + p;
}

// Tells whether the chip still holds the mark left by the run check: 1 if it does, 0 if it has
// been powered up again since, and a negative code if the read failed.
int krv500_d3_chip_check(krv500_d3_dev* dev) {
  KRV_CALL(dev, kNoDevice);
  if (!dev) return kNoDevice;
  int mark = 0;
  const int r = d3_i2c_read_mem_one(dev->dsp, kRunCheckRequest, &mark);
  if (r < 0) return r;
  return mark == 1 ? 1 : 0;
}

// Resets the whole device state and rebuilds it from the settings record and the hardware version.
// Mute masks, amplifier state and sub-channel mask go back to 0 too, without a look at what the
// chip is doing.
void krv500_d3_config(krv500_d3_dev* dev) {
  KRV_CALL(dev, );
  if (!dev) return;
  KRV_I(kTagDev, "krv500_d3_config!!!");
  uint8_t rec[kRecordSize];
  memset(rec, 0, sizeof rec);
  KRV_I(kTagDev, "Read RUV Setting!");
  if (read_record(dev, rec, kTagDev, "Read RUV Setting!") < 0) {
    // A close ends the configuration before dev is touched. A plain read failure is logged and the
    // work goes on with what rec holds.
    if (closing(dev)) return;
    KRV_E(kTagDev, "readRuvSettings -> Fail!!!");
  }
  sanitize_record(rec, kTagDev);

  KRV_I(kTagDev, "Read HW Version!");
  int hw = -1;
  // Up to 100 attempts, 10 ms apart. If none succeeds hw stays -1, which is stored in hw_id and
  // counts as a board without a pre-amplifier version.
  for (int attempt = 0; attempt < 100; attempt++) {
    if (attempt > 0) {
      if (!wait_ms(dev, 10)) return;
      KRV_I(kTagDev, "Read HW Version!");
    }
    hw = get_hw_version_once();
    KRV_I(kTagDev, "getHwVersion(0x%x)", (unsigned)hw);
    if (hw >= 0) break;
  }
  if (hw < 0) KRV_E(kTagDev, "getHwVersion -> Fail!!!");

  // Initial values; everything not named starts at 0.
  d3_handle* dsp = dev->dsp;
  preamp_handle* preamp = dev->preamp;
  krv500_mixer* mixer = dev->mixer;
  int debug = dev->debug;
  // Clears only dev. The gate, lock and condition lie outside it in Board and stay usable, and the
  // handles and debug level were saved above because they would be lost here.
  memset(dev, 0, sizeof *dev);
  dev->dsp = dsp;
  dev->preamp = preamp;
  dev->mixer = mixer;
  dev->debug = debug;
  // No mask gives source -1, so the first main route does not count as a repeat of the same
  // source.
  dev->cur_major = -1;
  dev->prev_major = -1;
  // Both sub-channel streams count as muted until krv500_d3_route_subch_mixon has set one up.
  dev->n_route_mute = 1;
  dev->t_route_mute = 1;
  dev->cur_output_mode = dev->new_output_mode = 2;
  dev->hw_id = hw;
  dev->is_first_mode = 1;
  // These are the neutral positions on the stored scales, 14 on 0 to 28 and 15 on 0 to 30. They
  // stand until the calls below set the stored values.
  dev->bass = dev->mid = dev->treble = 14;
  dev->balance_index = dev->fader_index = 15;
  dev->rear_speaker_mode = 1;
  dev->chime_level = byte_at(rec, 84);
  dev->vol_att_spk[4] = dev->vol_att_spk[5] = 255;
  dev->vol_comp_eq_level = 14;
  dev->vol_comp_region = byte_at(rec, 95);
  dev->defeat = byte_at(rec, 109);
  dev->xover_front_level = byte_at(rec, 121);
  dev->xover_rear_level = byte_at(rec, 124);
  dev->xover_sw_level = byte_at(rec, 127);
  dev->mx_hd_fm = byte_at(rec, 136);
  dev->mx_hd_aux = byte_at(rec, 137);
  dev->mx_hd_dab = byte_at(rec, 138);
  dev->mx_hd_sxm = byte_at(rec, 139);
  dev->mx_hd_hdmi = byte_at(rec, 140);
  dev->mx_hd_cmp = byte_at(rec, 141);
  dev->mx_hd_hd = byte_at(rec, 142);
  dev->peq_user_preset = byte_at(rec, 154);

  // A version of 195 or more gives 2, exactly 194 gives 1, and lower ones, with the -1 of a failed
  // read, give 0. The routing code later chooses inputs and the smooth superposition by this
  // number.
  if (hw > 194) {
    dev->preamp_version = 2;
    KRV_I(kTagDev, "Use Pre_AMP_2");
  } else if (hw == 194) {
    dev->preamp_version = 1;
    KRV_I(kTagDev, "Use Pre_AMP_1");
  } else {
    dev->preamp_version = 0;
    KRV_I(kTagDev, "No Use Pre_AMP");
  }
  dev->hdradio_feature = dev->vol_comp_region == 8 ? byte_at(rec, 15) : 0;

  // Stored positions 0 to 30 become -15 to 15, so a byte of 20 is passed as 5. Both values are set
  // first and krv500_d3_balance_fader_cal is called after them.
  krv500_d3_balance(dev, byte_at(rec, 75) - 15);
  krv500_d3_fader(dev, byte_at(rec, 74) - 15);
  krv500_d3_balance_fader_cal(dev, 0);
  if (byte_at(rec, 81) != 0) krv500_d3_subwoofer_control(dev, byte_at(rec, 81), byte_at(rec, 82), byte_at(rec, 83));

  const uint32_t flag = (uint32_t)rec[8] | (uint32_t)rec[9] << 8 | (uint32_t)rec[10] << 16 | (uint32_t)rec[11] << 24;
  // FM counts as the stored source only when byte 3 is 4 or 5 and the little-endian word in bytes
  // 8 to 11 is not zero.
  const bool fm_ok = (rec[3] == 4 || rec[3] == 5) && flag != 0;
  const bool fm_region = dev->vol_comp_region == 7 || dev->vol_comp_region == 9;
  // With defeat set the function ends here, so the stored preset and tone are not applied and
  // bass, mid and treble keep the neutral 14 from above. The radio compensation of regions 7 and 9
  // still holds.
  if (dev->defeat) {
    dev->vol_comp_radio = fm_ok && fm_region ? 6 : 0;
    dev->vol_comp_mx = 0;
    dev->vol_comp_eq = 0;
    dev->vol_comp_eq_level = 14;
    return;
  }
  // Region 8 gets no MX or radio compensation even when FM is stored. Elsewhere FM gives 12 for a
  // non-zero FM mode, and 6 for regions 7 and 9.
  if (dev->vol_comp_region == 8) {
    dev->vol_comp_mx = 0;
    dev->vol_comp_radio = 0;
  } else if (fm_ok) {
    dev->vol_comp_mx = dev->mx_hd_fm != 0 ? 12 : 0;
    dev->vol_comp_radio = fm_region ? 6 : 0;
  } else {
    dev->vol_comp_mx = 0;
    dev->vol_comp_radio = 0;
  }
  krv500_d3_peq_preset(dev, dev->peq_user_preset);
  // Tone bytes 0 to 28 become -14 to 14, so the neutral 14 is passed as 0.
  krv500_d3_main_tone_bass(dev, byte_at(rec, 76) - 14);
  krv500_d3_main_tone_mid(dev, byte_at(rec, 77) - 14);
  krv500_d3_main_tone_treble(dev, byte_at(rec, 78) - 14);
  krv500_d3_peq_volume(dev, 0);
}

// Writes the device state to the log and changes nothing. krv500_d3_open calls it right after the
// configuration, so the log shows the values the board starts with.
void krv500_d3_view(krv500_d3_dev* d) {
  KRV_CALL(d, );
  if (!d) return;
#define I(...) KRV_I(kTagDev, __VA_ARGS__)
  I("krv500_d3_view!!!");
  I("amp_status(%d), preamp_status(%d)", d->amp_status, d->preamp_status);
  I("hw_id(0x%x), is_first_mode(%d)", (unsigned)d->hw_id, d->is_first_mode);
  I("bass(%d), mid(%d), treble(%d)", d->bass, d->mid, d->treble);
  I("subwoofer_mode(%d), subwoofer_level(%d), subwoofer_phase(%d)", d->subwoofer_mode, d->subwoofer_level,
    d->subwoofer_phase);
  I("chime_level(%d)", d->chime_level);
  I("balance_left(%d), balance_right(%d)", d->balance_left, d->balance_right);
  I("fader_front(%d), fader_rear(%d)", d->fader_front, d->fader_rear);
  I("vol_att_spk-fl(%d), vol_att_spk-fr(%d)", d->vol_att_spk[0], d->vol_att_spk[1]);
  I("vol_att_spk-rl(%d), vol_att_spk_rr(%d)", d->vol_att_spk[2], d->vol_att_spk[3]);
  I("vol_att_spk-swl(%d), vol_att_spk-swr(%d)", d->vol_att_spk[4], d->vol_att_spk[5]);
  I("vol_comp_mx(%d), vol_comp_eq(%d), vol_comp_eq_level(%d)", d->vol_comp_mx, d->vol_comp_eq, d->vol_comp_eq_level);
  I("vol_comp_radio(%d), vol_comp_region(%d), defeat(%d)", d->vol_comp_radio, d->vol_comp_region, d->defeat);
  I("xover_front(%d), xover_front_level(%d)", d->xover_front, d->xover_front_level);
  I("xover_rear(%d), xover_rear_level(%d)", d->xover_rear, d->xover_rear_level);
  I("xover_sw(%d), xover_sw_level(%d)", d->xover_sw, d->xover_sw_level);
  I("mx_hd(%d), mx_hd_fm(%d), mx_hd_aux(%d), mx_hd_dab(%d)", d->mx_hd, d->mx_hd_fm, d->mx_hd_aux, d->mx_hd_dab);
  I("mx_hd_sxm(%d), mx_hd_hdmi(%d), mx_hd_cmp(%d), mx_hd_hd(%d)", d->mx_hd_sxm, d->mx_hd_hdmi, d->mx_hd_cmp,
    d->mx_hd_hd);
  I("peq_preset(%d), peq_user_preset(%d)", d->peq_preset, d->peq_user_preset);
  I("peq_preset_bass(%d), peq_preset_treble(%d), peq_preset_bandext(%d)", d->peq_preset_bass, d->peq_preset_treble,
    d->peq_preset_bandext);
  I("vol_comp_eq(%d), vol_comp_eq_level(%d)", d->vol_comp_eq, d->vol_comp_eq_level);
  I("preamp_version(%d)", d->preamp_version);
}
#undef I

int krv500_dirana_check_initialized(krv500_d3_dev* dev, int* initialized) {
  KRV_CALL(dev, kNoDevice);
  // The return value tells only whether the question could be asked; the answer itself goes to
  // *initialized. A null output pointer is refused with kNoDevice like a null device.
  if (!dev || !initialized) return kNoDevice;
  *initialized = d3_run_check(dev->dsp) == 0 ? 1 : 0;
  return 0;
}

void krv500_debug_level(krv500_d3_dev* dev, int level) {
  KRV_CALL(dev, );
  if (dev) dev->debug = level;
}

// Replaces one band's block in the store by reading the full record, changing that part and
// writing it all back. It takes no device, so its pauses are not cut short by a board close. The
// block must hold 20 bytes for band 7 and 14 for bands 1 and 4.
int save_peq_band(int band, const uint8_t* block) {
  if ((band != 1 && band != 4 && band != 7) || !block) return -1;
  uint8_t rec[kRecordSize];
  Attempts a;
  for (int attempt = 0; attempt < 100; attempt++) {
    // Each attempt starts from a fresh record, so bytes changed in the store between two attempts
    // are picked up rather than overwritten with old ones.
    memset(rec, 0, sizeof rec);
    if (read_record_once(rec, kTagVol, &a) < 0) continue;
    // Band 1 takes bytes 155 to 168, band 7 bytes 169 to 188, and band 4 bytes 190 to 203. The
    // blocks do not overlap, and byte 189 is left as it was read.
    uint8_t* at = rec + (band == 1 ? 155 : band == 7 ? 169 : 190);
    const size_t len = band == 7 ? 20 : 14;
    // A save that changes nothing writes nothing (the same level set again,
    // a state written whole again after the chip lost it).
    if (memcmp(at, block, len) == 0) {
      KRV_I(kTagVol, "save_peq_band -> OK!!");
      return 0;
    }
    memcpy(at, block, len);
    int fd = hu_dev_open("/dev/fts", O_RDWR);
    if (fd < 0) {
      a.line(ANDROID_LOG_ERROR, kTagVol, "fts device open failed !!");
      wait_ms(10);
      continue;
    }
    int r = hu_dev_ioctl(fd, kFtsWrite, rec);
    hu_dev_close(fd);
    // A failed write goes back to the read, not just to the write, so the comparison above is made
    // again against what the store now holds.
    if (r < 0) {
      a.line(ANDROID_LOG_ERROR, kTagVol, "fts ioctl failed !!");
      wait_ms(10);
      continue;
    }
    KRV_I(kTagVol, "save_peq_band -> OK!!");
    return 0;
  }
  return -1;
}

}  // extern "C"
