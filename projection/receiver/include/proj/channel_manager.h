#pragma once
// The framing layer: frames in and out, per-channel reassembly, round-robin
// scheduling of outgoing frames and the TLS pipelines.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <proj/iobuffer.h>
#include <proj/kit.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace proj {

class MessageRouter;
class SslWrapper;

enum : uint8_t {
  FRAG_MIDDLE = 0,
  FRAG_FIRST = 1,
  FRAG_LAST = 2,
  FRAG_UNFRAGMENTED = 3,
  FRAG_MASK = 3,
  FLAG_CONTROL = 0x04,
  FLAG_ENCRYPTED = 0x08,
};

constexpr size_t kFrameHeaderSize = 4;
constexpr size_t kFirstFrameHeaderSize = 8;
constexpr size_t kMaxFramePayload = 16128;
// Largest message we reassemble from fragments.
constexpr uint32_t kMaxMessageSize = 4u * 1024u * 1024u;
// What may wait in the outgoing queues of one link, all channels together,
// unless the session layer sets another bound.
constexpr size_t kDefaultOutgoingQueueLimit = 8u * 1024u * 1024u;

struct Frame {
  uint8_t channelId = 0;
  uint8_t flags = 0;
  uint16_t payloadLength = 0;
  uint32_t totalLength = 0;
  uint8_t* payload = nullptr;
  shared_ptr<IoBuffer> buffer;
  // Outgoing: the bytes its message counts against the queue bound, carried
  // by the message's last frame (the shared buffer lives until that one is
  // taken); 0 on the others.
  uint32_t queuedBytes = 0;

  uint8_t fragBits() const { return flags & FRAG_MASK; }
};

class Channel {
 public:
  Channel(uint8_t id, int8_t priority) : mId(id), mPriority(priority) {}

  uint8_t id() const { return mId; }
  int8_t priority() const { return mPriority; }

  bool hasIncoming();
  bool hasOutgoing();
  void enqueueIncoming(const shared_ptr<Frame>& frame);
  // All frames of one message, or none once the channel is closing.
  bool enqueueOutgoing(const std::vector<shared_ptr<Frame>>& frames, bool last = false);
  shared_ptr<Frame> dequeueIncoming();
  // *drained: the channel is closing and this was its last frame.
  shared_ptr<Frame> dequeueOutgoing(bool* drained = nullptr);
  // Refuses further messages; true when nothing is left to send.
  bool markClosing();
  // Refuses further messages and drops what is queued; the queued bytes of
  // the frames dropped.
  uint64_t discardOutgoing();
  shared_ptr<Frame> peekLastIncoming();

  // Reassembly bookkeeping, touched by the reader thread only.
  uint32_t expectedTotal = 0;
  uint32_t receivedSoFar = 0;

 private:
  uint8_t mId;
  int8_t mPriority;
  std::deque<shared_ptr<Frame>> mOutgoing;
  bool mClosing = false;  // guarded by mOutgoingLock
  ProjMutex mOutgoingLock;
  std::deque<shared_ptr<Frame>> mIncoming;
  ProjMutex mIncomingLock;
};

class ChannelManager {
 public:
  ChannelManager() = default;
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  bool init(MessageRouter* router);
  void shutdown();
  void prepareShutdown();

  MessageStatus registerChannel(uint8_t channelId, int8_t priority);
  MessageStatus unregisterChannel(uint8_t channelId);
  // Refuses further messages on the channel and unregisters it once the
  // writer has taken its last queued frame (at once when none is queued),
  // so what was queued before, a close notification above all, still goes
  // out and the phone may open the channel again afterwards.
  MessageStatus unregisterChannelWhenDrained(uint8_t channelId);
  // True when nothing is queued on the channel (or it is not registered).
  bool isOutgoingEmpty(uint8_t channelId);

  // The bound on what waits in the outgoing queues, all channels together
  // (bytes of the messages queued). A message that would pass it is refused
  // with STATUS_OUTGOING_QUEUE_FULL; the first refusal logs the bound,
  // reports the status as an unrecoverable error, then stops the manager and
  // the transport's threads end the link. The bound outlives init.
  void setOutgoingQueueLimit(size_t bytes) { mQueueLimit.store(bytes); }
  size_t outgoingQueueLimit() const { return mQueueLimit.load(); }
  uint64_t queuedOutgoingBytes() const { return mQueuedBytes.load(); }
  // The most that was queued at once since init.
  uint64_t peakQueuedOutgoingBytes() const { return mPeakQueuedBytes.load(); }
  bool outgoingQueueFull() const { return mQueueFull.load(); }

  MessageStatus queueOutgoing(uint8_t channelId, bool isControl, const void* data, size_t length,
                              bool encrypt);
  MessageStatus queueOutgoing(uint8_t channelId, bool isControl, const void* data,
                              size_t length) {
    return queueOutgoing(channelId, isControl, data, length, true);
  }
  MessageStatus queueOutgoingUnencrypted(uint8_t channelId, bool isControl, const void* data,
                                         size_t length) {
    return queueOutgoing(channelId, isControl, data, length, false);
  }
  // Queues an encrypted message as the channel's last one: nothing is
  // queued after it and the channel is unregistered once it is out.
  MessageStatus queueLastOutgoing(uint8_t channelId, bool isControl, const void* data,
                                  size_t length);

  static int getAdditionalBytesToRead(const uint8_t header[4]);
  // Reader thread only: one whole frame, header and payload.
  MessageStatus queueIncoming(const shared_ptr<IoBuffer>& buffer);
  // Writer thread only: blocks until a frame is ready or the manager stops.
  bool getEncodedFrame(IoBuffer* out);
  // Writer thread only, once stopping: the next frame still queued on the
  // control channel, encoded; false when none is left. Never after a framing
  // error, whose notification stays unsent, nor once the queue bound was
  // reached.
  bool getQueuedControlFrame(IoBuffer* out);
  void sendFramingError();

  // Installed once by the control endpoint after a successful handshake and
  // peer check; from then on frames are encrypted and decrypted.
  void setSslWrapper(SslWrapper* ssl) { mSsl.store(ssl); }
  SslWrapper* sslWrapper() const { return mSsl.load(); }
  bool isRunning() const { return mRunning.load(); }
  bool isRegistered(uint8_t channelId);
  uint32_t lastServedChannel();

 private:
  MessageStatus messageToFrames(uint8_t channelId, bool isControl, const void* data,
                                size_t length, const shared_ptr<Channel>& channel, bool encrypt,
                                bool last = false);
  // Counts length against the bound; false (nothing counted) past it.
  bool reserveOutgoing(size_t length);
  void releaseOutgoing(uint64_t length);
  void outgoingOverflow(uint8_t channelId, size_t length);
  // Takes the front frame of ch's queue and gives its bytes back.
  shared_ptr<Frame> takeOutgoing(const shared_ptr<Channel>& ch, bool* drained);
  bool encodeFrame(const shared_ptr<Frame>& frame, IoBuffer* out);
  shared_ptr<Channel> extractEncodedFrame();
  bool decodeFrame(const shared_ptr<IoBuffer>& buffer, const shared_ptr<Frame>& frame);
  void checkFragment(const shared_ptr<Frame>& frame, const shared_ptr<Channel>& channel,
                     bool* valid, bool* complete);
  shared_ptr<IoBuffer> framesToMessage(const shared_ptr<Channel>& channel);
  MessageStatus handleChannelControl(const shared_ptr<Frame>& frame);
  shared_ptr<Channel> channel(uint8_t channelId, bool* closedHere = nullptr);
  // Drops the table entry if it still holds this channel.
  void dropChannel(const shared_ptr<Channel>& channel);

  shared_ptr<Channel> mChannels[256];
  // Channels the head unit closed and nobody opened again: the phone's
  // frames still on the way are dropped, not a framing error.
  bool mClosedHere[256] = {};
  MessageRouter* mRouter = nullptr;
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mFramingError{false};
  ProjMutex mTableLock;
  Semaphore mFramesAvailable;
  std::atomic<SslWrapper*> mSsl{nullptr};
  uint32_t mLastServedChannel = 0;
  std::atomic<size_t> mQueueLimit{kDefaultOutgoingQueueLimit};
  std::atomic<uint64_t> mQueuedBytes{0};
  std::atomic<uint64_t> mPeakQueuedBytes{0};
  // Set by the first refusal; mQueueFull, which the transport's threads
  // act on, only once the reason was reported.
  std::atomic<bool> mQueueOverflow{false};
  std::atomic<bool> mQueueFull{false};
};

}  // namespace proj
