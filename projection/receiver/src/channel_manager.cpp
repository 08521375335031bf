/*
 * Cuts outgoing messages into frames and joins incoming frames back into messages, for up to 256
 * channels. A sender's message is counted against a byte limit, split by messageToFrames and
 * queued on its channel; the writer waits in getEncodedFrame, takes one frame from the next
 * channel in turn and encodes it. In the other direction queueIncoming decodes and checks a frame,
 * then routes the message once it is complete. A framing error or a full queue clears mRunning,
 * which stops both directions, and init must run before use.
 */
#include <proj/channel_manager.h>
#include <proj/router.h>
#include <proj/ssl_wrapper.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <vector>

#include "rxlog.h"

namespace proj {

// ---- Channel ----

bool Channel::hasIncoming() {
  Autolock l(mIncomingLock);
  return !mIncoming.empty();
}

bool Channel::hasOutgoing() {
  Autolock l(mOutgoingLock);
  return !mOutgoing.empty();
}

void Channel::enqueueIncoming(const shared_ptr<Frame>& frame) {
  Autolock l(mIncomingLock);
  mIncoming.push_back(frame);
}

// Refuses the message once the channel is closing. The closing mark is set under the same lock as
// the push, so no other message can slip in behind the last one.
bool Channel::enqueueOutgoing(const std::vector<shared_ptr<Frame>>& frames, bool last) {
  Autolock l(mOutgoingLock);
  if (mClosing) return false;
  // A message is queued whole or not at all.
  const size_t before = mOutgoing.size();
  try {
    for (const auto& f : frames) mOutgoing.push_back(f);
  } catch (const std::bad_alloc&) {
    // With 3 frames queued before and a failure on the third new one, 5 are present and the erase
    // cuts back to 3. The writer cannot have taken one meanwhile, because the lock is held
    // throughout.
    mOutgoing.erase(mOutgoing.begin() + static_cast<std::ptrdiff_t>(before), mOutgoing.end());
    throw;
  }
  mClosing = last;
  return true;
}

// Returns true when nothing is left to send, and the caller must then drop the channel itself.
// Otherwise the writer learns from dequeueOutgoing that it took the last frame and drops it.
bool Channel::markClosing() {
  Autolock l(mOutgoingLock);
  mClosing = true;
  return mOutgoing.empty();
}

uint64_t Channel::discardOutgoing() {
  std::deque<shared_ptr<Frame>> dropped;
  {
    Autolock l(mOutgoingLock);
    mClosing = true;
    // Swapped out so that the frames are freed after the lock is released.
    dropped.swap(mOutgoing);
  }
  uint64_t bytes = 0;
  // The last frame of a message carries the message's whole length and the others add nothing, so
  // a partly sent message still gives back its full count.
  for (const auto& f : dropped) bytes += f->queuedBytes;
  return bytes;
}

shared_ptr<Frame> Channel::dequeueIncoming() {
  Autolock l(mIncomingLock);
  if (mIncoming.empty()) return shared_ptr<Frame>();
  shared_ptr<Frame> f = std::move(mIncoming.front());
  mIncoming.pop_front();
  return f;
}

shared_ptr<Frame> Channel::dequeueOutgoing(bool* drained) {
  Autolock l(mOutgoingLock);
  if (drained) *drained = false;
  if (mOutgoing.empty()) return shared_ptr<Frame>();
  shared_ptr<Frame> f = std::move(mOutgoing.front());
  mOutgoing.pop_front();
  // Reports true when a closing channel has just given up its last frame; an open channel that
  // runs empty is not drained.
  if (drained) *drained = mClosing && mOutgoing.empty();
  return f;
}

shared_ptr<Frame> Channel::peekLastIncoming() {
  Autolock l(mIncomingLock);
  if (mIncoming.empty()) return shared_ptr<Frame>();
  return mIncoming.back();
}

// ---- ChannelManager ----

bool ChannelManager::init(MessageRouter* router) {
  mRouter = router;
  mSsl.store(nullptr);
  mFramingError.store(false);
  {
    Autolock l(mTableLock);
    for (auto& c : mChannels) c.reset();
    for (auto& c : mClosedHere) c = false;
    // The search starts one past this value, so 255 makes channel 0 the first to be looked at:
    // (255 + 1) % 256 = 0.
    mLastServedChannel = 255;
  }
  mQueuedBytes.store(0);
  mPeakQueuedBytes.store(0);
  mQueueOverflow.store(false);
  mQueueFull.store(false);
  mRunning.store(true);
  return true;
}

void ChannelManager::shutdown() {
  mRunning.store(false);
  std::vector<shared_ptr<Channel>> dropped;
  {
    Autolock l(mTableLock);
    for (auto& c : mChannels) {
      // Moved out under the table lock and emptied after it is released; giving the bytes back
      // keeps the count right for senders that still hold a channel.
      if (c) dropped.push_back(std::move(c));
      c.reset();
    }
  }
  for (const auto& c : dropped) releaseOutgoing(c->discardOutgoing());
}

void ChannelManager::prepareShutdown() {
  // Cleared before the semaphore is raised, so a writer woken from its wait finds the manager
  // stopped and leaves.
  mRunning.store(false);
  mFramesAvailable.up();
}

MessageStatus ChannelManager::registerChannel(uint8_t channelId, int8_t priority) {
  Autolock l(mTableLock);
  if (mChannels[channelId]) return STATUS_INVALID_CHANNEL;
  mChannels[channelId] = shared_ptr<Channel>(new Channel(channelId, priority));
  // A reopened channel must lose this mark, which otherwise describes the close of the previous
  // one.
  mClosedHere[channelId] = false;
  return STATUS_SUCCESS;
}

// Removes the channel at once, along with what it still had queued. Unlike dropChannel it does not
// set mClosedHere, so a later data frame for this number counts as a framing error instead of
// being dropped quietly.
MessageStatus ChannelManager::unregisterChannel(uint8_t channelId) {
  shared_ptr<Channel> ch;
  {
    Autolock l(mTableLock);
    if (!mChannels[channelId]) return STATUS_INVALID_CHANNEL;
    ch = std::move(mChannels[channelId]);
    mChannels[channelId].reset();
  }
  // No writer picks from a channel out of the table: what it held is given
  // back, and a sender still holding it finds it closed.
  releaseOutgoing(ch->discardOutgoing());
  return STATUS_SUCCESS;
}

// Lets queued frames go out first. The channel stays in the table, refusing new messages, until
// the writer takes its last frame; with an empty queue it goes now.
MessageStatus ChannelManager::unregisterChannelWhenDrained(uint8_t channelId) {
  shared_ptr<Channel> ch = channel(channelId);
  if (!ch) return STATUS_INVALID_CHANNEL;
  if (ch->markClosing()) dropChannel(ch);
  return STATUS_SUCCESS;
}

bool ChannelManager::isOutgoingEmpty(uint8_t channelId) {
  shared_ptr<Channel> ch = channel(channelId);
  return !ch || !ch->hasOutgoing();
}

void ChannelManager::dropChannel(const shared_ptr<Channel>& ch) {
  Autolock l(mTableLock);
  // The number may already belong to a newly registered channel, so the entry is removed only if
  // it is still the same object. This also makes a second drop of one channel harmless.
  if (mChannels[ch->id()].get() != ch.get()) return;
  mChannels[ch->id()].reset();
  mClosedHere[ch->id()] = true;
}

shared_ptr<Channel> ChannelManager::channel(uint8_t channelId, bool* closedHere) {
  Autolock l(mTableLock);
  // Read under the same lock as the table entry, so the caller sees a matching pair.
  if (closedHere) *closedHere = mClosedHere[channelId];
  return mChannels[channelId];
}

bool ChannelManager::isRegistered(uint8_t channelId) { return static_cast<bool>(channel(channelId)); }

uint32_t ChannelManager::lastServedChannel() {
  Autolock l(mTableLock);
  return mLastServedChannel;
}

MessageStatus ChannelManager::queueOutgoing(uint8_t channelId, bool isControl, const void* data,
                                            size_t length, bool encrypt) {
  shared_ptr<Channel> ch = channel(channelId);
  if (!ch) return STATUS_INVALID_CHANNEL;
  // A length of 0 passes here, even with null data, and messageToFrames then reports success
  // without queuing anything.
  if (length > kMaxMessageSize || (length > 0 && data == nullptr)) return STATUS_INTERNAL_ERROR;
  return messageToFrames(channelId, isControl, data, length, ch, encrypt);
}

MessageStatus ChannelManager::queueLastOutgoing(uint8_t channelId, bool isControl,
                                                const void* data, size_t length) {
  shared_ptr<Channel> ch = channel(channelId);
  if (!ch) return STATUS_INVALID_CHANNEL;
  // An empty message is refused here, because messageToFrames would return before marking the
  // channel as closing and the close would not happen.
  if (length == 0 || length > kMaxMessageSize || data == nullptr) return STATUS_INTERNAL_ERROR;
  return messageToFrames(channelId, isControl, data, length, ch, true, true);
}

// Adds length to the queued bytes if the limit allows it. Several senders may call it at once
// without a lock, and a true result must be matched by releasing the same number of bytes later.
bool ChannelManager::reserveOutgoing(size_t length) {
  if (mQueueOverflow.load()) return false;
  const uint64_t limit = mQueueLimit.load();
  uint64_t queued = mQueuedBytes.load();
  do {
    // Testing length first keeps the subtraction from wrapping. With a limit of 100 and 90 queued,
    // 20 more is refused since 90 > 80, while 10 more just fits. A failed exchange reloads queued,
    // so the test runs again on the fresh value.
    if (length > limit || queued > limit - length) return false;
  } while (!mQueuedBytes.compare_exchange_weak(queued, queued + length));
  const uint64_t now = queued + length;
  uint64_t peak = mPeakQueuedBytes.load();
  // Raises the peak unless another thread has already stored a higher one; a failed exchange
  // reloads peak for the next comparison.
  while (now > peak && !mPeakQueuedBytes.compare_exchange_weak(peak, now)) {
  }
  return true;
}

void ChannelManager::releaseOutgoing(uint64_t length) {
  if (length > 0) mQueuedBytes.fetch_sub(length);
}

void ChannelManager::outgoingOverflow(uint8_t channelId, size_t length) {
  // Once: every later message is refused without a word until the link ends.
  if (mQueueOverflow.exchange(true)) return;
  ALOGE("Outgoing queue full: %" PRIu64 " bytes queued for the phone, %zu more on channel %d "
        "would pass the bound of %zu bytes. Closing the link.",
        mQueuedBytes.load(), length, channelId, mQueueLimit.load());
  // The session hears the reason before the transport's threads close the
  // link, whose closing it would otherwise take for the cause.
  if (mRouter) mRouter->unrecoverableError(STATUS_OUTGOING_QUEUE_FULL);
  // Nothing more goes to a phone that reads nothing; the writer wakes and
  // the transport's threads stop the link.
  mRunning.store(false);
  mQueueFull.store(true);
  mFramesAvailable.up();
}

MessageStatus ChannelManager::messageToFrames(uint8_t channelId, bool isControl, const void* data,
                                              size_t length, const shared_ptr<Channel>& ch,
                                              bool encrypt, bool last) {
  if (length == 0) return STATUS_SUCCESS;
  // Counted before anything is allocated: past the bound the message is not
  // even copied.
  if (!reserveOutgoing(length)) {
    outgoingOverflow(channelId, length);
    return STATUS_OUTGOING_QUEUE_FULL;
  }
  std::vector<shared_ptr<Frame>> frames;
  bool queued = false;
  try {
    shared_ptr<IoBuffer> buffer(new IoBuffer(static_cast<uint32_t>(length)));
    if (buffer->data() == nullptr) throw std::bad_alloc();
    memcpy(buffer->data(), data, length);

    const uint8_t extra = (encrypt ? FLAG_ENCRYPTED : 0) | (isControl ? FLAG_CONTROL : 0);
    size_t offset = 0;
    // A message of two and a half maximum payloads becomes FIRST, MIDDLE and LAST; one of exactly
    // two becomes FIRST and LAST; one that fits becomes a single UNFRAGMENTED frame. Only FIRST
    // carries the total length, which counts bytes before encryption.
    while (offset < length) {
      const size_t remaining = length - offset;
      const size_t n = std::min(remaining, kMaxFramePayload);
      shared_ptr<Frame> f(new Frame);
      uint8_t frag;
      if (offset == 0) {
        frag = length <= kMaxFramePayload ? FRAG_UNFRAGMENTED : FRAG_FIRST;
        if (frag == FRAG_FIRST) f->totalLength = static_cast<uint32_t>(length);
      } else {
        frag = remaining <= kMaxFramePayload ? FRAG_LAST : FRAG_MIDDLE;
      }
      f->channelId = channelId;
      f->flags = frag | extra;
      f->payloadLength = static_cast<uint16_t>(n);
      f->payload = buffer->data() + offset;
      // The frames share one copy of the message, and this reference keeps it alive while payload
      // points into it.
      f->buffer = buffer;
      frames.push_back(f);
      offset += n;
    }
    // Only the last frame carries the count, so the message's bytes stay reserved until the writer
    // has taken all of it or the queue is discarded.
    frames.back()->queuedBytes = static_cast<uint32_t>(length);
    // A closing channel takes no new message, not even part of one.
    queued = ch->enqueueOutgoing(frames, last);
  } catch (const std::bad_alloc&) {
    // Short of memory the message is refused whole, as by a full queue.
    releaseOutgoing(length);
    ALOGE("No memory for a message of %zu bytes on channel %d", length, channelId);
    return STATUS_INTERNAL_ERROR;
  }
  if (!queued) {
    releaseOutgoing(length);
    return STATUS_INVALID_CHANNEL;
  }
  // Raised after the frames are in the queue and once for each, because the writer takes one frame
  // per wake-up.
  for (size_t i = 0; i < frames.size(); i++) mFramesAvailable.up();
  return STATUS_SUCCESS;
}

shared_ptr<Frame> ChannelManager::takeOutgoing(const shared_ptr<Channel>& ch, bool* drained) {
  shared_ptr<Frame> frame = ch->dequeueOutgoing(drained);
  // The bytes are given back when the frame leaves the queue, before it is encoded, so a frame
  // that fails to encode is still accounted for.
  if (frame) releaseOutgoing(frame->queuedBytes);
  return frame;
}

// Tells the reader how much follows the four header bytes. Length bytes 0x01 0x02 mean 258 bytes,
// or 262 for a first frame, which has four more for the total length.
int ChannelManager::getAdditionalBytesToRead(const uint8_t header[4]) {
  int n = (header[2] << 8) | header[3];
  if ((header[1] & FRAG_MASK) == FRAG_FIRST) n += 4;
  return n;
}

bool ChannelManager::getEncodedFrame(IoBuffer* out) {
  if (!mRunning.load()) return false;
  // Checked again after the wait, since prepareShutdown raises the semaphore merely to wake the
  // writer.
  if (!mFramesAvailable.down() || !mRunning.load()) return false;
  shared_ptr<Channel> ch = extractEncodedFrame();
  // A count can outlive its frame when unregisterChannel discards a queue, so the writer may wake
  // and find nothing. The result is then false although the manager is still running.
  if (!ch) return false;
  bool drained = false;
  shared_ptr<Frame> frame = takeOutgoing(ch, &drained);
  if (!frame) return false;
  // Gone before the frame is written: an open the phone sends once it has
  // read the close finds the channel free.
  if (drained) dropChannel(ch);
  return encodeFrame(frame, out);
}

// Hands out what channel 0 still has queued, without waiting on the semaphore and without looking
// at mRunning, so it also works after prepareShutdown. After a framing error or an overflow it
// gives nothing.
bool ChannelManager::getQueuedControlFrame(IoBuffer* out) {
  for (;;) {
    if (mFramingError.load() || mQueueOverflow.load()) return false;
    shared_ptr<Channel> ch = channel(0);
    if (!ch) return false;
    bool drained = false;
    shared_ptr<Frame> frame = takeOutgoing(ch, &drained);
    if (!frame) return false;
    if (drained) dropChannel(ch);
    // A frame that cannot be encoded is dropped (and logged); the next may go.
    if (encodeFrame(frame, out)) return true;
  }
}

shared_ptr<Channel> ChannelManager::extractEncodedFrame() {
  Autolock l(mTableLock);
  for (uint32_t i = 0; i < 256; i++) {
    // Starts after the channel served last and comes to that one at the end: after 5 the order is
    // 6, 7 and so on to 255, then 0 to 5. A busy channel therefore cannot starve the others.
    const uint32_t id = (mLastServedChannel + 1 + i) % 256;
    // Takes the channel's outgoing lock while the table lock is held. Code that takes both must
    // keep this order, or two threads could block each other.
    if (mChannels[id] && mChannels[id]->hasOutgoing()) {
      mLastServedChannel = id;
      return mChannels[id];
    }
  }
  return shared_ptr<Channel>();
}

bool ChannelManager::encodeFrame(const shared_ptr<Frame>& frame, IoBuffer* out) {
  const bool first = frame->fragBits() == FRAG_FIRST;
  const size_t header = first ? kFirstFrameHeaderSize : kFrameHeaderSize;
  SslWrapper* ssl = mSsl.load();
  const bool encrypt = (frame->flags & FLAG_ENCRYPTED) != 0;

  if (encrypt && ssl == nullptr) {
    // Never let a frame marked encrypted go out in clear.
    ALOGE("Dropping encrypted frame on channel %d: no TLS session", frame->channelId);
    return false;
  }
  size_t payloadLength = frame->payloadLength;
  if (encrypt) {
    // Encryption comes before the allocation because the ciphertext's size goes into the header
    // and sets the buffer's size. It must fit the 16-bit length field.
    int pending = ssl->encryptionPipelineEnqueue(frame->payload, frame->payloadLength);
    if (pending < 0 || pending > 0xFFFF) {
      if (mRouter) mRouter->unrecoverableError(STATUS_FRAMING_ERROR);
      return false;
    }
    payloadLength = static_cast<size_t>(pending);
  }
  if (!out->alloc(static_cast<uint32_t>(header + payloadLength))) return false;
  uint8_t* p = out->data();
  p[0] = frame->channelId;
  p[1] = frame->flags;
  // High byte first: 300 bytes are written as 0x01 0x2C. For an encrypted frame this is the
  // ciphertext's length.
  p[2] = static_cast<uint8_t>(payloadLength >> 8);
  p[3] = static_cast<uint8_t>(payloadLength);
  if (first) {
    p[4] = static_cast<uint8_t>(frame->totalLength >> 24);
    p[5] = static_cast<uint8_t>(frame->totalLength >> 16);
    p[6] = static_cast<uint8_t>(frame->totalLength >> 8);
    p[7] = static_cast<uint8_t>(frame->totalLength);
  }
  if (!encrypt) {
    memcpy(p + header, frame->payload, payloadLength);
    return true;
  }
  int got = ssl->encryptionPipelineDequeue(p + header, payloadLength);
  // The header already promises payloadLength bytes, so a short read would put the phone out of
  // step; the output is emptied and the link is given up.
  if (got < 0 || static_cast<size_t>(got) != payloadLength) {
    out->reset();
    if (mRouter) mRouter->unrecoverableError(STATUS_FRAMING_ERROR);
    return false;
  }
  return true;
}

bool ChannelManager::decodeFrame(const shared_ptr<IoBuffer>& buffer, const shared_ptr<Frame>& f) {
  const size_t size = buffer ? buffer->length() : 0;
  if (size < kFrameHeaderSize) {
    ALOGE("Framing error: encoded_size=%zu", size);
    return false;
  }
  const uint8_t* p = buffer->raw();
  f->channelId = p[0];
  f->flags = p[1];
  f->payloadLength = static_cast<uint16_t>((p[2] << 8) | p[3]);
  size_t header = kFrameHeaderSize;
  if (f->fragBits() == FRAG_FIRST) {
    if (size < kFirstFrameHeaderSize) {
      ALOGE("Framing error: FRAG_FIRST encoded_size=%zu", size);
      return false;
    }
    f->totalLength = (static_cast<uint32_t>(p[4]) << 24) | (static_cast<uint32_t>(p[5]) << 16) |
                     (static_cast<uint32_t>(p[6]) << 8) | p[7];
    header = kFirstFrameHeaderSize;
  }
  // The buffer must hold exactly one frame: both missing and trailing bytes are refused.
  if (size != header + f->payloadLength) {
    ALOGE("Framing error: len=%zu framelen=%d", size, f->payloadLength);
    return false;
  }
  f->buffer = buffer;
  // Points into the received buffer without copying, so f->buffer has to live as long as the
  // frame.
  f->payload = buffer->raw() + header;

  SslWrapper* ssl = mSsl.load();
  if (ssl != nullptr && (f->flags & FLAG_ENCRYPTED)) {
    // Decrypted in place: the router takes the plaintext where it lies.
    size_t at = 0;
    const int got = ssl->decryptFrameInPlace(f->payload, f->payloadLength, &at);
    if (got < 0) {
      ALOGE("Failed to dequeue from decryption pipeline!");
      return false;
    }
    // From here on payload and length describe the plaintext, which is what checkFragment adds up
    // against the announced total.
    f->payload += at;
    f->payloadLength = static_cast<uint16_t>(got);
  }
  return true;
}

void ChannelManager::checkFragment(const shared_ptr<Frame>& frame, const shared_ptr<Channel>& ch,
                                   bool* valid, bool* complete) {
  *valid = false;
  *complete = false;
  // No channel means not valid, which the caller treats as a framing error.
  if (!ch) return;
  const uint8_t frag = frame->fragBits();
  shared_ptr<Frame> last = ch->peekLastIncoming();
  // Finished messages are taken off the queue at once, so a waiting frame means a message is under
  // way and just MIDDLE or LAST may follow. With nothing waiting, a message has to begin.
  if (last) {
    const uint8_t lastFrag = last->fragBits();
    if (lastFrag == FRAG_MIDDLE || lastFrag == FRAG_FIRST) {
      *valid = frag == FRAG_MIDDLE || frag == FRAG_LAST;
      *complete = frag == FRAG_LAST;
    }
  } else {
    *valid = frag == FRAG_FIRST || frag == FRAG_UNFRAGMENTED;
    *complete = frag == FRAG_UNFRAGMENTED;
  }
  // A clear frame is acceptable on channel 0 before the TLS session exists, and nowhere else.
  if (!(frame->flags & FLAG_ENCRYPTED) && (frame->channelId != 0 || mSsl.load() != nullptr)) {
    *valid = false;
  }
  if (!*valid) return;

  // Reassembly stays inside the total that the first fragment announced.
  if (frag == FRAG_FIRST) {
    // The total is checked here because framesToMessage allocates that much. A total no larger
    // than the first payload is refused too, since nothing would be left for the fragments that
    // must follow.
    if (frame->totalLength > kMaxMessageSize || frame->totalLength <= frame->payloadLength) {
      ALOGE("Framing error: total=%u payload=%u", frame->totalLength, frame->payloadLength);
      *valid = false;
      return;
    }
    ch->expectedTotal = frame->totalLength;
    ch->receivedSoFar = frame->payloadLength;
  } else if (frag == FRAG_MIDDLE || frag == FRAG_LAST) {
    const uint32_t sum = ch->receivedSoFar + frame->payloadLength;
    // With a total of 10 and 4 bytes received, a MIDDLE of 4 makes 8 and the LAST must then bring
    // exactly 2; one of 3 makes 11 and is refused.
    if (sum > ch->expectedTotal || (frag == FRAG_LAST && sum != ch->expectedTotal)) {
      ALOGE("Framing error: fragments give %u of %u bytes", sum, ch->expectedTotal);
      *valid = false;
      return;
    }
    ch->receivedSoFar = sum;
  }
}

// Call this once the last fragment is queued: it empties the channel's incoming queue and returns
// one message, or null when nothing waits.
shared_ptr<IoBuffer> ChannelManager::framesToMessage(const shared_ptr<Channel>& ch) {
  shared_ptr<Frame> first = ch->dequeueIncoming();
  if (!first) return shared_ptr<IoBuffer>();
  if (first->fragBits() == FRAG_UNFRAGMENTED) {
    shared_ptr<IoBuffer> msg = first->buffer;
    const uint32_t start = static_cast<uint32_t>(first->payload - msg->data());
    // The window narrows the received buffer to its payload, so a whole message needs no copy.
    msg->setWindow(start, start + first->payloadLength);
    return msg;
  }
  const uint32_t total = first->totalLength;
  shared_ptr<IoBuffer> msg(new IoBuffer(total));
  uint32_t used = 0;
  for (shared_ptr<Frame> f = first; f; f = ch->dequeueIncoming()) {
    // Bounds the copy by the space left in the message, whatever the fragments claim.
    const uint32_t n = std::min<uint32_t>(f->payloadLength, total - used);
    memcpy(msg->data() + used, f->payload, n);
    used += n;
  }
  ch->expectedTotal = ch->receivedSoFar = 0;
  return msg;
}

MessageStatus ChannelManager::handleChannelControl(const shared_ptr<Frame>& frame) {
  // Channel control bypasses the reassembly queue, so such a message has to fit into one frame.
  if (frame->fragBits() != FRAG_UNFRAGMENTED) return STATUS_FRAMING_ERROR;
  MessageStatus r = mRouter ? mRouter->routeChannelControlMsg(frame, frame->payload,
                                                              frame->payloadLength)
                            : static_cast<MessageStatus>(STATUS_INVALID_CHANNEL);
  // Other failures go back to the caller without stopping the link.
  if (r == STATUS_FRAMING_ERROR) sendFramingError();
  return r;
}

MessageStatus ChannelManager::queueIncoming(const shared_ptr<IoBuffer>& buffer) {
  if (!mRunning.load()) {
    // Stopped for a phone that reads nothing: that is the link's failure.
    if (mQueueOverflow.load()) return STATUS_OUTGOING_QUEUE_FULL;
    sendFramingError();
    return STATUS_FRAMING_ERROR;
  }
  shared_ptr<Frame> frame(new Frame);
  if (!decodeFrame(buffer, frame)) {
    sendFramingError();
    return STATUS_FRAMING_ERROR;
  }
  // Before the TLS session exists only the clear version and handshake
  // traffic on channel 0 is acceptable.
  if (mSsl.load() == nullptr && (frame->flags & (FLAG_ENCRYPTED | FLAG_CONTROL))) {
    ALOGE("Framing error: flags=0x%02x on channel %d before TLS", frame->flags, frame->channelId);
    sendFramingError();
    return STATUS_FRAMING_ERROR;
  }
  // Once it exists, every frame is sealed, channel control included: without
  // the key nobody opens or closes the phone's channels.
  if (mSsl.load() != nullptr && !(frame->flags & FLAG_ENCRYPTED)) {
    ALOGE("Framing error: flags=0x%02x on channel %d in clear after TLS", frame->flags,
          frame->channelId);
    sendFramingError();
    return STATUS_FRAMING_ERROR;
  }
  if (frame->flags & FLAG_CONTROL) return handleChannelControl(frame);

  bool closedHere = false;
  shared_ptr<Channel> ch = channel(frame->channelId, &closedHere);
  if (!ch && closedHere) {
    // Sent before the phone read our close.
    ALOGW("Dropping frame on closed channel %d", frame->channelId);
    return STATUS_INVALID_CHANNEL;
  }
  bool valid, complete;
  checkFragment(frame, ch, &valid, &complete);
  if (!valid) {
    sendFramingError();
    return STATUS_FRAMING_ERROR;
  }
  if (complete && frame->fragBits() == FRAG_UNFRAGMENTED) {
    // A whole message is valid only while nothing of the channel waits: it
    // goes to the router in its own buffer, without passing the queue.
    shared_ptr<IoBuffer> msg = frame->buffer;
    const uint32_t start = static_cast<uint32_t>(frame->payload - msg->data());
    msg->setWindow(start, start + frame->payloadLength);
    // The router's result is not passed on: the return value of this method speaks for the
    // framing, not for what an endpoint made of the message.
    if (mRouter) mRouter->routeMessage(frame->channelId, msg);
    return STATUS_SUCCESS;
  }
  ch->enqueueIncoming(frame);
  if (complete) {
    shared_ptr<IoBuffer> msg = framesToMessage(ch);
    if (msg && mRouter) mRouter->routeMessage(frame->channelId, msg);
  }
  return STATUS_SUCCESS;
}

void ChannelManager::sendFramingError() {
  // Stopped before the notice is queued, so the writer woken by it finds mRunning false. The
  // mFramingError flag holds back getQueuedControlFrame as well.
  mRunning.store(false);
  mFramingError.store(true);
  ALOGE("Sending Framing Error notification!");
  static const uint8_t kFramingError[2] = {0xFF, 0xFF};
  // Queued for the record only: a stopped manager hands no frame to the writer.
  queueOutgoing(0, false, kFramingError, sizeof(kFramingError), false);
  if (mRouter) mRouter->unrecoverableError(STATUS_FRAMING_ERROR);
}

}  // namespace proj
