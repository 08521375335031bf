#pragma once
// Host stand-in for the tinyalsa library: the calls the native code makes on
// a sound card, answered by the simulated cards of hu/alsacard.h. A card
// number with no simulated card behaves like a missing card (ENODEV).
#ifdef __cplusplus
extern "C" {
#endif

struct mixer;
struct mixer_ctl;

enum mixer_ctl_type {
  MIXER_CTL_TYPE_BOOL,
  MIXER_CTL_TYPE_INT,
  MIXER_CTL_TYPE_ENUM,
  MIXER_CTL_TYPE_BYTE,
  MIXER_CTL_TYPE_IEC958,
  MIXER_CTL_TYPE_INT64,
  MIXER_CTL_TYPE_UNKNOWN,
  MIXER_CTL_TYPE_MAX,
};

// Mixer: NULL with errno when the card is missing.
struct mixer* mixer_open(unsigned int card);
void mixer_close(struct mixer* mixer);
const char* mixer_get_name(struct mixer* mixer);
// NULL when the card has no control of that name.
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name);

const char* mixer_ctl_get_name(struct mixer_ctl* ctl);
enum mixer_ctl_type mixer_ctl_get_type(struct mixer_ctl* ctl);
unsigned int mixer_ctl_get_num_enums(struct mixer_ctl* ctl);
// Text of enumerated value enum_id; NULL when out of range.
const char* mixer_ctl_get_enum_string(struct mixer_ctl* ctl, unsigned int enum_id);
// Value id of the control (enumerated controls: the index of the current text).
int mixer_ctl_get_value(struct mixer_ctl* ctl, unsigned int id);
// 0, or -errno (-EINVAL for a text the control does not list).
int mixer_ctl_set_enum_by_string(struct mixer_ctl* ctl, const char* string);

// PCM devices. pcm_open always returns an object; check pcm_is_ready and
// pcm_get_error. Transfers return 0 or a negative errno.
#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000
#define PCM_MMAP 0x00000001
#define PCM_NOIRQ 0x00000002

struct pcm;

enum pcm_format {
  PCM_FORMAT_S16_LE = 0,
  PCM_FORMAT_S32_LE,
  PCM_FORMAT_S8,
  PCM_FORMAT_S24_LE,
  PCM_FORMAT_MAX,
};

struct pcm_config {
  unsigned int channels;
  unsigned int rate;
  unsigned int period_size;
  unsigned int period_count;
  enum pcm_format format;
  unsigned int start_threshold;
  unsigned int stop_threshold;
  unsigned int silence_threshold;
  unsigned int silence_size;
  unsigned int avail_min;
};

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     const struct pcm_config* config);
int pcm_close(struct pcm* pcm);
int pcm_is_ready(struct pcm* pcm);
const char* pcm_get_error(struct pcm* pcm);
// Buffer size in frames (period size x period count).
unsigned int pcm_get_buffer_size(struct pcm* pcm);
unsigned int pcm_frames_to_bytes(struct pcm* pcm, unsigned int frames);
unsigned int pcm_bytes_to_frames(struct pcm* pcm, unsigned int bytes);
int pcm_read(struct pcm* pcm, void* data, unsigned int count);
int pcm_write(struct pcm* pcm, const void* data, unsigned int count);
int pcm_mmap_read(struct pcm* pcm, void* data, unsigned int count);
int pcm_mmap_write(struct pcm* pcm, const void* data, unsigned int count);
// Stops the stream, from any thread: a transfer in progress ends with
// -EBADFD, and so does every later one (the stream is not started again
// here: it is closed next). 0, or -EINVAL for no stream.
int pcm_stop(struct pcm* pcm);
// Non-zero when the stream ran dry (playback) or over (capture) since the
// last check.
int pcm_check_underrun(struct pcm* pcm);

#ifdef __cplusplus
}
#endif
