#pragma once
// The vehicle micro-controller on a pseudo-terminal, for the vehicle link's
// tests (in process) and the bench (program sim-micom). It checks the CRC-8
// of every frame it gets, answers the handshake and the version request,
// acknowledges around-view, update and chunk frames, reassembles a firmware
// image and sends whatever frames a test scripts, with faults on demand.
#include <husim/record.h>
#include <pthread.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlinksim {

using Frame = std::array<uint8_t, 16>;

// CRC-8 as the line uses it (seed 9), computed bit by bit.
uint8_t crc8(const uint8_t* bytes, size_t count, uint8_t seed = 9);
// group, id, data bytes from byte 2 (the rest `fill`), 0xFE, CRC.
Frame makeFrame(uint8_t group, uint8_t id, std::initializer_list<uint8_t> data = {},
                uint8_t fill = 0);
Frame withCrc(Frame f);
std::string hex(const Frame& f);

struct Image {
  bool started = false;       // FB 02 seen
  uint32_t declared = 0;      // size from FB 02
  std::vector<uint8_t> bytes; // reassembled
  std::vector<int> chunks;    // indexes in arrival order (repeats included)
  bool paddingZero = true;    // bytes past the end were all zero
  bool ended = false;         // FB 03 seen
  int updateRequests = 0;     // FB 01 seen
};

class MicomSim {
 public:
  MicomSim();
  ~MicomSim();
  MicomSim(const MicomSim&) = delete;
  MicomSim& operator=(const MicomSim&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& slavePath() const { return slave_path_; }
  // Symlink at a system path under the path root to the terminal; 0 or -1.
  int linkAt(const char* systemPath = "/dev/ttyQVR4");
  int start();
  void stop();

  // Answers.
  void setVersion(const std::array<uint8_t, 12>& data);
  void setSilent(bool silent);          // answers nothing (still records)
  void silenceAtChunk(int index);       // goes silent when this chunk arrives
  void corruptAcks(int count);          // the next answers carry a wrong CRC
  void corruptChunkAck(int index);      // the first ack of this chunk does
  void setAnswerHandshake(bool on);     // F9 01 answered
  // Holds the line (flow control, or a controller that stops reading):
  // nothing the head unit writes is read until it is released, and idle()
  // does not wait for it meanwhile.
  void holdLine(bool on);
  // The next answer to group/id goes out in one write with `extra`, after
  // it (or before it with extraFirst).
  void attachToAnswer(uint8_t group, uint8_t id, const Frame& extra, bool extraFirst = false);

  // Sending to the head unit.
  void send(const Frame& f);
  void sendRaw(const std::vector<uint8_t>& bytes);
  // Two writes, `first` bytes then the rest after gapMs (real time).
  void sendSplit(const Frame& f, size_t first, int gapMs);

  // Nothing in flight on the line: no byte from the head unit waits to be
  // read (unless the line is held) or handled here and no split send is
  // under way. Also pushes what
  // was sent to the head unit through the line, so that a reader polling
  // its end is awake when this returns. For tests that step a virtual clock
  // only while every party waits.
  bool idle();

  // What arrived (frames with a right CRC, oldest first): the newest
  // (see setRecordLimit).
  std::vector<Frame> received();
  // Frames of each group and id since the last clear, kept or not.
  size_t count(uint8_t group, uint8_t id);
  std::map<std::pair<uint8_t, uint8_t>, size_t> counts();
  std::vector<Frame> framesOf(uint8_t group, uint8_t id);
  void setRecordLimit(size_t n);  // 0 keeps none
  // Turns readable (an eventfd) when a frame arrived; reading it resets it.
  // For a program that waits for frames beside its other descriptors.
  int changesFd() const { return changes_fd_; }
  int badCrc();
  void clear();
  Image image();
  // Waits (real time) until pred() holds; pred may call the getters.
  bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000);
  bool waitCount(uint8_t group, uint8_t id, size_t n, int timeoutMs = 20000);

  // One line per frame received or sent (bench logs).
  void setReporter(std::function<void(const std::string&)> reporter);

 private:
  void loop();
  void readAndHandle();
  void handle(const Frame& f);
  void answer(Frame f);
  void writeAll(const uint8_t* p, size_t n);
  void writeAllLocked(const uint8_t* p, size_t n);  // under write_mu_
  void report(const std::string& line);

  int master_ = -1;
  int slave_ = -1;  // kept open so the line never hangs up
  std::string slave_path_;
  std::thread thread_;
  bool running_ = false;
  // Wakes the reader: for its stop, or a held line let go.
  int stop_fds_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  int changes_fd_ = -1;

  std::mutex mu_;
  std::mutex write_mu_;
  std::vector<uint8_t> in_;
  hu::sim::Record<Frame> received_;
  std::map<std::pair<uint8_t, uint8_t>, size_t> counts_;
  int bad_crc_ = 0;
  bool slipping_ = false;
  int busy_ = 0;  // reads being handled and split sends under way
  std::array<uint8_t, 12> version_{};
  bool silent_ = false;
  int silence_at_ = -1;
  int corrupt_ = 0;
  int corrupt_chunk_ = -1;
  bool answer_handshake_ = true;
  bool held_ = false;
  struct Attached {
    uint8_t group, id;
    Frame extra;
    bool first;
  };
  std::vector<Attached> attached_;
  Image image_;
  std::function<void(const std::string&)> reporter_;
};

}  // namespace vlinksim
