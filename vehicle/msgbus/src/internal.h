#pragma once
// Shared helpers of the bus library's sources.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <string>

#include <nbus/NodeAddress.h>
#include <pthread.h>

class INode;
class ThreadShare;

#define NBUS_LOG_TAG "NodeBus"

namespace nbus {

// An integer setting from a property, clamped to [min, max].
int settingInt(const char* key, int def, int min, int max);
int maxMessageLength();
int recvTimeoutMs();
int listTimeoutMs();

// Sets SO_RCVTIMEO or SO_SNDTIMEO.
void setSocketTimeout(int fd, int option, int ms);
// Repeats reads until n bytes arrived; false on end, error or time-out.
bool readFully(int fd, void* buffer, unsigned n);
// Repeats sends (no SIGPIPE, EINTR retried) until n bytes left; false on failure.
bool writeFully(int fd, const void* data, unsigned n);

// Sends the bytes of iov[0..count) in order, in as few calls as the socket
// takes (no SIGPIPE, EINTR retried); false on failure. Moves the iovecs.
bool writeAll(int fd, struct iovec* iov, int count);

// Cuts the frames of one connection out of what it delivers: a read takes
// whatever the peer has sent (up to the buffer's room) and a frame is handed
// out once it is whole, so a small frame costs one read and frames sent
// together cost one read between them. A frame too large for the buffer gets
// a block of its own that the rest of it is read straight into. The reader
// belongs to its connection and ends with it.
class FrameReader {
 public:
  // Reads at most n bytes into buf: the count, 0 at the end, <0 on failure.
  using Source = ssize_t (*)(void* ctx, void* buf, size_t n);

  // From a descriptor (EINTR retried; a receive time-out is a failure).
  FrameReader(int fd, unsigned maxLength);
  // `room`: how much of the buffer reads may use (8 to kRoom); frames that
  // do not fit take a block of their own.
  FrameReader(Source source, void* ctx, unsigned maxLength, unsigned room = kRoom);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  enum Result {
    kFrame,    // type(), data() and length() hold a whole frame (type 3: no data)
    kEmpty,    // a frame of length 0 (not type 3): consumed, nothing to hand out
    kTooLong,  // its length(), above the limit, is refused: the stream cannot go on
    kEnd,      // the stream ended, failed or timed out before a whole frame
  };
  Result next();
  uint32_t type() const { return mType; }
  // Valid until the next call or the reader's end; a zero byte follows the
  // last data byte.
  unsigned char* data() const { return mData; }
  unsigned length() const { return mLength; }
  // Reads made so far.
  unsigned long reads() const { return mReads; }

  static constexpr unsigned kRoom = 8192;

 private:
  bool fill(size_t need);
  bool readInto(unsigned char* to, size_t n);
  void release();

  Source mSource;
  void* mCtx;
  int mFd;
  unsigned mMax;
  size_t mRoom;
  unsigned char mBuf[kRoom + 1];  // one more for the zero behind a frame that ends at the room
  size_t mStart = 0, mEnd = 0;    // the unread bytes
  unsigned char* mBig = nullptr;  // the block of the last frame when it did not fit
  // The byte under the zero put behind the last frame, restored on the next call.
  size_t mPatchAt = 0;
  unsigned char mPatched = 0;
  bool mPatchSet = false;
  uint32_t mType = 0;
  unsigned char* mData = nullptr;
  unsigned mLength = 0;
  unsigned long mReads = 0;
};

// One node message as it arrives on a connection that the listener reads
// side by side with others: each read's bytes are fed in as they come; the
// type and length words are gathered first, then the data goes into a block
// of its own for the declared length, which later reads fill straight
// (space/took). One connection carries one message: bytes behind it are not
// taken. The assembler belongs to its connection and ends with it.
class MessageAssembler {
 public:
  explicit MessageAssembler(unsigned maxLength) : mMax(maxLength) {}
  ~MessageAssembler() { delete[] mData; }
  MessageAssembler(const MessageAssembler&) = delete;
  MessageAssembler& operator=(const MessageAssembler&) = delete;

  enum State {
    kPartial,   // more bytes needed
    kComplete,  // type(), data() and length() hold the message (type 3: no data)
    kEmpty,     // a message of length 0 (not type 3): nothing to hand out
    kTooLong,   // its length(), above the limit, is refused; nothing allocated
    kNoMemory,  // no block for its length()
  };
  // Takes bytes of the connection; the state after them. Nothing more is
  // taken once the state is not kPartial.
  State feed(const unsigned char* bytes, size_t n);
  // Once the header is in: where the next read may put data bytes, and how
  // many (0 when the message is whole or the header is not in yet).
  unsigned char* space(size_t* room);
  // n bytes were read into space().
  State took(size_t n);

  State state() const { return mState; }
  bool headerDone() const { return mData != nullptr; }
  uint32_t type() const { return mType; }
  // The declared length (once the length word is in).
  uint32_t length() const { return mLength; }
  // Bytes of the message in so far, its two words included.
  uint64_t received() const { return (uint64_t)mHeadGot + mGot; }
  // The data, a zero byte behind it; valid while the assembler lives.
  unsigned char* data() const { return mData; }

 private:
  State headerIn();

  unsigned mMax;
  State mState = kPartial;
  unsigned char mHead[8];
  unsigned mHeadGot = 0;
  uint32_t mType = 0;
  uint32_t mLength = 0;
  unsigned char* mData = nullptr;
  uint32_t mGot = 0;
};

// Pending node-list requests, keyed by an opaque token.
unsigned registerListRequest(int looperWriteFd);
// Removes the request; true when its reply had come, which is then in *text.
bool takeListRequest(unsigned token, std::string* text);
// Keeps text as the reply of the pending request of the token and wakes its
// looper; false when no such request is pending.
bool completeListRequest(unsigned token, const char* bufferText, const char* text);

// NodeNetwork::setupLocalNode for a node whose receiver may delete the node
// (`share` orphaned on return from a hand-out, the ready notice included):
// the listener then hands out nothing more, not even the close notice,
// closes its socket and returns. *listenFd and *lock belong to `share`;
// once it listens, *listened is set and `listening` broadcast under *lock,
// before the receiver hears of it.
int runLocalNode(const char* name, INode* receiver, int* listenFd, pthread_mutex_t* lock,
                 const ThreadShare* share, bool* listened = nullptr, pthread_cond_t* listening = nullptr);

}  // namespace nbus
