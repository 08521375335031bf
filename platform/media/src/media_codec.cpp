// H.264 decoder with the platform codec's buffer queues, on libavcodec.
#include <android/log.h>
#include <android/native_window.h>
#include <hu/clock.h>
#include <hu/mediahooks.h>
#include <hu/statusname.h>
#include <media/stagefright/MediaCodec.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace hu::media {
namespace {
// Turns queued H.264 input into pictures on a native window through two buffer queues driven by
// the client. queueInputBuffer posts a decode step to the looper; the step feeds libavcodec and
// puts pictures, size changes and the end of stream into mPending. assignPending moves these to
// mReady as output slots come free, and dequeueOutputBuffer hands them out. mDecodeLock guards the
// libavcodec objects, mLock the queues and the state; where both are needed, mDecodeLock is taken
// first. The globals below are process-wide hooks shared by all codecs.
std::atomic<int32_t> g_injectedError{0};
std::atomic<int64_t> g_inputDelayUs{0};
std::atomic<int64_t> g_outputDelayUs{0};
std::atomic<int> g_alive{0};
std::mutex g_recordLock;
std::vector<QueuedInput> g_queued;
// Inputs past this count are not logged, so a long run keeps its first 4096 entries.
constexpr size_t kMaxRecorded = 4096;
}  // namespace

// The code stays stored until a decode step swaps it for 0, so one call fails one step, in
// whichever codec of the process gets there first.
void inject_decoder_error(int32_t code) { g_injectedError.store(code); }
void set_dequeue_delay_us(int64_t input_us, int64_t output_us) {
  g_inputDelayUs.store(input_us);
  g_outputDelayUs.store(output_us);
}
std::vector<QueuedInput> queued_inputs() {
  std::lock_guard<std::mutex> l(g_recordLock);
  return g_queued;
}
int codecs_alive() { return g_alive.load(); }
// The count of live codecs is left alone, since it follows real objects and not a setting.
void reset_hooks() {
  g_injectedError.store(0);
  set_dequeue_delay_us(0, 0);
  std::lock_guard<std::mutex> l(g_recordLock);
  g_queued.clear();
}

static void record(size_t size, uint32_t flags, int64_t pts) {
  std::lock_guard<std::mutex> l(g_recordLock);
  if (g_queued.size() < kMaxRecorded) g_queued.push_back({size, flags, pts});
}
}  // namespace hu::media

namespace android {

namespace {
constexpr const char* kTag = "MediaCodec";

// The libavutil log level belongs to the whole process, so it is set once, even when several
// threads create codecs.
void quiet_libav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// Makes a relative timeout in microseconds an absolute monotonic time in nanoseconds: 10000 us
// becomes now plus 10000000 ns. A negative timeout means no limit and becomes INT64_MAX, which
// wait_until tests for.
int64_t deadline_of(int64_t timeoutUs) {
  if (timeoutUs < 0) return INT64_MAX;
  return hu_clock_monotonic_ns() + timeoutUs * 1000;
}

// Waits on cond until pred or the deadline; pred's value at the end.
template <typename Pred>
bool wait_until(std::unique_lock<std::mutex>& l, std::condition_variable& cond, int64_t deadline,
                Pred pred) {
  // The predicate is tested before the first wait, so a condition already met returns at once even
  // with a zero timeout. It is tested again after a wake because mCond serves both queues and the
  // state changes.
  while (!pred()) {
    if (deadline == INT64_MAX) {
      cond.wait(l);
    } else if (hu_cond_wait_until(cond.native_handle(), l.mutex()->native_handle(), deadline) !=
               0) {
      return pred();
    }
  }
  return true;
}
}  // namespace

sp<MediaCodec> MediaCodec::CreateByType(const sp<ALooper>& looper, const char* mime,
                                        bool encoder) {
  if (encoder || mime == nullptr || strcmp(mime, "video/avc") != 0 || looper == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "no %s for \"%s\"",
                        encoder ? "encoder" : "decoder", mime ? mime : "(null)");
    return nullptr;
  }
  return sp<MediaCodec>(new MediaCodec(looper));
}

MediaCodec::MediaCodec(const sp<ALooper>& looper) : mLooper(looper) {
  quiet_libav();
  hu::media::g_alive.fetch_add(1);
}

// Takes no lock: a posted decode step holds a strong reference, so none can be waiting or running
// once the last reference goes.
MediaCodec::~MediaCodec() {
  freeCodec();
  hu::media::g_alive.fetch_sub(1);
}

status_t MediaCodec::configure(const sp<AMessage>& format, const sp<ANativeWindow>& surface,
                               const sp<ICrypto>&, uint32_t flags) {
  std::lock_guard<std::mutex> l(mLock);
  // Configuring again before start is allowed and replaces the earlier settings; a started or
  // released codec refuses.
  if (mState != UNINITIALIZED && mState != CONFIGURED) return INVALID_OPERATION;
  AString mime;
  int32_t w = 0, h = 0;
  // The size limit also bounds the buffers: 8192 x 8192 x 3 / 2 is 100663296 bytes for one input
  // buffer at most, unless max-input-size asks for more.
  if (format == nullptr || !format->findString("mime", &mime) || !(mime == "video/avc") ||
      !format->findInt32("width", &w) || !format->findInt32("height", &h) || w <= 0 || h <= 0 ||
      w > 8192 || h > 8192 || flags != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "configure: bad format");
    return BAD_VALUE;
  }
  if (surface == nullptr) {
    // Only rendering onto a surface is offered.
    __android_log_print(ANDROID_LOG_ERROR, kTag, "configure: no surface");
    return BAD_VALUE;
  }
  int32_t maxInput = 0;
  format->findInt32("max-input-size", &maxInput);
  mWidth = w;
  mHeight = h;
  // Room for at least one raw 4:2:0 frame of the configured size.
  const size_t frame = (size_t)w * (size_t)h * 3 / 2;
  // max-input-size can raise the capacity but not lower it, and a negative value counts as 0. At
  // 320x240 the floor is 115200 bytes.
  mInputCapacity = std::max(frame, (size_t)std::max(maxInput, 0));
  mSurface = surface;
  mState = CONFIGURED;
  return OK;
}

// Builds a new decoder, new buffers and empty queues from the stored configuration, so a stopped
// codec can start again without configure. A failure frees what was made and leaves the state at
// CONFIGURED.
status_t MediaCodec::start() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::lock_guard<std::mutex> dl(mDecodeLock);
  std::lock_guard<std::mutex> l(mLock);
  if (mState != CONFIGURED) return INVALID_OPERATION;
  if (codec == nullptr) return NO_INIT;
  mCtx = avcodec_alloc_context3(codec);
  mPacket = av_packet_alloc();
  mFrame = av_frame_alloc();
  if (mCtx == nullptr || mPacket == nullptr || mFrame == nullptr) {
    freeCodec();
    return NO_MEMORY;
  }
  // One picture in, one picture out: no frame threads, no reorder delay.
  mCtx->thread_count = 1;
  mCtx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(mCtx, codec, nullptr) < 0) {
    freeCodec();
    return UNKNOWN_ERROR;
  }
  // Buffers of an earlier run are replaced, so a client has to fetch them again after a restart.
  mInput.clear();
  mOutput.clear();
  mFreeInput.clear();
  mFreeOutput.clear();
  for (size_t i = 0; i < kInputBuffers; i++) {
    mInput.add(sp<ABuffer>(new ABuffer(mInputCapacity)));
    mFreeInput.push_back(i);
  }
  // Output goes to the surface: the buffers carry no bytes for the client.
  for (size_t i = 0; i < kOutputBuffers; i++) {
    mOutput.add(sp<ABuffer>(new ABuffer(0)));
    mFreeOutput.push_back(i);
  }
  mInputOwned.assign(kInputBuffers, false);
  mInputMeta.assign(kInputBuffers, InputMeta{0, 0});
  mOutFrames.assign(kOutputBuffers, nullptr);
  mOutputOwned.assign(kOutputBuffers, false);
  mReady.clear();
  mError = OK;
  // Makes the first output dequeue of a run report changed buffers before anything else.
  mBuffersChangedDue = true;
  // No picture measures 0 by 0, so the first one after a start differs from this and queues a
  // format change.
  mAnnouncedW = mAnnouncedH = 0;
  mOutputFormat = nullptr;
  // Decode steps posted in an earlier run carry an older number and return without touching the
  // new decoder.
  mGeneration++;
  mState = STARTED;
  return OK;
}

// Ends the run but keeps the size and the surface for another start. On a codec that is configured
// and not started it does nothing and answers OK.
status_t MediaCodec::stop() {
  std::lock_guard<std::mutex> dl(mDecodeLock);  // waits out a running decode step
  std::lock_guard<std::mutex> l(mLock);
  if (mState != STARTED) return mState == CONFIGURED ? OK : INVALID_OPERATION;
  mGeneration++;
  freeCodec();
  mState = CONFIGURED;
  // Clients blocked in a dequeue wake, see the new state and return INVALID_OPERATION.
  mCond.notify_all();
  return OK;
}

// Works from any state but RELEASED and is final: configure and start both refuse afterwards.
status_t MediaCodec::release() {
  std::lock_guard<std::mutex> dl(mDecodeLock);
  std::lock_guard<std::mutex> l(mLock);
  if (mState == RELEASED) return INVALID_OPERATION;
  mGeneration++;
  freeCodec();
  mSurface = nullptr;
  mState = RELEASED;
  mCond.notify_all();
  return OK;
}

// Both locks held (or the object dying).
void MediaCodec::freeCodec() {
  // Slots without a picture and end-of-stream entries hold null, which av_frame_free accepts.
  // Frames in slots the client still owns are freed too.
  for (AVFrame*& f : mOutFrames) av_frame_free(&f);
  for (Pending& p : mPending) av_frame_free(&p.frame);
  mPending.clear();
  mReady.clear();
  mFreeInput.clear();
  mFreeOutput.clear();
  if (mCtx) avcodec_free_context(&mCtx);
  if (mPacket) av_packet_free(&mPacket);
  if (mFrame) av_frame_free(&mFrame);
}

status_t MediaCodec::getInputBuffers(Vector<sp<ABuffer>>* buffers) const {
  std::lock_guard<std::mutex> l(mLock);
  if (mState != STARTED || buffers == nullptr) return INVALID_OPERATION;
  *buffers = mInput;
  return OK;
}

status_t MediaCodec::getOutputBuffers(Vector<sp<ABuffer>>* buffers) const {
  std::lock_guard<std::mutex> l(mLock);
  if (mState != STARTED || buffers == nullptr) return INVALID_OPERATION;
  *buffers = mOutput;
  return OK;
}

status_t MediaCodec::dequeueInputBuffer(size_t* index, int64_t timeoutUs) {
  // Sleeps before taking the lock, so a delayed dequeue does not hold up the decoder or the other
  // queue.
  if (int64_t d = hu::media::g_inputDelayUs.load(); d > 0) hu_usleep((uint64_t)d);
  std::unique_lock<std::mutex> l(mLock);
  if (mState != STARTED || index == nullptr) return INVALID_OPERATION;
  wait_until(l, mCond, deadline_of(timeoutUs),
             [&] { return mError != OK || mState != STARTED || !mFreeInput.empty(); });
  if (mState != STARTED) return INVALID_OPERATION;
  if (mError != OK) return mError;
  if (mFreeInput.empty()) return INFO_TRY_AGAIN_LATER;
  *index = mFreeInput.front();
  mFreeInput.pop_front();
  mInputOwned[*index] = true;
  mInput[*index]->setRange(0, 0);
  return OK;
}

status_t MediaCodec::queueInputBuffer(size_t index, size_t offset, size_t size,
                                      int64_t presentationTimeUs, uint32_t flags, AString* msg) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mState != STARTED) return INVALID_OPERATION;
    if (mError != OK) return mError;
    // A buffer can be queued once per dequeue; an index the client does not own right now is
    // refused like one out of range.
    if (index >= mInput.size() || !mInputOwned[index]) return BAD_INDEX;
    // Subtracting keeps the test free of overflow. With a capacity of 115200 and an offset of
    // 115000, a size of 300 exceeds the 200 bytes left and is refused. The client still owns the
    // buffer then and may queue it again.
    if (offset > mInputCapacity || size > mInputCapacity - offset) {
      if (msg) *msg = "range outside the buffer";
      return BAD_VALUE;
    }
    mInput.editItemAt(index)->setRange(offset, size);
    mInputOwned[index] = false;
    mInputMeta[index] = {presentationTimeUs, flags};
    generation = mGeneration;
  }
  hu::media::record(size, flags, presentationTimeUs);
  sp<MediaCodec> self(this);
  // The step captures a strong reference, which keeps the codec alive until the step has run, and
  // the run number, which tells it whether it is stale.
  if (mLooper->post([self, index, generation] { self->decode(index, generation); }) != OK) {
    std::lock_guard<std::mutex> l(mLock);
    // With no step to hand the buffer back, it returns to the free list here.
    mFreeInput.push_back(index);
    return INVALID_OPERATION;
  }
  return OK;
}

// Looper thread: one input buffer into the decoder, pictures out.
void MediaCodec::decode(size_t index, uint64_t generation) {
  // Held for the whole step, so stop and release cannot free the decoder under it. mLock is taken
  // for short stretches, which lets clients go on dequeueing meanwhile.
  std::lock_guard<std::mutex> dl(mDecodeLock);
  sp<ABuffer> in;
  InputMeta meta;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mState != STARTED || mGeneration != generation) return;
    in = mInput[index];
    meta = mInputMeta[index];
  }
  const int32_t injected = hu::media::g_injectedError.exchange(0);
  if (injected != 0) {
    fail(injected);
    return;
  }
  // avcodec_send_packet does not take an empty packet as ordinary input, so a buffer without bytes
  // skips the decoder and goes back to the free list or just carries the end-of-stream flag.
  if (in->size() > 0) {
    mPacket->data = in->data();
    mPacket->size = (int)in->size();
    mPacket->pts = meta.ptsUs;
    mPacket->flags = (meta.flags & BUFFER_FLAG_SYNCFRAME) ? AV_PKT_FLAG_KEY : 0;
    int r = avcodec_send_packet(mCtx, mPacket);  // copies: the packet owns no buffer
    // The packet is reused, so it must not keep pointing into a buffer that is about to go back to
    // the client.
    mPacket->data = nullptr;
    mPacket->size = 0;
    // Undecodable data costs that input but not the codec; the failures that pass this test latch
    // an error.
    if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
      fail(UNKNOWN_ERROR);
      return;
    }
    // Parameter sets alone give no picture, which the decoder reports as
    // invalid data: only pictures are worth the warning.
    if (r == AVERROR_INVALIDDATA && !(meta.flags & BUFFER_FLAG_CODECCONFIG))
      __android_log_print(ANDROID_LOG_WARN, kTag, "input of %zu bytes is not decodable",
                          in->size());
    while ((r = avcodec_receive_frame(mCtx, mFrame)) == 0) publishFrame(mFrame);
  }
  // Comes after the data, so a buffer with both bytes and the end-of-stream flag has its bytes
  // decoded first.
  if (meta.flags & BUFFER_FLAG_EOS) drainDecoder();
  std::lock_guard<std::mutex> l(mLock);
  if (mGeneration != generation) return;
  // Not before this point may the client refill the buffer, since the decoder was reading from it.
  mFreeInput.push_back(index);
  mCond.notify_all();
}

// A null packet tells libavcodec that the stream has ended, and the pictures it still holds come
// out. Runs under mDecodeLock but without mLock, which publishFrame takes itself.
void MediaCodec::drainDecoder() {
  avcodec_send_packet(mCtx, nullptr);
  while (avcodec_receive_frame(mCtx, mFrame) == 0) publishFrame(mFrame);
  avcodec_flush_buffers(mCtx);  // ready for input again
  std::lock_guard<std::mutex> l(mLock);
  // The end of stream waits in the same queue as the pictures, so it cannot overtake one that has
  // no slot yet.
  mPending.push_back({OutKind::Eos, nullptr, 0, 0});
  assignPending();
  mCond.notify_all();
}

// The error sticks: both dequeues and queueInputBuffer answer with it until start sets mError back
// to OK. The caller must not hold mLock.
void MediaCodec::fail(status_t err) {
  std::lock_guard<std::mutex> l(mLock);
  mError = err;
  __android_log_print(ANDROID_LOG_ERROR, kTag, "decoder error %d (%s)", err, hu::status_t_name(err));
  mCond.notify_all();
}

// Decode lock held; frame is reused by the caller afterwards.
void MediaCodec::publishFrame(AVFrame* frame) {
  // renderOutputBufferAndRelease copies three 8-bit planes with halved chroma, which these two
  // formats share; other layouts are dropped here.
  if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "picture format %d dropped", frame->format);
    av_frame_unref(frame);
    return;
  }
  AVFrame* kept = av_frame_alloc();
  if (kept == nullptr) {
    av_frame_unref(frame);
    return;
  }
  // Moves the picture's references without copying pixels and leaves frame empty for the next
  // receive.
  av_frame_move_ref(kept, frame);
  std::lock_guard<std::mutex> l(mLock);
  // A new size is queued ahead of the first picture that has it, so the client learns the format
  // in time.
  if (kept->width != mAnnouncedW || kept->height != mAnnouncedH) {
    mAnnouncedW = kept->width;
    mAnnouncedH = kept->height;
    mPending.push_back({OutKind::FormatChanged, nullptr, kept->width, kept->height});
  }
  mPending.push_back({OutKind::Picture, kept, kept->width, kept->height});
  assignPending();
  mCond.notify_all();
}

// mLock held: decoder output moves to the client in order; pictures and the
// end of stream each take a free output slot.
void MediaCodec::assignPending() {
  // With a format change and two pictures pending and one free slot, the change and the first
  // picture become ready and the second picture waits.
  while (!mPending.empty()) {
    Pending p = mPending.front();
    if (p.kind == OutKind::FormatChanged) {
      mReady.push_back({p.kind, 0, 0, p.width, p.height});
      mPending.pop_front();
      continue;
    }
    // Stopping here keeps the order; releaseOutputBuffer calls again once a slot is free.
    if (mFreeOutput.empty()) return;
    mPending.pop_front();
    size_t slot = mFreeOutput.front();
    mFreeOutput.pop_front();
    mOutFrames[slot] = p.frame;
    mReady.push_back({p.kind, slot, p.frame ? p.frame->pts : 0, p.width, p.height});
  }
}

status_t MediaCodec::dequeueOutputBuffer(size_t* index, size_t* offset, size_t* size,
                                         int64_t* presentationTimeUs, uint32_t* flags,
                                         int64_t timeoutUs) {
  if (int64_t d = hu::media::g_outputDelayUs.load(); d > 0) hu_usleep((uint64_t)d);
  std::unique_lock<std::mutex> l(mLock);
  if (mState != STARTED || !index || !offset || !size || !presentationTimeUs || !flags)
    return INVALID_OPERATION;
  if (mBuffersChangedDue) {
    mBuffersChangedDue = false;
    return INFO_OUTPUT_BUFFERS_CHANGED;
  }
  wait_until(l, mCond, deadline_of(timeoutUs),
             [&] { return mError != OK || mState != STARTED || !mReady.empty(); });
  if (mState != STARTED) return INVALID_OPERATION;
  // An error goes ahead of pictures that are already waiting in mReady.
  if (mError != OK) return mError;
  if (mReady.empty()) return INFO_TRY_AGAIN_LATER;
  Ready r = mReady.front();
  mReady.pop_front();
  switch (r.kind) {
    case OutKind::FormatChanged: {
      sp<AMessage> f(new AMessage());
      f->setString("mime", "video/raw");
      f->setInt32("width", r.width);
      f->setInt32("height", r.height);
      f->setInt32("stride", r.width);
      f->setInt32("slice-height", r.height);
      f->setInt32("color-format", 19);  // planar 4:2:0
      // Set when the client reaches the change in the queue, not when the decoder met it, so
      // getOutputFormat matches the pictures dequeued next. Until the first change it refuses.
      mOutputFormat = f;
      return INFO_FORMAT_CHANGED;
    }
    case OutKind::Eos:
      // The end of stream comes in a buffer of its own, without a picture.
      mOutputOwned[r.index] = true;
      *index = r.index;
      *offset = 0;
      *size = 0;
      *presentationTimeUs = 0;
      *flags = BUFFER_FLAG_EOS;
      return OK;
    case OutKind::Picture:
      mOutputOwned[r.index] = true;
      *index = r.index;
      *offset = 0;
      *size = (size_t)r.width * (size_t)r.height * 3 / 2;
      *presentationTimeUs = r.ptsUs;
      *flags = 0;
      return OK;
  }
  return UNKNOWN_ERROR;
}

status_t MediaCodec::renderOutputBufferAndRelease(size_t index) {
  AVFrame* f = nullptr;
  sp<ANativeWindow> surface;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mState != STARTED) return INVALID_OPERATION;
    if (index >= mOutFrames.size() || !mOutputOwned[index]) return BAD_INDEX;
    f = mOutFrames[index];
    // Taking the frame out of its slot makes this call its owner, so a stop during rendering
    // cannot free it.
    mOutFrames[index] = nullptr;
    surface = mSurface;
  }
  if (f != nullptr && surface != nullptr) {
    const int w = f->width, h = f->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Chroma sizes round up: a 5x3 picture has 3x2 chroma planes and needs 15 + 2 * 6 = 27 bytes.
    std::vector<uint8_t> i420((size_t)w * h + 2 * (size_t)cw * ch);
    uint8_t* out = i420.data();
    // Rows are copied one by one because linesize may be larger than the width, while the window
    // expects packed planes.
    for (int y = 0; y < h; y++, out += w) memcpy(out, f->data[0] + (ptrdiff_t)y * f->linesize[0], w);
    for (int p = 1; p <= 2; p++)
      for (int y = 0; y < ch; y++, out += cw)
        memcpy(out, f->data[p] + (ptrdiff_t)y * f->linesize[p], cw);
    // No codec lock is held here, so a window listener may call back into the codec.
    surface->render(i420.data(), w, h, f->pts);
  }
  av_frame_free(&f);
  // The slot stayed owned during rendering, so no new picture could land in it. If the codec was
  // stopped meanwhile, this returns INVALID_OPERATION.
  return releaseOutputBuffer(index);
}

status_t MediaCodec::releaseOutputBuffer(size_t index) {
  std::lock_guard<std::mutex> l(mLock);
  if (mState != STARTED) return INVALID_OPERATION;
  if (index >= mOutputOwned.size() || !mOutputOwned[index]) return BAD_INDEX;
  // Drops a picture that was never rendered; after rendering the slot is already null and nothing
  // happens.
  av_frame_free(&mOutFrames[index]);
  mOutputOwned[index] = false;
  mFreeOutput.push_back(index);
  assignPending();
  mCond.notify_all();
  return OK;
}

status_t MediaCodec::getOutputFormat(sp<AMessage>* format) const {
  std::lock_guard<std::mutex> l(mLock);
  if (mState != STARTED || format == nullptr) return INVALID_OPERATION;
  if (mOutputFormat == nullptr) return INVALID_OPERATION;
  *format = mOutputFormat;
  return OK;
}

}  // namespace android
