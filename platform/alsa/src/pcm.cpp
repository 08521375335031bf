// PCM calls of the tinyalsa stand-in: simulated devices of hu::alsa::Card,
// and alsa-lib for every card and device that is not simulated.
#include <alsa/asoundlib.h>
#include <hu/alsacard.h>
#include <hu/clock.h>
#include <tinyalsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hu::alsa {

// Simulated PCM devices and the C calls that use them or alsa-lib. A device exists once Card::pcm
// has created it; pcm_open looks it up with find_pcm and turns to alsa-lib when there is none,
// even on a simulated card. Reads and writes go through one checked transfer function, which hands
// frames to PcmDevice::transfer or loops over alsa-lib calls. A device keeps its playback record,
// capture position and planned failures across opens, under its own mutex, while the timeline and
// the stop flag belong to each opened pcm.
PcmDevice& Card::pcm(unsigned device) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& p = pcms_[device];
  if (!p) p = std::make_unique<PcmDevice>(this);
  return *p;
}

// Unlike pcm(), never creates a device, so pcm_open can tell simulated devices from the rest. The
// card keeps ownership of the result.
PcmDevice* Card::find_pcm(unsigned device) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pcms_.find(device);
  return it == pcms_.end() ? nullptr : it->second.get();
}

void PcmDevice::capture_samples(std::vector<int16_t> mono) {
  // The samples are shared because fill_capture16 copies the generator for each call; the copy
  // then costs a pointer, not the whole recording.
  auto data = std::make_shared<std::vector<int16_t>>(std::move(mono));
  capture_generator([data](int16_t* out, size_t frames, unsigned ch, uint64_t pos) {
    for (size_t i = 0; i < frames; i++) {
      // Past the end comes silence: with 4 samples, pos 3 and 3 frames, the output is the last
      // sample and two zeros.
      const int16_t v = pos + i < data->size() ? (*data)[pos + i] : 0;
      for (unsigned c = 0; c < ch; c++) out[i * ch + c] = v;
    }
  });
}

void PcmDevice::capture_generator(Generator g) {
  std::lock_guard<std::mutex> lk(mu_);
  gen_ = std::move(g);
  // Only one capture source is active at a time. fill_capture tries gen32_ first, then gen_, then
  // the echo, so a leftover earlier source would hide the new one.
  gen32_ = nullptr;
  echo_ = false;
}

void PcmDevice::capture_generator32(Generator32 g) {
  std::lock_guard<std::mutex> lk(mu_);
  gen32_ = std::move(g);
  gen_ = nullptr;
  echo_ = false;
}

// Capture becomes near_end plus what playback_device of the same card has played, delayed by delay
// frames and convolved with impulse.
void PcmDevice::capture_echo(unsigned playback_device, unsigned delay, std::vector<double> impulse,
                             std::vector<int16_t> near_end) {
  std::lock_guard<std::mutex> lk(mu_);
  gen_ = nullptr;
  gen32_ = nullptr;
  echo_ = true;
  echo_dev_ = playback_device;
  echo_delay_ = delay;
  impulse_ = std::move(impulse);
  near_ = std::move(near_end);
}

// The next opens attempts on this stream are refused; on_open counts them down.
void PcmDevice::not_ready_for(int stream, int opens) {
  std::lock_guard<std::mutex> lk(mu_);
  not_ready_[stream] = opens;
}

// index counts this stream's transfers over the life of the device, not since the last open. err
// is a positive errno.
void PcmDevice::fail_transfer(int stream, uint64_t index, int err) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_[stream][index] = err;
}

void PcmDevice::underrun_at(int stream, uint64_t index) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only the presence of the index matters to transfer(). The transfer itself still succeeds, and
  // the underrun is reported through a flag.
  underrun_[stream][index] = true;
}

// A non-zero err makes opens and transfers fail until this is called with 0.
void PcmDevice::set_gone(int err) {
  std::lock_guard<std::mutex> lk(mu_);
  gone_ = err;
}

void PcmDevice::set_paced(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  paced_ = on;
}

std::vector<int16_t> PcmDevice::played() const {
  std::lock_guard<std::mutex> lk(mu_);
  return played_;
}

unsigned PcmDevice::played_channels() const {
  std::lock_guard<std::mutex> lk(mu_);
  return played_channels_;
}

unsigned PcmDevice::played_bits() const {
  std::lock_guard<std::mutex> lk(mu_);
  return played_bits_;
}

std::vector<int32_t> PcmDevice::played_words() const {
  std::lock_guard<std::mutex> lk(mu_);
  return played_words_;
}

uint64_t PcmDevice::transfers(int stream) const {
  std::lock_guard<std::mutex> lk(mu_);
  return transfers_[stream];
}

int PcmDevice::opens(int stream) const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_[stream];
}

bool PcmDevice::is_open(int stream) const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_now_[stream] > 0;
}

unsigned PcmDevice::open_flags(int stream) const {
  std::lock_guard<std::mutex> lk(mu_);
  return flags_[stream];
}

PcmDevice::OpenConfig PcmDevice::open_config(int stream) const {
  std::lock_guard<std::mutex> lk(mu_);
  return config_[stream];
}

void PcmDevice::on_config(int stream, const OpenConfig& c) {
  std::lock_guard<std::mutex> lk(mu_);
  config_[stream] = c;
}

bool PcmDevice::on_open(int stream, unsigned flags, int* err) {
  std::lock_guard<std::mutex> lk(mu_);
  // Attempts are counted and their flags kept even when the open is refused.
  opens_[stream]++;
  flags_[stream] = flags;
  if (err) *err = gone_;
  // A gone device refuses before the not-ready count is touched, so those planned refusals are
  // still there when it returns.
  if (gone_) return false;
  if (not_ready_[stream] > 0) {
    not_ready_[stream]--;
    return false;
  }
  open_now_[stream]++;
  return true;
}

void PcmDevice::on_close(int stream) {
  std::lock_guard<std::mutex> lk(mu_);
  if (open_now_[stream] > 0) open_now_[stream]--;
}

namespace {
// Keeps the top 16 bits: 0x12345678 gives 0x1234.
int16_t high_half(int32_t w) { return static_cast<int16_t>(w >> 16); }
// Shifts as unsigned because left-shifting a negative signed value is not well defined in older
// C++ standards; -1 becomes -65536. high_half undoes it exactly.
int32_t widened(int16_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 16); }
}  // namespace

// Converts between the source's width and the stream's: a 32-bit generator is cut down for a
// 16-bit stream, and 16-bit sources are widened for a 32-bit one. out must hold frames times
// channels samples of the stream's width.
void PcmDevice::fill_capture(void* out, size_t frames, const Opened& o, uint64_t pos) {
  const size_t n = frames * o.channels;
  Generator32 gen32;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Copied so that the generator runs without mu_, which would deadlock if it called back into
    // this device.
    gen32 = gen32_;
  }
  if (gen32 && o.bits == 32) {
    gen32(static_cast<int32_t*>(out), frames, o.channels, pos);
  } else if (gen32) {
    std::vector<int32_t> words(n);
    gen32(words.data(), frames, o.channels, pos);
    int16_t* s = static_cast<int16_t*>(out);
    for (size_t i = 0; i < n; i++) s[i] = high_half(words[i]);
  } else if (o.bits == 32) {
    std::vector<int16_t> samples(n);
    fill_capture16(samples.data(), frames, o, pos);
    int32_t* w = static_cast<int32_t*>(out);
    for (size_t i = 0; i < n; i++) w[i] = widened(samples[i]);
  } else {
    fill_capture16(static_cast<int16_t*>(out), frames, o, pos);
  }
}

void PcmDevice::fill_capture16(int16_t* out, size_t frames, const Opened& o, uint64_t pos) {
  // Called without mu_ held: the echo path reads another device's record.
  Generator gen;
  bool echo;
  unsigned dev, delay;
  std::vector<double> h;
  std::vector<int16_t> near_part;
  {
    std::lock_guard<std::mutex> lk(mu_);
    gen = gen_;
    echo = echo_;
    dev = echo_dev_;
    delay = echo_delay_;
    // The impulse is copied whole, but only the near-end samples for this transfer, with zeros
    // past the end.
    if (echo) {
      h = impulse_;
      for (size_t i = 0; i < frames; i++) near_part.push_back(pos + i < near_.size() ? near_[pos + i] : 0);
    }
  }
  if (gen) {
    gen(out, frames, o.channels, pos);
    return;
  }
  if (!echo) {
    memset(out, 0, frames * o.channels * 2);
    return;
  }
  // Far-end frames pos - delay - (h.size() - 1) .. pos + frames - 1 - delay.
  std::vector<int16_t> far;
  unsigned far_ch = 1;
  // The oldest frame needed can lie before the start of playback, hence signed arithmetic. With
  // pos 100, delay 10 and 3 taps it is 88, and the first output frame uses played frames 90, 89
  // and 88.
  const int64_t first = (int64_t)pos - delay - (int64_t)(h.empty() ? 0 : h.size() - 1);
  const size_t span = frames + (h.empty() ? 0 : h.size() - 1);
  PcmDevice* src = card_->find_pcm(dev);
  // Frames not played yet, or before the start, stay zero, so capture never waits for playback.
  far.assign(span, 0);
  if (src) {
    // Our own mu_ is released by now. src may be this very device, and two devices echoing each
    // other would otherwise take the locks in opposite orders.
    std::lock_guard<std::mutex> lk(src->mu_);
    far_ch = std::max(1u, src->played_channels_);
    const int64_t have = (int64_t)(src->played_.size() / far_ch);
    for (size_t i = 0; i < span; i++) {
      const int64_t f = first + (int64_t)i;
      // Takes the first channel of each played frame.
      if (f >= 0 && f < have) far[i] = src->played_[(size_t)f * far_ch];
    }
  }
  // Plain pointers: a room response of a thousand taps convolved through
  // vector indexing dominates a sanitized call test otherwise.
  const double* hp = h.data();
  const size_t taps = h.size();
  for (size_t i = 0; i < frames; i++) {
    double acc = near_part[i];
    // Points at the newest far-end frame for output i; tap k reaches k frames back. The taps - 1
    // extra frames at the front of far keep the oldest tap inside the buffer.
    const int16_t* fp = far.data() + i + taps - 1;
    for (size_t k = 0; k < taps; k++) acc += hp[k] * fp[-(ptrdiff_t)k];
    // Clamped before the narrowing cast, so a sum of 40000 gives 32767 instead of wrapping to a
    // negative sample.
    const int16_t v = (int16_t)std::lround(std::clamp(acc, -32768.0, 32767.0));
    for (unsigned c = 0; c < o.channels; c++) out[i * o.channels + c] = v;
  }
}

// Runs in three steps: bookkeeping under mu_, filling the capture buffer without it, then waiting
// until the frames are due. Returns 0 or a negative errno.
int PcmDevice::transfer(int stream, void* data, size_t frames, const Opened& o, bool* underrun) {
  uint64_t idx, pos = 0;
  int err = 0;
  bool paced;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Counted before any failure is decided, so failed transfers use up an index too.
    idx = transfers_[stream]++;
    *underrun = false;
    // A gone device returns at once, without pacing. A planned failure below still waits out its
    // frames.
    if (gone_) return -gone_;
    auto f = fail_[stream].find(idx);
    if (f != fail_[stream].end()) err = f->second;
    auto u = underrun_[stream].find(idx);
    *underrun = u != underrun_[stream].end();
    paced = paced_;
    if (!err && stream == kPlayback) {
      // The first successful write fixes the layout of the record. Later writes with another
      // channel count or width succeed but are not recorded, as mixing them would garble played_.
      if (played_channels_ == 0) {
        played_channels_ = o.channels;
        played_bits_ = o.bits;
      }
      const size_t n = frames * o.channels;
      if (played_channels_ == o.channels && played_bits_ == o.bits && o.bits == 32) {
        const int32_t* w = static_cast<const int32_t*>(data);
        played_words_.insert(played_words_.end(), w, w + n);
        // 32-bit playback is kept twice: full words in played_words_, and high halves in played_,
        // which the echo path reads.
        for (size_t i = 0; i < n; i++) played_.push_back(high_half(w[i]));
      } else if (played_channels_ == o.channels && played_bits_ == o.bits) {
        const int16_t* s = static_cast<const int16_t*>(data);
        played_.insert(played_.end(), s, s + n);
      }
    }
    if (!err && stream == kCapture) {
      // Claimed under the lock, so each successful read gets its own range of frames. A failed
      // read does not advance the position.
      pos = capture_pos_;
      capture_pos_ += frames;
    }
  }
  if (!err && stream == kCapture) fill_capture(data, frames, o, pos);
  // Each open stream runs on its own timeline from its open: a transfer ends
  // when the stream has played or captured its frames at the rate.
  if (paced && o.rate && o.start_ns) {
    *o.frames += frames;
    // Computed from the open time and the total frames, so rounding and late wakeups do not add
    // up. At 16000 Hz with 160-frame transfers, the third is due 480 frames, or 30 ms, after the
    // open.
    const int64_t due = *o.start_ns + (int64_t)(*o.frames * 1000000000ull / o.rate);
    if (!o.wake_mu) {
      hu_sleep_until(due);
    } else {
      pthread_mutex_lock(o.wake_mu);
      // The loop absorbs spurious wakeups; it ends when the deadline passes or pcm_stop sets the
      // flag.
      while (!*o.stopped && hu_cond_wait_until(o.wake, o.wake_mu, due) != ETIMEDOUT) {
      }
      // Read while wake_mu is still held, since pcm_stop writes the flag under it.
      const bool stopped = *o.stopped;
      pthread_mutex_unlock(o.wake_mu);
      if (stopped) return -EBADFD;
    }
  }
  return err ? -err : 0;
}

}  // namespace hu::alsa

// One opened PCM: simulated (dev set) or alsa-lib (alsa set); neither when
// the open failed.
struct pcm {
  // Borrowed from the card, which must outlive this pcm.
  hu::alsa::PcmDevice* dev = nullptr;
  snd_pcm_t* alsa = nullptr;
  // 0 for playback, 1 for capture. pcm_read and pcm_write pass these numbers directly, so
  // kPlayback and kCapture must keep the same values.
  int stream = 0;
  unsigned flags = 0;
  // The caller's config, with the period size and count replaced by what alsa-lib granted.
  pcm_config config{};
  bool ready = false;
  bool underrun = false;
  int64_t opened_ns = 0;
  // Frames transferred since the open; PcmDevice::transfer advances it through a pointer, and only
  // on a paced device.
  uint64_t frames = 0;
  char error[128] = "";
  // pcm_stop from another thread: set under wake_mu, which a paced transfer
  // waits on.
  pthread_mutex_t wake_mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  bool stopped = false;
};

namespace {

// Bytes one sample takes in memory; 24-bit samples sit in 4-byte words.
unsigned format_bytes(pcm_format f) {
  switch (f) {
    case PCM_FORMAT_S32_LE:
    case PCM_FORMAT_S24_LE:
      return 4;
    case PCM_FORMAT_S8:
      return 1;
    default:
      return 2;
  }
}

snd_pcm_format_t alsa_format(pcm_format f) {
  switch (f) {
    case PCM_FORMAT_S32_LE:
      return SND_PCM_FORMAT_S32_LE;
    case PCM_FORMAT_S8:
      return SND_PCM_FORMAT_S8;
    case PCM_FORMAT_S24_LE:
      return SND_PCM_FORMAT_S24_LE;
    default:
      return SND_PCM_FORMAT_S16_LE;
  }
}

void set_error(pcm* p, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(p->error, sizeof p->error, fmt, ap);
  va_end(ap);
}

// Returns 0 or a negative alsa-lib error with p->error set. When a step after snd_pcm_open fails,
// the handle stays in p->alsa and pcm_close releases it.
int alsa_open(pcm* p, unsigned card, unsigned device) {
  char name[64];
  const char* env = getenv("HU_ALSA_DEVICE");
  // A non-empty HU_ALSA_DEVICE replaces the card and device numbers for each open that reaches
  // alsa-lib.
  if (env && *env)
    snprintf(name, sizeof name, "%s", env);
  else
    snprintf(name, sizeof name, "hw:%u,%u", card, device);
  int r = snd_pcm_open(&p->alsa, name, p->stream ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
  if (r < 0) {
    p->alsa = nullptr;
    set_error(p, "cannot open device '%s': %s", name, snd_strerror(r));
    return r;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = p->config.period_size;
  snd_pcm_uframes_t buffer = (snd_pcm_uframes_t)p->config.period_size * p->config.period_count;
  const char* step = "hw params";
  // The chain stops at the first failing call, with its code in r. Format, channels and rate must
  // be met exactly, while period and buffer size may be rounded to what the hardware offers.
  if ((r = snd_pcm_hw_params_any(p->alsa, hw)) < 0 ||
      (r = snd_pcm_hw_params_set_access(p->alsa, hw, (p->flags & PCM_MMAP) ? SND_PCM_ACCESS_MMAP_INTERLEAVED
                                                                        : SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (r = snd_pcm_hw_params_set_format(p->alsa, hw, alsa_format(p->config.format))) < 0 ||
      (r = snd_pcm_hw_params_set_channels(p->alsa, hw, p->config.channels)) < 0 ||
      (r = snd_pcm_hw_params_set_rate(p->alsa, hw, p->config.rate, 0)) < 0 ||
      (r = snd_pcm_hw_params_set_period_size_near(p->alsa, hw, &period, nullptr)) < 0 ||
      (r = snd_pcm_hw_params_set_buffer_size_near(p->alsa, hw, &buffer)) < 0 ||
      (r = snd_pcm_hw_params(p->alsa, hw)) < 0) {
    set_error(p, "cannot set %s: %s", step, snd_strerror(r));
    return r;
  }
  // Stores the granted sizes, which pcm_get_buffer_size reports. If 1000 frames were asked for and
  // 1024 granted with a buffer of 4096, the count becomes 4.
  p->config.period_size = (unsigned)period;
  p->config.period_count = period ? (unsigned)(buffer / period) : p->config.period_count;
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  step = "sw params";
  // Zero thresholds mean defaults: start at one period, stop when a whole buffer has run out or
  // filled up.
  snd_pcm_uframes_t start = p->config.start_threshold ? p->config.start_threshold : period;
  snd_pcm_uframes_t stop = p->config.stop_threshold ? p->config.stop_threshold : buffer;
  if ((r = snd_pcm_sw_params_current(p->alsa, sw)) < 0 ||
      (r = snd_pcm_sw_params_set_start_threshold(p->alsa, sw, start)) < 0 ||
      (r = snd_pcm_sw_params_set_stop_threshold(p->alsa, sw, stop)) < 0 ||
      (r = snd_pcm_sw_params_set_avail_min(p->alsa, sw, p->config.avail_min ? p->config.avail_min : period)) < 0 ||
      (r = snd_pcm_sw_params(p->alsa, sw)) < 0) {
    set_error(p, "cannot set %s: %s", step, snd_strerror(r));
    return r;
  }
  if ((r = snd_pcm_prepare(p->alsa)) < 0) {
    set_error(p, "cannot prepare: %s", snd_strerror(r));
    return r;
  }
  return 0;
}

// Common path of the four read and write calls; count is in bytes and success means all of it was
// transferred. Most failures leave a text in p->error.
int transfer(pcm* p, void* data, unsigned count, bool mmap, int stream) {
  if (!p || !p->ready) return -EBADFD;
  if (!data && count) return -EINVAL;
  // A transfer kind the device was not opened for is refused.
  if (stream != p->stream || mmap != ((p->flags & PCM_MMAP) != 0)) {
    set_error(p, "transfer not allowed on this stream");
    return -EINVAL;
  }
  // Two 16-bit channels make 4-byte frames: 640 bytes are 160 frames, 642 are refused. The test on
  // fb also prevents a division by zero when channels is 0.
  const unsigned fb = p->config.channels * format_bytes(p->config.format);
  if (!fb || count % fb) {
    set_error(p, "%u bytes is not a whole number of frames", count);
    return -EINVAL;
  }
  const size_t frames = count / fb;
  // Catches a stop made before this transfer. A stop during a paced wait is caught inside
  // PcmDevice::transfer, which takes wake_mu itself, so it is released here.
  pthread_mutex_lock(&p->wake_mu);
  const bool stopped = p->stopped;
  pthread_mutex_unlock(&p->wake_mu);
  if (stopped) {
    set_error(p, "cannot %s stream: stopped", stream ? "read" : "write");
    return -EBADFD;
  }
  if (p->dev) {
    bool under = false;
    const unsigned bits = p->config.format == PCM_FORMAT_S32_LE ? 32 : 16;
    int r = p->dev->transfer(
        stream, data, frames,
        {p->config.channels, p->config.rate, bits, &p->opened_ns, &p->frames, &p->wake_mu, &p->wake, &p->stopped},
        &under);
    // Only ever set here, so an underrun survives later good transfers until pcm_check_underrun
    // reads it.
    if (under) p->underrun = true;
    if (r < 0) set_error(p, "cannot %s stream: %s", stream ? "read" : "write", strerror(-r));
    return r;
  }
  size_t done = 0;
  // alsa-lib may move fewer frames than asked, so continue from where it stopped.
  while (done < frames) {
    char* at = static_cast<char*>(data) + done * fb;
    snd_pcm_sframes_t n;
    if (stream)
      n = mmap ? snd_pcm_mmap_readi(p->alsa, at, frames - done) : snd_pcm_readi(p->alsa, at, frames - done);
    else
      n = mmap ? snd_pcm_mmap_writei(p->alsa, at, frames - done) : snd_pcm_writei(p->alsa, at, frames - done);
    if (n < 0) {
      if (n == -EPIPE) {
        p->underrun = true;
        // Makes the stream usable again after an underrun or overrun. This call still fails; the
        // caller decides whether to repeat the transfer.
        snd_pcm_prepare(p->alsa);
      }
      set_error(p, "cannot %s stream: %s", stream ? "read" : "write", snd_strerror((int)n));
      return (int)n;
    }
    done += (size_t)n;
  }
  return 0;
}

}  // namespace

extern "C" {

// A failed open leaves ready false and a text in error. The object must go to pcm_close in that
// case too.
struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, const struct pcm_config* config) {
  pcm* p = new pcm;
  p->flags = flags;
  p->stream = (flags & PCM_IN) ? hu::alsa::PcmDevice::kCapture : hu::alsa::PcmDevice::kPlayback;
  if (!config) {
    set_error(p, "no config");
    return p;
  }
  p->config = *config;
  hu::alsa::Card* c = hu::alsa::card(card);
  hu::alsa::PcmDevice* d = c ? c->find_pcm(device) : nullptr;
  if (d) {
    p->dev = d;
    // Simulated devices carry 16-bit samples and 32-bit words.
    if (config->format != PCM_FORMAT_S16_LE && config->format != PCM_FORMAT_S32_LE) {
      set_error(p, "cannot open device (%u,%u): format %d not supported", card, device, (int)config->format);
      return p;
    }
    const unsigned bits = config->format == PCM_FORMAT_S32_LE ? 32 : 16;
    // Recorded before on_open, so open_config shows the request even when the open is refused.
    d->on_config(p->stream, {config->channels, config->rate, config->period_size, config->period_count, bits});
    int gone = 0;
    p->ready = d->on_open(p->stream, flags, &gone);
    // Start of the stream's timeline, from which paced transfers compute their deadlines.
    p->opened_ns = hu_clock_monotonic_ns();
    if (!p->ready)
      set_error(p, "cannot open device (%u,%u): %s", card, device, gone ? strerror(gone) : "device not ready");
    return p;
  }
  p->ready = alsa_open(p, card, device) == 0;
  return p;
}

int pcm_close(struct pcm* p) {
  if (!p) return -EINVAL;
  // Only a successful open was counted by on_open, so only that one is taken back.
  if (p->dev && p->ready) p->dev->on_close(p->stream);
  // Tested apart from ready, since a handle may be open although its setup failed.
  if (p->alsa) snd_pcm_close(p->alsa);
  delete p;
  return 0;
}

int pcm_is_ready(struct pcm* p) { return p && p->ready; }

const char* pcm_get_error(struct pcm* p) { return p ? p->error : "no pcm"; }

unsigned int pcm_get_buffer_size(struct pcm* p) { return p ? p->config.period_size * p->config.period_count : 0; }

unsigned int pcm_frames_to_bytes(struct pcm* p, unsigned int frames) {
  return p ? frames * p->config.channels * format_bytes(p->config.format) : 0;
}

unsigned int pcm_bytes_to_frames(struct pcm* p, unsigned int bytes) {
  // A null pcm or zero channels gives 0 here, which avoids the division below. A partial frame is
  // rounded down.
  const unsigned fb = p ? p->config.channels * format_bytes(p->config.format) : 0;
  return fb ? bytes / fb : 0;
}

int pcm_read(struct pcm* p, void* data, unsigned int count) { return transfer(p, data, count, false, 1); }
int pcm_write(struct pcm* p, const void* data, unsigned int count) {
  // The cast lets both directions share one function; playback only reads the data.
  return transfer(p, const_cast<void*>(data), count, false, 0);
}
int pcm_mmap_read(struct pcm* p, void* data, unsigned int count) { return transfer(p, data, count, true, 1); }
int pcm_mmap_write(struct pcm* p, const void* data, unsigned int count) {
  return transfer(p, const_cast<void*>(data), count, true, 0);
}

int pcm_stop(struct pcm* p) {
  if (!p) return -EINVAL;
  pthread_mutex_lock(&p->wake_mu);
  // Set and signalled under wake_mu, so a transfer cannot miss the wakeup between testing the flag
  // and starting to wait.
  p->stopped = true;
  pthread_cond_broadcast(&p->wake);
  pthread_mutex_unlock(&p->wake_mu);
  // alsa-lib streams do not wait on the condition; dropping the stream halts it and discards
  // pending frames.
  if (p->alsa) snd_pcm_drop(p->alsa);
  return 0;
}

int pcm_check_underrun(struct pcm* p) {
  if (!p || !p->ready) return 0;
  // Also notices an underrun or overrun that happened between transfers, before any call has
  // returned -EPIPE.
  if (p->alsa && snd_pcm_state(p->alsa) == SND_PCM_STATE_XRUN) p->underrun = true;
  const bool u = p->underrun;
  // Reading clears the flag, so one event is reported once unless alsa-lib is still in the XRUN
  // state at the next check.
  p->underrun = false;
  return u ? 1 : 0;
}

}  // extern "C"
