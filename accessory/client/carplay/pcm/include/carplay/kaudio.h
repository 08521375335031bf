#pragma once
// CarPlay audio: PCM streams to and from the head unit's sound card, with
// mono/stereo conversion, optional WAV dumps and the echo-cancel path switch.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pcm;

typedef struct {
  struct pcm* handle;
  uint32_t direction;  // tinyalsa flags; 0x10000000 is input
  uint32_t rate;
  uint32_t channels;   // caller side: 1 mono, else interleaved stereo
} KAudioStream;

typedef struct {
  void* buffer0;
  void* buffer1;
  uint8_t state[256];
} KFilter;

enum { KAUDIO_INPUT = 0x10000000 };

extern KAudioStream* gAsyncAudioContext[2];

struct pcm* KAudioOpen(uint32_t direction, uint32_t rate, uint32_t channels);
void KAudioClose(KAudioStream* stream);
int32_t KAudioRead(KAudioStream* stream, void* dest, int32_t length);
int32_t KAudioWrite(KAudioStream* stream, const void* src, int32_t length);
int32_t KAudioGetAvailable(void);
KFilter* KFilterCreate(void);
int32_t KFilterInit(KFilter* filter, int32_t kind, int32_t rate);
void KFilterDestroy(KFilter* filter);
int32_t KFilterRunInput(void);
int32_t KFilterRunOutput(void);
void KFilterCancel(void);
void KFilterResume(void);
KAudioStream* KRequestAudioOpen(uint32_t direction, uint32_t rate, uint32_t channels);
void KRequestAudioClose(uint32_t direction);
void KMonoToStereo(const int16_t* mono, int16_t* stereo, int32_t samples);
void KStereoToMono(const int16_t* stereo, int16_t* mono, int32_t frames);
void jxqZimAndroidSetOutputSuspendedCB(void* callback);

#ifdef __cplusplus
}
#endif
