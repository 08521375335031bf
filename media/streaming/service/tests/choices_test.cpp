// The sink's capabilities, the formats chosen from them and the messages
// built from the choices.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>

#include <cstring>
#include <memory>
#include <string>

#include "wfd_session.h"

namespace {

// Gives a whole wfd_video_formats value: the two leading 00 fields that stand once at the front of
// the list, then one entry of profile 01 and level 01. Only the first and third masks of the entry
// vary; the one between them stays zero. video("00000020", "00000000") is exactly the value M4Text
// expects back in M4.
std::string video(const char* cea, const char* hh) {
  return std::string("00 00 01 01 ") + cea + " 00000000 " + hh + " 00 0000 0000 00 none none";
}
// One more entry of the list, with its own profile and level.
std::string entry(const char* profile, const char* level, const char* cea, const char* hh) {
  // Starts with the separating comma and leaves out the two leading fields, so the result is only
  // valid appended to video() or to another entry.
  return std::string(", ") + profile + " " + level + " " + cea + " 00000000 " + hh +
         " 00 0000 0000 00 none none";
}

// Every case starts from a session as the daemon starts it: what an earlier
// case's sink offered (its RTP ports, choices) is gone.
class Fresh : public ::testing::Test {
 protected:
  // Runs once per test, not per table row: the rows of one test share a session, and each offer
  // has to replace the choices of the row before.
  void SetUp() override { wfd::initialize_wfd_source(); }
  // As a member it is built before SetUp runs, so the root already exists when the session is
  // initialized.
  hu::test::TempRoot root_;
};

class Choices : public Fresh {
 protected:
  // Parses an answer to M3 with these capabilities and builds M4.
  bool offer(const std::string& audio, const std::string& vid, std::string* m4 = nullptr) {
    // The port line is the same in every offer; Table and M4Text rely on its 19000.
    std::string body = "wfd_video_formats: " + vid + "\r\nwfd_audio_codecs: " + audio +
                       "\r\nwfd_client_rtp_ports: RTP/AVP/UDP;unicast 19000 0 mode=play\r\n";
    auto p = std::make_unique<wfd::WFDRTSPPacket>();
    p->is_response = 1;
    p->status_code = 200;
    strcpy(p->body, body.c_str());
    // Counts the body without the terminating NUL that strcpy also wrote.
    p->body_length = static_cast<int32_t>(body.size());
    char out[wfd::kBufSize];
    // Held over both calls, so that M4 is built from the capabilities just parsed. It is released
    // before return, and the tests read session_view() afterwards.
    wfd::session_lock();
    wfd::parse_M3_response(p.get());
    bool ok = wfd::build_M4_request(out);
    wfd::session_unlock();
    // Copied whatever the result was, so pass m4 only where M4 is expected to be built; the
    // refusal cases leave it null.
    if (m4) *m4 = out;
    return ok;
  }
};

TEST_F(Choices, Table) {
  struct Case {
    const char* name;
    // The rows spell an enabled preference as TRUE, 1 and true, and each spelling has to work.
    const char* lpcm_prop;
    const char* vga_prop;
    std::string audio;
    std::string vid;
    // 1600 is LPCM and 1601 AAC; the parsing test below also has 1602 for AC3.
    int codec;
    int width, height;
    // The one bit chosen, not the mask offered: cea 0x20 is 1280 x 720, cea 1 is 640 x 480 and hh
    // 1 is 800 x 480. An offer of cea 00000021 therefore ends as 0x20, or as 1 when VGA is
    // preferred.
    uint32_t cea, hh;
    // Null leaves the log unchecked for that row. The number ending some messages tells the path
    // taken: 1 when the property asked for the format, 2 when it was the fallback.
    const char* audio_log;
    const char* video_log;
  } cases[] = {
      {"aac and 720p by default", "", "", "LPCM 00000003 00, AAC 00000001 00", video("00000020", "00000000"),
       1601, 1280, 720, 0x20, 0, "Using AAC audio.", "Using 720p video."},
      {"lpcm preferred", "TRUE", "", "LPCM 00000003 00, AAC 00000001 00", video("00000020", "00000000"), 1600,
       1280, 720, 0x20, 0, "Using PCM audio. 1", "Using 720p video."},
      {"lpcm only", "", "", "LPCM 00000002 00", video("00000021", "00000000"), 1600, 1280, 720, 0x20, 0,
       "Using PCM audio. 2", "Using 720p video."},
      {"lpcm without mode bit 1", "", "", "LPCM 00000001 00, AAC 00000001 00", video("00000020", "00000000"),
       1601, 1280, 720, 0x20, 0, "Using AAC audio.", nullptr},
      // Each codec keeps its own modes in whatever order the sink lists them.
      {"aac listed first", "", "", "AAC 00000001 00, LPCM 00000002 00", video("00000020", "00000000"), 1601,
       1280, 720, 0x20, 0, "Using AAC audio.", nullptr},
      {"aac listed first, lpcm preferred", "1", "", "AAC 00000001 00, LPCM 00000002 00",
       video("00000020", "00000000"), 1600, 1280, 720, 0x20, 0, "Using PCM audio. 1", nullptr},
      {"vga preferred", "", "true", "AAC 00000001 00", video("00000021", "00000000"), 1601, 640, 480, 1, 0,
       nullptr, "Using VGA video. 1"},
      {"vga only", "", "", "AAC 00000001 00", video("00000001", "00000000"), 1601, 640, 480, 1, 0, nullptr,
       "Using VGA video. 2"},
      {"hh", "", "", "AAC 00000001 00", video("00000000", "00000001"), 1601, 800, 480, 0, 1, nullptr,
       "Using HH 800 x 480 video."},
      {"720p over hh", "", "", "AAC 00000001 00", video("00000020", "00000001"), 1601, 1280, 720, 0x20, 0,
       nullptr, "Using 720p video."},
      {"second video entry", "", "", "AAC 00000001 00",
       video("00000000", "00000000") + ", 01 01 00000020 00000000 00000000 00 0000 0000 00 none none", 1601,
       1280, 720, 0x20, 0, nullptr, "Using 720p video."},
      // M4 names the baseline profile: a format only a high-profile entry
      // offers is not taken.
      {"720p in the high profile only", "", "", "AAC 00000001 00",
       video("00000001", "00000000") + entry("02", "02", "00000020", "00000000"), 1601, 640, 480, 1, 0,
       nullptr, "Using VGA video. 2"},
      {"hh in the high profile only", "", "", "AAC 00000001 00",
       video("00000001", "00000000") + entry("02", "01", "00000000", "00000001"), 1601, 640, 480, 1, 0,
       nullptr, "Using VGA video. 2"},
      {"720p in an entry of both profiles", "", "", "AAC 00000001 00",
       video("00000001", "00000000") + entry("03", "02", "00000020", "00000000"), 1601, 1280, 720, 0x20, 0,
       nullptr, "Using 720p video."},
      {"720p in an entry without a level", "", "", "AAC 00000001 00",
       video("00000001", "00000000") + entry("01", "00", "00000020", "00000000"), 1601, 640, 480, 1, 0,
       nullptr, "Using VGA video. 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both properties are written for every row, also when empty, so that a preference set by one
    // row does not reach the next.
    property_set("qvr.wfd.LPCM", c.lpcm_prop);
    property_set("qvr.wfd.VGA", c.vga_prop);
    // A new capture per row, made before the offer, keeps a message of an earlier row from
    // satisfying this one.
    hu::LogCapture logs;
    ASSERT_TRUE(offer(c.audio, c.vid));
    wfd::WfdSessionView v = wfd::session_view();
    EXPECT_EQ(v.audio.codec, c.codec);
    EXPECT_EQ(v.config.audio_codec, c.codec);
    EXPECT_EQ(v.config.sample_rate, 44100);
    // One mode is picked from those offered: LPCM 00000003 gives 2, the mode bit 1 that LPCM needs
    // here, while AAC gives 1.
    EXPECT_EQ(v.audio.modes, c.codec == 1600 ? 2u : 1u);
    EXPECT_EQ(v.config.output_width, c.width);
    EXPECT_EQ(v.config.output_height, c.height);
    EXPECT_EQ(v.config.frame_rate, 30);
    EXPECT_EQ(v.video.cea, c.cea);
    EXPECT_EQ(v.video.hh, c.hh);
    // Profile and level stay 1 even when the format came from an entry listing 03 and 02, as in
    // the row with both profiles.
    EXPECT_EQ(v.video.profile, 1u);
    EXPECT_EQ(v.video.level, 1u);
    EXPECT_EQ(v.sink_rtp_ports[0], 19000);
    if (c.audio_log) {
      EXPECT_TRUE(logs.contains(c.audio_log));
    }
    if (c.video_log) {
      EXPECT_TRUE(logs.contains(c.video_log));
    }
  }
}

// Entries keep the sink's order, and AC3 is stored although it is not usable for M4. The slot
// after the last entry reads zero, which marks the end of the list.
TEST_F(Choices, SinkListsAreParsedEntryByEntry) {
  ASSERT_TRUE(offer("AAC 00000001 00, LPCM 00000003 02, AC3 00000007 0a", video("00000020", "00000000")));
  wfd::WfdSessionView v = wfd::session_view();
  EXPECT_EQ(v.sink_audio[0].codec, 1601);
  EXPECT_EQ(v.sink_audio[0].modes, 1u);
  EXPECT_EQ(v.sink_audio[1].codec, 1600);
  EXPECT_EQ(v.sink_audio[1].modes, 3u);
  EXPECT_EQ(v.sink_audio[1].latency, 2u);
  EXPECT_EQ(v.sink_audio[2].codec, 1602);
  // The latency field is hexadecimal: 0a is read as 10.
  EXPECT_EQ(v.sink_audio[2].latency, 0xau);
  EXPECT_EQ(v.sink_audio[3].codec, 0);
  EXPECT_EQ(v.sink_video[0].profile, 1u);
  EXPECT_EQ(v.sink_video[0].cea, 0x20u);
  EXPECT_EQ(v.sink_video[1].profile, 0u);
}

TEST_F(Choices, NothingUsableBuildsNoM4) {
  struct Case {
    const char* name;
    std::string audio, vid;
    // An absent video list and a list without a usable bit are refused with different messages.
    // Mask 00000002 fails because neither cea 1, cea 0x20 nor hh 1 is in it.
    const char* log;
  } cases[] = {
      {"no video", "AAC 00000001 00", "none", "Video Not support!!"},
      {"no usable cea or hh", "AAC 00000001 00", video("00000002", "00000002"), "no usable video"},
      {"the high profile only", "AAC 00000001 00",
       "00 00 02 01 00000021 00000000 00000001 00 0000 0000 00 none none", "no usable video"},
      {"ac3 only", "AC3 00000001 00", video("00000020", "00000000"), "no usable audio"},
      {"lpcm without mode bit 1", "LPCM 00000001 00", video("00000020", "00000000"), "no usable audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good sink first: its choices must not carry over.
    ASSERT_TRUE(offer("AAC 00000001 00", video("00000020", "00000000")));
    // Made after the good offer, so only messages of the refused one count.
    hu::LogCapture logs;
    EXPECT_FALSE(offer(c.audio, c.vid));
    EXPECT_TRUE(logs.contains(c.log));
  }
}

TEST_F(Choices, M4Text) {
  std::string m4;
  // LPCM is offered first and with a usable mode, yet the body below names AAC alone, the default
  // choice.
  ASSERT_TRUE(offer("LPCM 00000003 00, AAC 00000001 00", video("00000020", "00000000"), &m4));
  std::string body =
      "wfd_video_formats: 00 00 01 01 00000020 00000000 00000000 00 0000 0000 00 none none\r\n"
      "wfd_audio_codecs: AAC 00000001 00\r\n"
      "wfd_presentation_URL:  none\r\n"
      "wfd_client_rtp_ports: RTP/AVP/UDP;unicast 19000 0 mode=play\r\n";
  // The whole text is compared: one blank line follows the request line, another the headers, and
  // Content-Length counts only what comes after the second.
  EXPECT_EQ(m4, "SET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\n\r\nContent-Type: text/parameters\r\n"
                "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

using Messages = Fresh;

TEST_F(Messages, Texts) {
  char out[wfd::kBufSize];
  wfd::build_M3_request(out);
  // Copied out because the same buffer takes the next messages.
  std::string m3 = out;
  // 59 is the three names of 17, 16 and 20 characters, each with its CRLF: 19 + 18 + 22.
  EXPECT_NE(m3.find("Content-Length: 59\r\n\r\nwfd_video_formats\r\nwfd_audio_codecs\r\nwfd_client_rtp_ports\r\n"),
            std::string::npos);
  // rfind from position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(m3.rfind("GET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\n\r\n", 0), 0u);
  wfd::build_M2_response(out);
  EXPECT_STREQ(out,
               "RTSP/1.0 200 OK\r\n\r\nPublic: org.wfa.wfd1.0, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, "
               "SET_PARAMETER\r\n\r\n");
  wfd::build_SETUP_response(out);
  EXPECT_STREQ(out,
               "RTSP/1.0 200 OK\r\n\r\nSession: 6B8B4567;timeout=20\r\nTransport: "
               "RTP/AVP/UDP;unicast;client_port=0;server_port=2000\r\n\r\n");
  // The blank line after the trigger belongs to the body.
  struct {
    int code;
    const char* value;
  } triggers[] = {{1700, "SETUP"}, {1701, "PAUSE"}, {1702, "TEARDOWN"}, {1703, "PLAY"}};
  for (auto& t : triggers) {
    wfd::session_lock();
    char text[wfd::kBufSize] = {};
    // With 1 as second argument the text is input, with the space that follows the colon in a
    // message; with 0, as further below, the answer is written into it. strcpy returns its
    // destination, so the call receives the filled buffer. The lock keeps this trigger in place
    // until M5 is built from it.
    wfd::dispatch_wfd_parameter("wfd_trigger_method", 1, strcpy(text, (std::string(" ") + t.value).c_str()));
    wfd::build_M5_trigger(out);
    wfd::session_unlock();
    // For SETUP the length is 18 + 2 + 5 + 4 = 29, the last 4 being both line ends.
    std::string body = std::string("wfd_trigger_method: ") + t.value + "\r\n\r\n";
    EXPECT_NE(std::string(out).find("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              std::string::npos)
        << out;
    // Building M5 leaves the stored code in place.
    EXPECT_EQ(wfd::session_view().trigger_code, t.code);
  }
  // Unsupported and unknown rows give "none"; wfd_idr_request does nothing.
  char text[wfd::kBufSize] = {};
  wfd::dispatch_wfd_parameter("wfd_uibc_capability", 0, text);
  EXPECT_STREQ(text, "none");
  // Emptied before each call, so that a "none" left by the previous one cannot pass for this one's
  // answer.
  text[0] = 0;
  wfd::dispatch_wfd_parameter("wfd_nonsense", 0, text);
  EXPECT_STREQ(text, "none");
  text[0] = 0;
  wfd::dispatch_wfd_parameter("wfd_idr_request", 0, text);
  EXPECT_STREQ(text, "");
}

}  // namespace
