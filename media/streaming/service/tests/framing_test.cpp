// Reading and sending RTSP messages on a socket pair, with the stall rule
// on a virtual clock.
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "wfd_session.h"
#include "wfd_source_double.h"

namespace {

using wfd::WFDRTSPPacket;

// Each test talks over a fresh socket pair: sv_[0] is the end the code under test reads and
// writes, sv_[1] the peer's, driven by hand. The session itself is global to wfd, so SetUp has to
// give it this socket and a state other than stopped before a test receives anything.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    wfd::set_connection_socket(sv_[0]);
    // TearDown and stopped() both go by this state, so it must not still be WFD_ST_STOPPED from a
    // case that was refused before.
    wfd::set_state(wfd::WFD_ST_M1_SENT);
    packet_ = std::make_unique<WFDRTSPPacket>();
  }
  void TearDown() override {
    // The source side was closed by a stop, or is closed here.
    if (wfd::session_view().state != wfd::WFD_ST_STOPPED) close(sv_[0]);
    close(sv_[1]);
  }
  // The assertion returns from this helper alone: when a write falls short the test records a
  // failure but goes on.
  void peer_send(const std::string& s) { ASSERT_EQ(write(sv_[1], s.data(), s.size()), (ssize_t)s.size()); }
  // Runs one receive under the session lock. The tests below see 1 for a parsed message, 0 for one
  // that was ignored and -1 when the connection was stopped.
  int receive() {
    wfd::session_lock();
    int rc = wfd::receive_rtsp_message(sv_[0], packet_.get());
    wfd::session_unlock();
    return rc;
  }
  // Receives on a thread while the virtual clock moves 100 ms whenever the
  // reader sleeps; the number of 100 ms steps it took comes back in steps.
  int receive_pumped(int* steps, const std::function<void(int)>& at_step = nullptr) {
    // Atomic because the pumping loop polls it; rc is a plain int and is read after the join.
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread t([&] {
      rc = receive();
      done = true;
    });
    *steps = 0;
    while (!done) {
      // No sleeper turned up, so done is looked at again. This is how the loop ends once the
      // reader finishes without another sleep.
      if (hu_clock_wait_sleepers(1, 50) != 0) continue;
      // Sampled before the clock moves. Taken afterwards, the count could already include this
      // wake-up, and the loop below would wait for a change that had passed.
      uint64_t before = wfd::read_sleeps();
      // Runs while the reader sleeps, with the number of steps already completed: at step 30, 3.0
      // s of virtual time have gone by.
      if (at_step) at_step(*steps);
      hu_clock_advance_ns(100 * 1000000LL);
      // Wait until the reader left this sleep.
      while (wfd::read_sleeps() == before && !done) usleep(50);
      if (wfd::read_sleeps() != before) ++*steps;
    }
    t.join();
    return rc;
  }
  bool stopped() const { return wfd::session_view().state == wfd::WFD_ST_STOPPED; }

  hu::test::TempRoot root_;
  int sv_[2] = {-1, -1};
  std::unique_ptr<WFDRTSPPacket> packet_;
};

TEST_F(Framing, ResponseWithHeadersAndNoBody) {
  peer_send("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(receive(), 1);
  EXPECT_EQ(packet_->is_response, 1);
  EXPECT_EQ(packet_->status_code, 200);
  EXPECT_STREQ(packet_->status_line, "RTSP/1.0 200 OK");
  // The lookup name is in lower case whatever the sender wrote, and the value keeps the blank that
  // follows the colon.
  EXPECT_STREQ(wfd::packet_header(packet_.get(), "cseq"), " 3");
  EXPECT_EQ(packet_->body_length, 0);
  EXPECT_FALSE(stopped());
}

TEST_F(Framing, FirstLinesAndHeaders) {
  // When rc is -1 the fields is_response, status, header and value are not looked at. A null
  // header or log skips that check.
  struct Case {
    const char* text;
    int rc;
    int is_response;
    int status;
    const char* header;
    const char* value;
    const char* log;
  } cases[] = {
      {"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, 0, 0, "cseq", " 2", nullptr},
      {"RTSP/1.0 99 Low\r\nCSeq: 1\r\n\r\n", -1, 0, 0, nullptr, nullptr, "mStatusCode error"},
      {"RTSP/1.0 1000 High\r\nCSeq: 1\r\n\r\n", -1, 0, 0, nullptr, nullptr, "mStatusCode error"},
      {"RTSP/1.0 999 Top\r\n\r\n", 1, 1, 999, nullptr, nullptr, nullptr},
      {"HELLO THERE FRIEND\r\n\r\n", 1, 1, 0, nullptr, nullptr, nullptr},
      {"NOBLANKSATALL\r\n\r\n", 1, 1, 0, nullptr, nullptr, "Malford packet(not found space1)"},
      // One blank before the colon and upper case still give the name.
      {"RTSP/1.0 200 OK\r\nCSeq : 4\r\n\r\n", 1, 1, 200, "cseq", " 4", nullptr},
      {"RTSP/1.0 200 OK\r\nX-Long: one\r\n\ttwo\r\n\r\n", 1, 1, 200, "x-long", " one\ttwo", nullptr},
      {"RTSP/1.0 200 OK\r\n two\r\n\r\n", -1, 0, 0, nullptr, nullptr,
       "First line cannot be a continuation of the previous one."},
      {"RTSP/1.0 200 OK\r\nno colon here\r\n\r\n", -1, 0, 0, nullptr, nullptr, "Malformed header line."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fixture is already set up when the loop starts, so each case first ends the one before
    // and then gets new sockets, state and packet. The last case is left for the framework's own
    // TearDown.
    TearDown();
    SetUp();
    // Made anew for each case, so that a line logged by an earlier one cannot satisfy the check.
    hu::LogCapture logs;
    peer_send(c.text);
    ASSERT_EQ(receive(), c.rc);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    if (c.rc < 0) {
      EXPECT_TRUE(stopped());
      continue;
    }
    EXPECT_EQ(packet_->is_response, c.is_response);
    EXPECT_EQ(packet_->status_code, c.status);
    if (c.header) {
      ASSERT_NE(wfd::packet_header(packet_.get(), c.header), nullptr);
      EXPECT_STREQ(wfd::packet_header(packet_.get(), c.header), c.value);
    }
  }
}

// A return of 0 consumes the short line and leaves the connection usable: the second receive
// starts exactly at "RTSP/1.0".
TEST_F(Framing, ShortFirstLineIsIgnoredAndTheNextMessageParses) {
  peer_send("ABCDE\r\nRTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
  EXPECT_EQ(receive(), 0);
  ASSERT_EQ(receive(), 1);
  EXPECT_STREQ(wfd::packet_header(packet_.get(), "cseq"), " 9");
}

// The line break inside the body counts as two ordinary bytes: 5 for "hello", 2 for CR LF and 4
// for "worl" make 11. The rest stays unread.
TEST_F(Framing, BodyIsReadByContentLength) {
  peer_send("RTSP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello\r\nworldEXTRA");
  ASSERT_EQ(receive(), 1);
  EXPECT_EQ(packet_->body_length, 11);
  EXPECT_STREQ(packet_->body, "hello\r\nworl");
}

// Every bound: the largest accepted, the next refused with the connection stopped.
TEST_F(Framing, Bounds) {
  // Gives n header lines without the blank line that ends the block; the cases add that
  // themselves.
  auto headers = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "H" + std::to_string(i) + ": v\r\n";
    return s;
  };
  std::string long_value(2047 - 3, 'x');  // "X: " + value = 2047 characters
  // The limit of 2047 applies to a line and also to a value joined from continuations. The first
  // line has 16 fixed characters plus 2031. In the continuation cases " one" is 4, the leading
  // blank 1 and the filler 2042, together 2047; one more filler character is refused.
  struct Case {
    std::string text;
    int rc;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nX: " + long_value + "\r\n\r\n", 1},
      {"RTSP/1.0 200 OK\r\nX: " + long_value + "y\r\n\r\n", -1},
      {"RTSP/1.0 200 OK " + std::string(2047 - 16, 'r') + "\r\n\r\n", 1},
      {"RTSP/1.0 200 OK " + std::string(2048 - 16, 'r') + "\r\n\r\n", -1},
      {"RTSP/1.0 200 OK\r\n" + headers(20) + "\r\n", 1},
      {"RTSP/1.0 200 OK\r\n" + headers(21) + "\r\n", -1},
      {"RTSP/1.0 200 OK\r\nContent-Length: 2047\r\n\r\n" + std::string(2047, 'b'), 1},
      {"RTSP/1.0 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'), -1},
      {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", -1},
      {"RTSP/1.0 200 OK\r\nContent-Length: ten\r\n\r\n", -1},
      {"RTSP/1.0 200 OK\r\nX: one\r\n " + std::string(2042, 'c') + "\r\n\r\n", 1},
      {"RTSP/1.0 200 OK\r\nX: one\r\n " + std::string(2043, 'c') + "\r\n\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60) + " (" + std::to_string(c.text.size()) + " bytes)");
    TearDown();
    SetUp();
    wfd::dbl::reset();
    // Writing from a second thread lets the reader start before the whole text is written. It is
    // joined before the next case closes the peer's socket.
    std::thread writer([&] { peer_send(c.text); });
    int rc = receive();
    writer.join();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(stopped(), c.rc < 0);
    if (c.rc < 0) {
      // Exactly one call reached the double since the reset: a refusal stops the pipeline once and
      // does nothing else to it.
      EXPECT_EQ(wfd::dbl::names(), std::vector<std::string>{"Stop"});
    }
    if (c.rc == 1) {
      // Nothing lost at the largest sizes.
      if (packet_->body_length) {
        EXPECT_EQ(strlen(packet_->body), 2047u);
      }
    }
  }
}

// The peer stays open but sends no line end, and the message still counts as complete, without
// headers. A stalled body, in the next test, is an error instead.
TEST_F(Framing, StallMidLineEndsTheLineAndTheHeaders) {
  hu::VirtualClock clock;
  peer_send("OPTIONS * RTSP/1.0");
  int steps = 0;
  ASSERT_EQ(receive_pumped(&steps), 1);
  EXPECT_EQ(packet_->is_response, 0);
  EXPECT_STREQ(packet_->request_line, "OPTIONS * RTSP/1.0");
  // 1.2 s ends the line (CR, then LF); the pause before the next line ends
  // the header block the same way.
  EXPECT_EQ(steps, 26);
}

TEST_F(Framing, StallMidBodyWaitsFiveSecondsThenFails) {
  hu::VirtualClock clock;
  hu::LogCapture logs;
  peer_send("RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  int steps = 0;
  EXPECT_EQ(receive_pumped(&steps), -1);
  EXPECT_TRUE(logs.contains("content receive error"));
  // 50 steps of 100 ms are the five seconds.
  EXPECT_EQ(steps, 50);
  EXPECT_TRUE(stopped());
}

TEST_F(Framing, BodyThatResumesWithinFiveSecondsIsComplete) {
  hu::VirtualClock clock;
  peer_send("RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  int steps = 0;
  ASSERT_EQ(receive_pumped(&steps, [&](int step) {
              // The missing five bytes arrive after 3.0 s, inside the limit.
              if (step == 30) peer_send("67890");
            }),
            1);
  EXPECT_STREQ(packet_->body, "1234567890");
}

TEST_F(Framing, PeerCloseStopsTheConnection) {
  hu::LogCapture logs;
  peer_send("RTSP/1.0 200");
  // Closes just the sending direction, so the reader meets the end of the stream in mid-line while
  // sv_[1] stays open for TearDown to close.
  shutdown(sv_[1], SHUT_WR);
  EXPECT_EQ(receive(), -1);
  EXPECT_TRUE(logs.contains("Server unexpectedly closed the connection. <recv>"));
  EXPECT_TRUE(stopped());
}

// Sending inserts the CSeq line; requests count from 0 and fill the ring.
TEST_F(Framing, SendInsertsCSeq) {
  char text[wfd::kBufSize];
  // A single blocking read, so the output has to be flushed before this is called. An error or a
  // closed socket gives an empty string.
  auto read_peer = [&] {
    char buf[4096];
    ssize_t n = read(sv_[1], buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  wfd::session_lock();
  wfd::build_M1_request(text);
  // The third argument is 1 for a request, which is numbered from the counter, and 0 for an
  // answer, which takes its number from the packet passed last.
  wfd::send_rtsp_message(sv_[0], text, 1, nullptr);
  wfd::session_unlock();
  wfd::flush_rtsp_output();
  EXPECT_EQ(read_peer(), "OPTIONS * RTSP/1.0\r\nCSeq: 0\r\nRequire: org.wfa.wfd1.0\r\n\r\n");

  wfd::session_lock();
  wfd::build_M16_keepalive(text);
  wfd::send_rtsp_message(sv_[0], text, 1, nullptr);
  wfd::session_unlock();
  wfd::flush_rtsp_output();
  EXPECT_EQ(read_peer(), "GET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nCSeq: 1\r\nSession: 6B8B4567\r\n\r\n");
  EXPECT_EQ(wfd::session_view().cseq_counter, 2);
  EXPECT_EQ(wfd::session_view().ring_index, 2);

  // An answer carries the request's CSeq; one without gets 0 and a log line.
  peer_send("PLAY rtsp://x/wfd1.0 RTSP/1.0\r\nCSeq: 41\r\n\r\n");
  ASSERT_EQ(receive(), 1);
  wfd::session_lock();
  wfd::build_ok_response(text);
  wfd::send_rtsp_message(sv_[0], text, 0, packet_.get());
  wfd::session_unlock();
  wfd::flush_rtsp_output();
  EXPECT_EQ(read_peer(), "RTSP/1.0 200 OK\r\nCSeq: 41\r\n\r\n");
  hu::LogCapture logs;
  peer_send("PLAY rtsp://x/wfd1.0 RTSP/1.0\r\n\r\n");
  // The same packet object is reused, so the 0 expected below also shows that 41 from the earlier
  // request does not linger.
  ASSERT_EQ(receive(), 1);
  wfd::session_lock();
  wfd::build_ok_response(text);
  wfd::send_rtsp_message(sv_[0], text, 0, packet_.get());
  wfd::session_unlock();
  wfd::flush_rtsp_output();
  EXPECT_EQ(read_peer(), "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n");
  EXPECT_TRUE(logs.contains("request without CSeq"));
  EXPECT_EQ(wfd::session_view().ring_index, 2);  // answers are not kept
}

TEST(TextUtilities, HexAndTokens) {
  char out[wfd::kBufSize];
  wfd::format_hex(0x20, out, 8);
  EXPECT_STREQ(out, "00000020");
  // The width counts digits from the right: a short number is padded with zeros, a long one loses
  // its high digits.
  wfd::format_hex(0x12345, out, 2);
  EXPECT_STREQ(out, "45");
  uint32_t v = 0;
  // The bad last digit counts as 0 but still holds its place, so the result is 0x20 and not 0x2.
  wfd::parse_hex(&v, "0000002g", 8);
  EXPECT_EQ(v, 0x20u);
  int start = 0, end = 0;
  char tok[wfd::kBufSize] = {};
  wfd::next_token(&start, &end, "  LPCM 00000003", tok);
  EXPECT_STREQ(tok, "LPCM");
  // start is the index of the token's first character, after the two blanks, and end is one past
  // its last: 6 - 2 gives the 4 characters.
  EXPECT_EQ(start, 2);
  EXPECT_EQ(end, 6);
}

}  // namespace
