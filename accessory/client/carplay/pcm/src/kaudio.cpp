// CarPlay PCM path over tinyalsa.
#include <carplay/kaudio.h>
#include <cutils/properties.h>
#include <hu/callgate.h>
#include <hu/clock.h>
#include <hu/command.h>
#include <hu/pathroot.h>
#include <log/log.h>
#include <tinyalsa/asoundlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "KAudio"

extern "C" {
// Indexed by slot(): 0 is input, 1 is output. KRequestAudioOpen and KRequestAudioClose touch it
// under g_streams_mu.
KAudioStream* gAsyncAudioContext[2] = {nullptr, nullptr};
}

namespace {

constexpr unsigned kCard = 0;
constexpr unsigned kDevice = 2;
// The device runs in stereo whatever the caller asks for; mono streams are converted in KAudioRead
// and KAudioWrite.
constexpr unsigned kDeviceChannels = 2;
// Conversion goes through this much stack at a time, whatever the caller's length.
constexpr size_t kChunk = 8192;
constexpr int kDumpNameTries = 100;  // a dump's name and its numbered alternatives

// A null file means no dump is running for that direction. bytes counts the audio after the header
// and gives the header its sizes at the end.
struct Dump {
  FILE* file = nullptr;
  uint32_t bytes = 0;
};
Dump g_dump[2];
// Limit the "First" log lines to one per open: KAudioOpen clears both, and the first transfer sets
// its own.
std::atomic<bool> g_first_read{false}, g_first_write{false};
// The rate KFilterInit last set up, or -1 when there is none.
int g_filter_rate = -1;
std::atomic<void*> g_suspended_cb{nullptr};

// Only the exact value KAUDIO_INPUT maps to 0; every other direction value counts as output.
int slot(uint32_t direction) { return direction == KAUDIO_INPUT ? 0 : 1; }

// A stream record this library made. The caller's record comes first: the
// address handed out is this one's. Reads and writes stay inside the gate,
// so a close from another thread frees the record only once they have left.
struct Stream {
  KAudioStream rec{};
  hu_call_gate gate = HU_CALL_GATE_INITIALIZER;
};
// The records made here and not freed yet; the slots change under it too.
std::mutex g_streams_mu;
std::vector<Stream*> g_streams;

// The caller must hold g_streams_mu. It compares addresses without reading through s, so a foreign
// or null pointer simply is not found.
Stream* ours_locked(KAudioStream* s) {
  for (Stream* st : g_streams)
    if (&st->rec == s) return st;
  return nullptr;
}

// A read's or write's stay in its record's gate. A record of the caller's
// own making (not one of ours) goes ungated, as before.
class StreamCall {
 public:
  explicit StreamCall(KAudioStream* s) {
    // The lock spans both the search and the entry into the gate. Without that, a close could free
    // the record after it was found and before the gate was entered.
    std::lock_guard<std::mutex> lk(g_streams_mu);
    Stream* st = ours_locked(s);
    if (st == nullptr) return;
    if (hu_call_gate_enter(&st->gate))
      gate_ = &st->gate;
    else
      refused_ = true;
  }
  // Leaves only a gate that was entered; refused and ungated calls have nothing to give back.
  ~StreamCall() {
    if (gate_ != nullptr) hu_call_gate_leave(gate_);
  }
  // A copy would leave the same gate twice.
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;
  // The stream is being closed: the call answers its error.
  bool refused() const { return refused_ || (gate_ != nullptr && hu_call_gate_closing(gate_)); }

 private:
  hu_call_gate* gate_ = nullptr;
  bool refused_ = false;
};
const char* dir_text(uint32_t direction) { return direction == KAUDIO_INPUT ? "input" : "output"; }

// WAV fields are little-endian, so bytes are stored one at a time whatever the host order: 0x1234
// becomes 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
// For example 48000, which is 0xBB80, is stored as 80 BB 00 00.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Starts a dump if the property is exactly "true" and none is running for this direction. Failure
// leaves the stream working without a dump.
void dump_open(uint32_t direction, uint32_t rate) {
  char v[PROPERTY_VALUE_MAX];
  property_get("sys.carplay.audio.dump", v, "false");
  Dump& d = g_dump[slot(direction)];
  if (std::strcmp(v, "true") != 0 || d.file) return;
  time_t now = static_cast<time_t>(hu_clock_realtime_ns() / 1000000000);
  struct tm tm;
  localtime_r(&now, &tm);
  char t[128];
  std::strftime(t, sizeof t, "%Hh_%Mm_%Ss", &tm);
  // Named after the time of day: a name already taken (a dump of the same
  // second, of the same time another day, or after the clock was set back)
  // gets the next free "_<n>"; an existing file is never opened.
  char name[256];
  int fd = -1;
  // The first pass tries the plain name and later ones add _1 to _99. Only a name already taken
  // moves on to the next; success or any other error ends the loop.
  for (int n = 0; n < kDumpNameTries; n++) {
    if (n == 0)
      std::snprintf(name, sizeof name, "/data/carplay_dump_%s_%dHz_%dch_%s.wav", dir_text(direction), int(rate),
                    int(kDeviceChannels), t);
    else
      std::snprintf(name, sizeof name, "/data/carplay_dump_%s_%dHz_%dch_%s_%d.wav", dir_text(direction), int(rate),
                    int(kDeviceChannels), t, n);
    fd = ::open(hu::path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0 || errno != EEXIST) break;
  }
  ALOGD("Open dump file : %s", name);
  if (fd < 0) return;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    return;
  }
  // Leaves room for the 44-byte header, whose sizes are known only when dump_finish runs.
  std::fseek(f, 44, SEEK_SET);
  d.file = f;
  d.bytes = 0;
}

// Takes bytes as the device sees them. Mono streams are therefore dumped in stereo too, which is
// what the two-channel header states.
void dump_append(uint32_t direction, const void* bytes, size_t n) {
  Dump& d = g_dump[slot(direction)];
  if (!d.file) return;
  if (std::fwrite(bytes, 1, n, d.file) != n) ALOGD("Write failed - %s", std::strerror(errno));
  d.bytes += static_cast<uint32_t>(n);
}

void dump_finish(uint32_t direction, uint32_t rate) {
  Dump& d = g_dump[slot(direction)];
  if (!d.file) return;
  // Rounds down to whole stereo frames of four bytes: 4098 gives 4096.
  uint32_t data = d.bytes & ~3u;
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the first eight bytes of the file, so it is the remaining 36 header
  // bytes plus the audio.
  put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  // A 16-byte format block: PCM, two channels, the rate, bytes per second, bytes per frame and
  // bits per sample. At 48000 Hz the byte rate is 192000.
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 2);
  put32(h + 24, rate);
  put32(h + 28, rate * 4);
  put16(h + 32, 4);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  std::fseek(d.file, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, d.file);
  std::fclose(d.file);
  // Clearing the file lets the next open start a new dump.
  d.file = nullptr;
  d.bytes = 0;
}

}  // namespace

extern "C" {

// stereo needs room for twice as many samples and must not overlap mono: the first step writes two
// outputs and would overwrite the second input.
void KMonoToStereo(const int16_t* mono, int16_t* stereo, int32_t samples) {
  for (int32_t i = 0; i < samples; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
}

// The sum is taken in 32 bits so that loud input cannot overflow: 30000 and 30000 add to 60000 and
// give 30000. The shift rounds down, so -3 and 0 give -2.
void KStereoToMono(const int16_t* stereo, int16_t* mono, int32_t frames) {
  for (int32_t i = 0; i < frames; ++i)
    mono[i] = static_cast<int16_t>((int32_t(stereo[2 * i]) + int32_t(stereo[2 * i + 1])) >> 1);
}

struct pcm* KAudioOpen(uint32_t direction, uint32_t rate, uint32_t channels) {
  char v[PROPERTY_VALUE_MAX];
  // The properties override the defaults. At 8000 Hz those are 2 periods of 128 frames, 32 ms in
  // total; at other rates 8 of 256, which is about 43 ms at 48000 Hz.
  property_get("persist.sys.carplay.periodsize", v, rate == 8000 ? "128" : "256");
  int period_size = static_cast<int>(std::strtol(v, nullptr, 10));
  property_get("persist.sys.carplay.periodcount", v, rate == 8000 ? "2" : "8");
  int period_count = static_cast<int>(std::strtol(v, nullptr, 10));
  ALOGD("Opening Tinyalsa period_size : %d, period_count %d", period_size, period_count);
  struct pcm_config config;
  std::memset(&config, 0, sizeof config);
  config.channels = kDeviceChannels;
  config.rate = rate;
  config.period_size = static_cast<unsigned>(period_size);
  config.period_count = static_cast<unsigned>(period_count);
  config.format = PCM_FORMAT_S16_LE;
  g_first_read = false;
  g_first_write = false;
  // Up to 15 attempts with 100 ms after each failure, so a device that stays unavailable holds the
  // caller for at least 1.5 seconds before null is returned.
  for (int attempt = 0; attempt < 15; ++attempt) {
    ALOGD("Open device: %s, %d, %d", dir_text(direction), int(rate), int(channels));
    struct pcm* p = pcm_open(kCard, kDevice, direction, &config);
    if (p && pcm_is_ready(p)) {
      ALOGD("Audio device open success. %s", dir_text(direction));
      dump_open(direction, rate);
      return p;
    }
    ALOGD("Unable to open PCM device,  Retry (%d)\n", attempt);
    // pcm_open can return an object that is not ready, and that one still has to be closed before
    // the retry.
    if (p) pcm_close(p);
    hu_msleep(100);
  }
  return nullptr;
}

// The order matters: mark the gate closing, wait for running calls, close the device, take the
// record off the list, then free it. Anything earlier could pull the handle or the record from
// under a read or write.
void KAudioClose(KAudioStream* stream) {
  if (!stream) return;
  Stream* st;
  {
    std::lock_guard<std::mutex> lk(g_streams_mu);
    st = ours_locked(stream);
    // A second close while the first waits: that one frees the record.
    if (st != nullptr && !hu_call_gate_begin_close(&st->gate)) return;
  }
  // The wait is done without g_streams_mu, so transfers on the other stream can still look up
  // their record.
  if (st != nullptr) {
    // A read or write in progress ends at its next chunk (0) and leaves.
    hu_call_gate_wait_calls(&st->gate, 0);
  }
  if (!stream->handle) return;
  // Copied out because the record is freed before dump_finish needs them.
  uint32_t direction = stream->direction, rate = stream->rate;
  pcm_close(stream->handle);
  if (st != nullptr) {
    {
      std::lock_guard<std::mutex> lk(g_streams_mu);
      // Removed before the delete, so no later lookup can match the freed record.
      g_streams.erase(std::find(g_streams.begin(), g_streams.end(), st));
    }
    hu_call_gate_destroy(&st->gate);
    delete st;
  } else {
    // A record not made here is released with free, so its owner must have allocated it with
    // malloc.
    std::free(stream);
  }
  dump_finish(direction, rate);
}

// Returns the full length on success, and also when there is no stream, handle or buffer or the
// length is not positive. 0 means that the device failed or the stream is being closed.
int32_t KAudioRead(KAudioStream* stream, void* dest, int32_t length) {
  // Entered before any field of the stream is read and held until return, which keeps the record
  // alive throughout.
  StreamCall call(stream);
  if (call.refused()) return 0;
  if (!stream || !stream->handle) return length;
  if (length <= 0 || !dest) return length;
  const bool mono = stream->channels == 1;
  // The device delivers stereo, so a mono caller asking for 960 bytes needs 1920 from it.
  size_t device_total = mono ? size_t(length) * 2 : size_t(length);
  uint8_t buf[kChunk];
  uint8_t* out = static_cast<uint8_t*>(dest);
  size_t done = 0;
  while (done < device_total) {
    if (call.refused()) return 0;  // closed meanwhile: the read is cut short
    size_t n = device_total - done < kChunk ? device_total - done : kChunk;
    int r = pcm_read(stream->handle, buf, static_cast<unsigned>(n));
    if (!g_first_read.exchange(true)) ALOGD("pcm read done !! First !!");
    if (r != 0) {
      ALOGD("Unable to read PCM device (%s)", pcm_get_error(stream->handle));
      return 0;
    }
    dump_append(stream->direction, buf, n);
    if (mono) {
      // Four device bytes are one frame and become two mono bytes, hence done / 2. A full chunk of
      // 8192 holds 2048 frames and fills 4096 bytes of the caller's buffer.
      KStereoToMono(reinterpret_cast<const int16_t*>(buf), reinterpret_cast<int16_t*>(out + done / 2),
                    static_cast<int32_t>(n / 4));
    } else {
      std::memcpy(out + done, buf, n);
    }
    done += n;
  }
  return length;
}

// Gives the same answers as KAudioRead. An error or close partway returns 0 even if earlier chunks
// were already played.
int32_t KAudioWrite(KAudioStream* stream, const void* src, int32_t length) {
  StreamCall call(stream);
  if (call.refused()) return 0;
  if (!stream || !stream->handle) return length;
  if (length <= 0 || !src) return length;
  const bool mono = stream->channels == 1;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint8_t buf[kChunk];
  int32_t result = length;
  size_t total = size_t(length);
  size_t done = 0;  // caller bytes
  while (done < total) {
    if (call.refused()) {  // closed meanwhile: the write is cut short
      result = 0;
      break;
    }
    const uint8_t* dev;
    size_t n, used;
    if (mono) {
      // Mono takes half a chunk because it doubles in buf: 4096 bytes are 2048 samples and become
      // 8192 device bytes.
      used = total - done < kChunk / 2 ? total - done : kChunk / 2;
      KMonoToStereo(reinterpret_cast<const int16_t*>(in + done), reinterpret_cast<int16_t*>(buf),
                    static_cast<int32_t>(used / 2));
      dev = buf;
      n = used * 2;
    } else {
      used = total - done < kChunk ? total - done : kChunk;
      // Stereo needs no conversion, so the device is fed straight from the caller's memory.
      dev = in + done;
      n = used;
    }
    // Dumped ahead of the device write, so a chunk that the device then refuses is in the file as
    // well.
    dump_append(stream->direction, dev, n);
    int r = pcm_write(stream->handle, dev, static_cast<unsigned>(n));
    if (r != 0) {
      ALOGD("Unable to write PCM device (%s)", pcm_get_error(stream->handle));
      result = 0;
      break;
    }
    // Advances by caller bytes; in mono, n is twice as large and would skip half of the input.
    done += used;
  }
  if (!g_first_write.exchange(true)) ALOGD("pcm write done !! First !!");
  return result;
}

int32_t KAudioGetAvailable(void) { return 0; }
int32_t KFilterRunInput(void) { return 0; }
int32_t KFilterRunOutput(void) { return 0; }
void KFilterCancel(void) {}
void KFilterResume(void) {}

// Zeroed memory leaves both buffers null, so KFilterDestroy can free them even if they were never
// set.
KFilter* KFilterCreate(void) { return static_cast<KFilter*>(std::calloc(1, sizeof(KFilter))); }

// Works on the sound path and the global rate, not on the filter object, so a repeated rate is
// skipped whichever filter is passed.
int32_t KFilterInit(KFilter*, int32_t kind, int32_t rate) {
  if (rate == g_filter_rate) {
    ALOGD("Same samplerate detected skipping.");
    return 0;
  }
  ALOGD("Initializing EC/NR filter - samplerate %d", rate);
  g_filter_rate = rate;
  hu_run_command("tinymix EC_MIC CPU");
  // Both stay null for a rate without a case below, such as 44100; then only the microphone path
  // is switched. For 24000 the test with kind 33 has to precede the general one.
  const char* line = nullptr;
  const char* cmd = nullptr;
  if (rate == 8000) {
    line = "CarPlay Telephony 8khz";
    cmd = "echo 4 > /sys/devices/platform/qvr-spi.1/spi1.0/mode";
  } else if (rate == 16000) {
    line = "CarPlay Telephony 16khz";
    cmd = "echo 5 > /sys/devices/platform/qvr-spi.1/spi1.0/mode";
  } else if (rate == 24000 && kind == 33) {
    line = "CarPlay SIRI 24khz";
    cmd = "echo 7 > /sys/devices/platform/qvr-spi.1/spi1.0/mode";
  } else if (rate == 24000) {
    line = "CarPlay Telephony 24khz";
    cmd = "echo 6 > /sys/devices/platform/qvr-spi.1/spi1.0/mode";
  }
  if (line) {
    ALOGD("%s", line);
    hu_run_command(cmd);
  }
  return 0;
}

void KFilterDestroy(KFilter* filter) {
  if (!filter) return;
  // Forgets the rate, so the next KFilterInit runs its commands even for the same rate.
  g_filter_rate = -1;
  hu_run_command("tinymix EC_MIC BT");
  std::free(filter->buffer0);
  std::free(filter->buffer1);
  std::free(filter);
}

KAudioStream* KRequestAudioOpen(uint32_t direction, uint32_t rate, uint32_t channels) {
  // One open at a time: the device open may take its retries.
  static std::mutex open_mu;
  // Held throughout, so two callers cannot both find the slot empty and open the device twice.
  // g_streams_mu is taken only briefly, which lets transfers and closes go on during the retries.
  std::lock_guard<std::mutex> opening(open_mu);
  KAudioStream* s;
  {
    std::lock_guard<std::mutex> lk(g_streams_mu);
    // A stream already open for this direction is returned as it is, with the rate and channels of
    // its first open.
    s = gAsyncAudioContext[slot(direction)];
  }
  if (!s) {
    struct pcm* p = KAudioOpen(direction, rate, channels);
    if (!p) {
      ALOGD("Audio does not opended yet.");
      return nullptr;
    }
    // Made with new, to be released by the delete in KAudioClose.
    auto* st = new Stream;
    st->rec = {p, direction, rate, channels};
    s = &st->rec;
    // The list entry and the slot change under one lock, so the record cannot be seen in the slot
    // without also being known to ours_locked.
    std::lock_guard<std::mutex> lk(g_streams_mu);
    g_streams.push_back(st);
    gAsyncAudioContext[slot(direction)] = s;
    ALOGD("Requesting Audio Open for %s.", dir_text(direction));
  }
  ALOGD("Audio has opended for %s. handle = %d", dir_text(direction),
        static_cast<int>(reinterpret_cast<intptr_t>(s->handle)));
  return s;
}

void KRequestAudioClose(uint32_t direction) {
  ALOGD("Requesting Audio Close for %s.", dir_text(direction));
  KAudioStream* s;
  bool opened;
  {
    // Taken out of its slot at once: a second request finds it empty.
    std::lock_guard<std::mutex> lk(g_streams_mu);
    s = gAsyncAudioContext[slot(direction)];
    gAsyncAudioContext[slot(direction)] = nullptr;
    opened = s != nullptr && s->handle != nullptr;
  }
  if (!s) return;
  // Closed after the lock is dropped, because KAudioClose takes g_streams_mu itself and the mutex
  // is not recursive.
  if (opened) {
    ALOGD("Opened. Request close");
    KAudioClose(s);
  } else {
    ALOGD("Not opened yet. Request canceled");
    // Records from KRequestAudioOpen always have a handle, so this branch takes only a record put
    // in the slot by other means, which must come from malloc.
    std::free(s);
  }
}

void jxqZimAndroidSetOutputSuspendedCB(void* callback) { g_suspended_cb = callback; }

}  // extern "C"
