// A scripted phone program for a whole projection session: connects to the
// head unit's wireless projection port on 127.0.0.1, brings the link up
// (version, TLS, service discovery), plays video frames on the video
// channel, answers pings and the head unit's bye-bye, and with --switch asks
// to switch to the first device of the head unit's device list; with --keys
// it opens the input channel, binds the listed key codes and prints every
// key the head unit reports. Every step is printed; exit 0 when the head
// unit ended the link in order.
//
//   sim-proj-phone PORT NAME PKI_DIR [--switch] [--frames N] [--keys K,K...]
// PKI_DIR holds root.pem, phone.pem and phone.key.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <hu/clock.h>
#include <hu/usage.h>

#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>
#include <proj/controller.h>

#include <proj/input_source.h>
#include <proj/status.h>
#include <projproto/control.pb.h>
#include <projproto/input.pb.h>
#include <projproto/media.pb.h>

namespace {

using fakephone::Bytes;
using fakephone::FakePhone;

// Put in front of each printed step by say and fail. Main replaces the default once the arguments
// are read, before it connects.
std::string gName = "phone";

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fakephone::bench::vsay(gName.c_str(), fmt, ap);
  va_end(ap);
}

// Marked as not returning, which lets Script::expect end in a call to it without a return value.
[[noreturn]] void fail(const char* step) { fakephone::bench::fail(step, gName.c_str()); }

// A file that can't be opened gives an empty string, not an error. Main relies on that and treats
// an empty credential as a failure.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The callers leave the result unread. In the setup steps a failed send shows up anyway, when
// expect runs out of time waiting for the answer.
template <typename M>
bool sendMsg(FakePhone& phone, uint8_t ch, int type, const M& m) {
  return phone.sendMessage(ch, fakephone::message(static_cast<uint16_t>(type), m), true);
}

// Builds a media message: the type in two bytes, the time stamp in eight if asked for, both with
// the high byte first, then n pattern bytes. Type 0 with stamp 16666 (0x411A) starts with two zero
// bytes, six more zeros, 0x41 and 0x1A; with n = 2048 the message is 2058 bytes long.
Bytes media(uint16_t type, uint64_t ts, size_t n, uint8_t seed, bool stamp) {
  Bytes m{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  if (stamp)
    for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(ts >> (56 - 8 * i)));
  // The cast keeps the low eight bits, so the pattern wraps: seed 250 gives 250, 1, 8 and so on. A
  // different seed gives neighbouring frames different content.
  for (size_t i = 0; i < n; i++) m.push_back(static_cast<uint8_t>(i * 7 + seed));
  return m;
}

// The session's state between messages. Both expect and main's last loop pass what they receive to
// common, which updates the flags; main itself sets wantSwitch, videoDone and inputChannel. The
// phone is held by reference and must outlive this object.
struct Script {
  explicit Script(FakePhone& p) : phone(p) {}
  FakePhone& phone;
  bool wantSwitch = false;
  bool byeByeAnswered = false;
  bool videoDone = false;
  bool switchAccepted = false;
  bool listPending = false;
  // Stays -1 until main has bound the keys. Until then common doesn't print input reports and lets
  // them drop.
  int inputChannel = -1;
  projproto::ConnectedDevice target;

  // The switch request waits until the video is played.
  void askSwitch() {
    // Called both when a device list arrives and when main has finished the video, so whichever
    // comes second sends the request.
    if (!wantSwitch || !listPending || !videoDone) return;
    // Cleared so that one list leads to one request. A further list sets it again and, with the
    // video done, asks again at once.
    listPending = false;
    projproto::UserSwitchRequest req;
    *req.mutable_selected_device() = target;
    say("asking to switch to %s (id %d)", target.device_name().c_str(), target.device_id());
    sendMsg(phone, 0, proj::MSG_USER_SWITCH_REQUEST, req);
  }

  // Handles what may come at any time; true when the message was consumed.
  bool common(const FakePhone::Received& r) {
    // Must come before the channel test below, which turns away everything that is not on channel
    // 0.
    if (inputChannel >= 0 && r.channel == inputChannel &&
        fakephone::messageType(r.message) == proj::INPUT_MESSAGE_REPORT) {
      projproto::InputReport report;
      fakephone::parseBody(r.message, &report);
      for (const auto& k : report.key_event().keys())
        say("key %u %s, meta state %#x%s", k.keycode(), k.down() ? "down" : "up", k.metastate(),
            k.longpress() ? ", long press" : "");
      return true;
    }
    // The types below are matched on channel 0 alone, so a message on a media or input channel
    // that has the same number isn't mistaken for one of them.
    if (r.channel != 0) return false;
    const int t = fakephone::messageType(r.message);
    if (t == proj::MSG_PING_REQUEST) {
      projproto::PingRequest ping;
      fakephone::parseBody(r.message, &ping);
      projproto::PingResponse resp;
      // The time stamp goes back just as it came; this side's clock plays no part in it.
      resp.set_timestamp(ping.timestamp());
      sendMsg(phone, 0, proj::MSG_PING_RESPONSE, resp);
      return true;
    }
    if (t == proj::MSG_BYEBYE_REQUEST) {
      projproto::ByeByeRequest bye;
      fakephone::parseBody(r.message, &bye);
      say("head unit says bye-bye, reason %d; answering", bye.reason());
      sendMsg(phone, 0, proj::MSG_BYEBYE_RESPONSE, projproto::ByeByeResponse());
      // Set after the answer is sent, because expect ends the whole program as soon as it sees the
      // flag.
      byeByeAnswered = true;
      return true;
    }
    if (t == proj::MSG_CAR_CONNECTED_DEVICES) {
      projproto::CarConnectedDevices list;
      fakephone::parseBody(r.message, &list);
      say("device list of the head unit: %d device(s)", list.connected_devices_size());
      // An empty list changes nothing, so an earlier target stays in place. A newer list with
      // devices replaces it.
      if (list.connected_devices_size() > 0) {
        target = list.connected_devices(0);
        listPending = true;
        askSwitch();
      }
      return true;
    }
    if (t == proj::MSG_USER_SWITCH_RESPONSE) {
      projproto::UserSwitchResponse resp;
      fakephone::parseBody(r.message, &resp);
      say("switch answer: status %d (%s)", resp.status(),
          proj::status_name(static_cast<proj::MessageStatus>(resp.status())));
      // The latest answer counts: a refusal after an acceptance sets this back to false. Main uses
      // it for the exit status.
      switchAccepted = resp.status() == 0;
      return true;
    }
    return false;
  }
  // The next message of the type on the channel, serving the rest (within
  // timeoutMs, however many others come meanwhile).
  Bytes expect(uint8_t ch, int type, const char* step, int timeoutMs = 10000) {
    // The time-out is widened before it is multiplied: 10000 ms are 10,000,000,000 ns, more than a
    // 32-bit int holds.
    const int64_t deadline = hu_clock_monotonic_ns() + int64_t{timeoutMs} * 1000000;
    while (hu_clock_monotonic_ns() < deadline) {
      FakePhone::Received r;
      // Short waits of 200 ms let the deadline be looked at even when nothing arrives. The whole
      // wait can overrun it by about one such step.
      if (!phone.receive(&r, 200)) continue;
      // Tested before common, so the awaited message goes to the caller and isn't served here.
      if (r.channel == ch && fakephone::messageType(r.message) == type) return r.message;
      common(r);
      if (byeByeAnswered) {
        say("stopped by the head unit during %s", step);
        // A bye-bye in the middle of a step counts as an orderly end, hence status 0. The answer
        // has already been sent by common.
        std::exit(0);
      }
    }
    fail(step);
  }
};

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-proj-phone PORT NAME PKI_DIR [--switch] [--frames N] [--keys K,K...]\n"
      "A scripted phone for a whole projection session with the head unit on\n"
      "127.0.0.1:PORT, named NAME; PKI_DIR holds root.pem, phone.pem and phone.key.\n"
      "  --switch      asks to switch to the first device of the head unit's list\n"
      "  --frames N    video frames to play (1-10000, default 30)\n"
      "  --keys K,K... opens the input channel, binds these key codes and prints the\n"
      "                key reports\n";
  hu_usage_check(argc, argv, kUsage, "--switch --frames= --keys=");
  std::vector<const char*> words;
  bool wantSwitch = false;
  int frames = 30;
  std::string keys;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--switch") == 0) {
      wantSwitch = true;
    } else if (std::strcmp(argv[i], "--frames") == 0) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      // Refuses input without digits, and trailing characters as in "30x". A number too large for
      // long comes back as the largest long and fails the upper bound.
      if (end == argv[i] || *end || n < 1 || n > 10000) {
        std::fprintf(stderr, "sim-proj-phone: --frames '%s' is not 1-10000\n", argv[i]);
        return 2;
      }
      frames = static_cast<int>(n);
    } else if (std::strcmp(argv[i], "--keys") == 0) {
      keys = argv[++i];
      // Leaves only digits with single commas between them, so "19,,20" or "19," is refused. The
      // splitting loop further down relies on each item having at least one digit.
      if (keys.empty() || keys.find_first_not_of("0123456789,") != std::string::npos || keys.front() == ',' ||
          keys.back() == ',' || keys.find(",,") != std::string::npos) {
        std::fprintf(stderr, "sim-proj-phone: --keys '%s' is not a list of key codes\n", keys.c_str());
        return 2;
      }
    } else if (words.size() < 3) {
      words.push_back(argv[i]);
    } else {
      return hu_usage_unexpected(argv[0], argv[i], kUsage);
    }
  }
  if (words.size() < 3) return hu_usage_fail(kUsage);
  char* end = nullptr;
  const long portNumber = std::strtol(words[0], &end, 10);
  // Checked while still a long, before it is narrowed for the connect call: 70000 cut to 16 bits
  // would otherwise become port 4464.
  if (end == words[0] || *end || portNumber <= 0 || portNumber > 65535) {
    std::fprintf(stderr, "sim-proj-phone: PORT '%s' is not 1-65535\n", words[0]);
    return 2;
  }
  const int port = static_cast<int>(portNumber);
  gName = words[1];
  if (gName.empty()) return hu_usage_fail(kUsage);
  const std::string dir = words[2];
  if (hu_usage_need_folder(argv[0], dir.c_str())) return 1;
  const std::string root = readFile(dir + "/root.pem");
  fakephone::KeyPair cert{readFile(dir + "/phone.pem"), readFile(dir + "/phone.key")};
  // readFile gives an empty string for a missing file, so this covers both missing and empty ones.
  if (root.empty() || cert.certPem.empty() || cert.keyPem.empty()) fail("credentials");

  auto link = fakephone::FdTransport::connectTcp("127.0.0.1", static_cast<uint16_t>(port), 5000);
  if (!link) fail("TCP connect");
  say("connected to the head unit on port %d", port);
  // The phone takes over the connection. It is declared before the script, which refers to it, and
  // so is destroyed after it.
  FakePhone phone(std::move(link), root, cert);
  Script script(phone);
  script.wantSwitch = wantSwitch;
  if (phone.connect(15000) != 0) fail("version and TLS");
  say("link up: version 1.5, TLS");

  projproto::ServiceDiscoveryRequest sd;
  sd.set_small_icon("s");
  sd.set_medium_icon("m");
  sd.set_large_icon("icon-" + gName);
  sd.set_label(gName);
  sd.set_device_name(gName);
  sendMsg(phone, 0, proj::MSG_SERVICE_DISCOVERY_REQUEST, sd);
  projproto::ServiceDiscoveryResponse sdr;
  fakephone::parseBody(script.expect(0, proj::MSG_SERVICE_DISCOVERY_RESPONSE, "service discovery"), &sdr);
  say("service discovery answered: %d services", sdr.services_size());
  // Used with --keys only; -1 means that the head unit announced no input service.
  int inputService = -1;
  for (const auto& sv : sdr.services())
    if (sv.has_input_source_service()) inputService = sv.id();

  // Video: open the channel, set up, start, frames within the window.
  const uint8_t vch = 1;
  if (!phone.sendMessage(vch, fakephone::channelOpenRequest(0, 1), true, true)) fail("channel open");
  projproto::ChannelOpenResponse open;
  fakephone::parseBody(script.expect(vch, 8, "video channel open"), &open);
  if (open.status() != 0) fail("video channel refused");
  projproto::Setup setup;
  setup.set_type(3);
  sendMsg(phone, vch, 0x8000, setup);
  projproto::Config config;
  fakephone::parseBody(script.expect(vch, 0x8003, "video config"), &config);
  projproto::Start start;
  start.set_session_id(1);
  start.set_configuration_index(0);
  sendMsg(phone, vch, 0x8001, start);
  phone.sendMessage(vch, media(1, 0, 32, 1, false), true);
  // The codec configuration gets an acknowledgement of its own. It is taken here, outside the
  // count, or it would pass for that of the first frame.
  script.expect(vch, 0x8004, "codec configuration acknowledgement");
  uint32_t acked = 0;
  int sent = 0;
  // A window of 0 is raised to 1. With 0 the loop below would always find the window full and wait
  // for an acknowledgement with no frame outstanding.
  const uint32_t window = config.max_unacked() ? config.max_unacked() : 1;
  for (int i = 1; i <= frames; i++) {
    phone.sendMessage(vch, media(0, static_cast<uint64_t>(i) * 16666, 2048, static_cast<uint8_t>(i), true), true);
    sent++;
    // With a window of 4, frames 1 to 3 go out without waiting. After frame 4 the difference is 4,
    // so one acknowledgement is awaited, which brings it to 3 and lets frame 5 go.
    while (static_cast<uint32_t>(sent) - acked >= window) {
      projproto::Ack ack;
      fakephone::parseBody(script.expect(vch, 0x8004, "frame acknowledgement"), &ack);
      acked += ack.ack();
    }
  }
  // Collects what the window left open: with a window of 4 and frames acknowledged one by one, the
  // last 3.
  while (acked < static_cast<uint32_t>(sent)) {
    projproto::Ack ack;
    fakephone::parseBody(script.expect(vch, 0x8004, "frame acknowledgement"), &ack);
    acked += ack.ack();
  }
  say("video: %d frames sent, %u acknowledged", sent, acked);

  // Input: bind the keys, then the head unit's reports are printed.
  if (!keys.empty()) {
    if (inputService < 0) fail("no input service");
    // The service id doubles as the channel number, so it has to fit in a byte and differ from the
    // video's channel 1.
    const uint8_t ich = static_cast<uint8_t>(inputService);
    if (!phone.sendMessage(ich, fakephone::channelOpenRequest(0, inputService), true, true)) fail("input channel open");
    projproto::ChannelOpenResponse iopen;
    fakephone::parseBody(script.expect(ich, 8, "input channel open"), &iopen);
    if (iopen.status() != 0) fail("input channel refused");
    projproto::KeyBindingRequest bind;
    // For "19,20" the first turn takes "19" and moves to position 3; the second finds no comma,
    // takes the rest and sets the position to the end.
    for (size_t pos = 0; pos < keys.size();) {
      const size_t comma = keys.find(',', pos);
      bind.add_keycodes(std::atoi(keys.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos).c_str()));
      pos = comma == std::string::npos ? keys.size() : comma + 1;
    }
    sendMsg(phone, ich, proj::INPUT_MESSAGE_KEY_BINDING_REQUEST, bind);
    projproto::KeyBindingResponse bound;
    fakephone::parseBody(script.expect(ich, proj::INPUT_MESSAGE_KEY_BINDING_RESPONSE, "key binding"), &bound);
    script.inputChannel = ich;
    say("keys bound (%s): status %d", keys.c_str(), bound.status());
  }
  // Set before the call, which tests it. This sends the request for a list that came during the
  // video or the key binding; for a later list common does so.
  script.videoDone = true;
  script.askSwitch();

  // Serve until the head unit ends the link (a minute at most, however many
  // messages come meanwhile).
  const int64_t deadline = hu_clock_monotonic_ns() + int64_t{60000} * 1000000;
  while (hu_clock_monotonic_ns() < deadline) {
    FakePhone::Received r;
    // After the bye-bye the loop goes on reading and stops only when a receive brings nothing, so
    // messages already on their way are still served.
    if (!phone.receive(&r, 200)) {
      if (script.byeByeAnswered) break;
      continue;
    }
    script.common(r);
  }
  say(script.byeByeAnswered ? "link ended after bye-bye" : "link ended");
  // An accepted switch counts as success even if no bye-bye came before the minute was over.
  return script.byeByeAnswered || script.switchAccepted ? 0 : 1;
}
