// Event texts: JSON lines for the radio application.
#include <dab/daemon.h>
#include <dab/dataservices.h>
#include <dab/engine.h>
#include <dab/labels.h>
#include <hu/utf8.h>

#include <cstdio>
#include <cstring>

namespace dab {
namespace {

// A text argument as escaped units, one per UTF-8 character of the input.
std::vector<std::string> escape_units(const std::string& s) {
  // FormatEvent shortens a text by popping units from its end, so each unit must be one whole
  // escape or one whole character. Joining or splitting units here would let a cut leave half an
  // escape or half a character in the JSON.
  std::vector<std::string> out;
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t n;
    uint32_t cp = hu_utf8_next(p + i, s.size() - i, &n);
    // A real U+FFFD in the input decodes to the same value as a failed decode, so its three bytes
    // are compared to tell the two apart. The real one falls through and is copied as it stands; a
    // bad sequence becomes the six-character escape.
    if (cp == HU_UTF8_REPLACEMENT && !(n == 3 && memcmp(p + i, "\xEF\xBF\xBD", 3) == 0)) {
      // No character (a stray byte, an overlong form, a surrogate, a
      // value past U+10FFFF): one replacement for its longest start.
      out.emplace_back("\\ufffd");
      i += n;
      continue;
    }
    // These tests look at the first byte only. That is enough, because the bytes of a multi-byte
    // character are 0x80 or higher and so reach the last branch, which copies all n of them.
    if (c == '"') {
      out.emplace_back("\\\"");
    } else if (c == '\\') {
      out.emplace_back("\\\\");
    } else if (c == '\n') {
      out.emplace_back("\\n");
    } else if (c == '\r') {
      out.emplace_back("\\r");
    } else if (c == '\t') {
      out.emplace_back("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out.emplace_back(buf);
    } else {
      out.emplace_back(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

// Works in two passes: the format is split into fixed pieces and text arguments, then only the
// texts are shortened until the line fits kEventMax. Keys, quotes, braces and numbers therefore
// survive a cut, and the line stays valid JSON. Just %d and %s are recognised; a % before anything
// else is copied as it is.
std::string FormatEvent(const char* fmt, const std::vector<EventArg>& args) {
  struct Piece {
    std::string fixed;
    int text = -1;  // index into texts
  };
  std::vector<Piece> pieces;
  std::vector<std::vector<std::string>> texts;
  std::string cur;
  size_t ai = 0;
  for (const char* p = fmt; *p; p++) {
    if (p[0] == '%' && (p[1] == 'd' || p[1] == 's')) {
      // Arguments are taken strictly in order. A missing one, or one of the wrong kind, gives 0
      // for %d and an empty text for %s, so a list out of step with its format shows up only as
      // odd output. Surplus arguments are ignored.
      const EventArg* a = ai < args.size() ? &args[ai] : nullptr;
      ai++;
      if (p[1] == 'd') {
        // Digits join the fixed text, which puts them out of reach of the shortening below.
        cur += std::to_string(a && !a->isText ? a->number : 0);
      } else {
        // The fixed text so far is closed before the text piece is added, which keeps the output
        // order. The piece refers to its text by index, since texts can move its elements as it
        // grows.
        pieces.push_back({cur, -1});
        cur.clear();
        texts.push_back(escape_units(a && a->isText ? a->text : std::string()));
        pieces.push_back({"", int(texts.size() - 1)});
      }
      // Steps over the conversion letter; the loop's own increment steps over the percent sign.
      p++;
      continue;
    }
    cur += *p;
  }
  // What follows the last %s, such as the closing quote and brace, is still in cur and would be
  // lost without this.
  pieces.push_back({cur, -1});
  auto total = [&] {
    size_t n = 0;
    for (auto& pc : pieces) n += pc.fixed.size();
    for (auto& t : texts)
      for (auto& u : t) n += u.size();
    return n;
  };
  size_t len = total();
  while (len > kEventMax) {
    size_t longest = 0, best = 0;
    for (size_t i = 0; i < texts.size(); i++) {
      size_t n = 0;
      for (auto& u : texts[i]) n += u.size();
      if (n > longest) {
        longest = n;
        best = i;
      }
    }
    // If the fixed part alone is over the limit, the line is returned longer than kEventMax. This
    // also keeps back() and pop_back() below from running on an empty text.
    if (longest == 0) break;  // nothing left to shorten
    // A unit can hold several bytes, so the length may drop below the limit: one byte over,
    // removing a six-character escape ends five bytes under.
    len -= texts[best].back().size();
    texts[best].pop_back();
  }
  std::string out;
  for (auto& pc : pieces) {
    if (pc.text < 0) {
      out += pc.fixed;
    } else {
      for (auto& u : texts[size_t(pc.text)]) out += u;
    }
  }
  return out;
}

namespace {

// The eight placeholders must stay in the order of the argument list in service_event.
const char* kService =
    "{\"msg_id\":\"%d\",\"freq\":\"%d\",\"eid\":\"%d\",\"sid\":\"%d\",\"intrcompid\":\"%d\",\"comp_label\":\"%s\","
    "\"primary_flag\":\"%d\",\"asu\":\"%d\"}";

// Describes the station that is current when the text is built, from one copy, so the fields
// belong together. The data pointer given to EventText plays no part. The extra zero byte in label
// ends a name that fills its whole field.
std::string service_event(int id) {
  const StationRecord s = CurrentStation().get();
  char label[kLabelSize + 1] = {};
  memcpy(label, s.Complabel, kLabelSize);
  return FormatEvent(kService, {id, s.Freq, s.Eid, s.Sid, s.Intrcompid, label, s.Primaryflag, s.Asu});
}

// For fixed-size fields that may be full and hold no terminator: reads at most cap bytes and stops
// at the first zero.
std::string cstr(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }

// The dynamic label record: charset byte, then the text.
std::string dls_text(const void* data) {
  if (!data) return "";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return DAB_LabelToUtf8(p[0], p + 1, int(sizeof(DlsLabel::text)), 512);
}

// A DL Plus record: charset at its third byte, text from its fourth; the
// text ends with its field, which need not hold a terminator.
std::string dlplus_text(const void* data) {
  if (!data) return "";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return DAB_LabelToUtf8(p[2], p + 3, int(sizeof(DlPlusItem::text)), 256);
}

}  // namespace

// An empty result means there is no text for this event. The type behind data depends on id and is
// not checked, so the poster must pass the record that the matching case casts to.
std::string EventText(int id, const void* data) {
  CommandState& cmd = Commands();
  int av = cmd.avMode.load();
  const uint8_t* b = static_cast<const uint8_t*>(data);
  switch (id) {
    case APP_OPCODE_CURRENT_SERVICE:
      return service_event(0);
    case APP_OPCODE_DLS:
      if (av == 24) return "";
      return FormatEvent("{\"msg_id\":\"%d\", \"charset\":\"15\", \"dls\":\"%s\"}", {1, dls_text(data)});
    case APP_OPCODE_DLS_TITLE:
    case APP_OPCODE_DLS_ALBUM:
    case APP_OPCODE_DLS_ARTIST: {
      if (av == 24) return "";
      static const char* kKeys[] = {"dls_title", "dls_album", "dls_artist"};
      // The key is picked by id - 2, so the three opcodes must be 2, 3 and 4 in the order of
      // kKeys: id 3 writes dls_album.
      return FormatEvent("{\"msg_id\":\"%d\", \"charset\":\"15\", \"%s\":\"%s\"}",
                         {id, kKeys[id - 2], dlplus_text(data)});
    }
    case APP_OPCODE_DL_CLR:
      return FormatEvent("{\"msg_id\":\"%d\", \"clearbuff\":\"%d\"}", {5, b ? int(b[0]) : 0});
    case APP_OPCODE_SLS:
      return FormatEvent("{\"msg_id\":\"%d\", \"sls\":\"%s\"}", {6, static_cast<const char*>(data)});
    case APP_OPCODE_TUNER_STATUS: {
      if (!data) return "";
      const TunerStatusReport& r = *static_cast<const TunerStatusReport*>(data);
      // FormatEvent checks only number against text, so a swapped pair of numbers here would go
      // unnoticed; change the format and the list together. Each error rate uses two arguments, so
      // 25 and 3 read 25E3.
      return FormatEvent(
          "{\"msg_id\":\"%d\",\"tuner_id\":\"%d\",\"freq\":\"%d\",\"eid\":\"%d\",\"esb_label\":\"%s\",\"sid\":\"%d\","
          "\"svc_label\":\"%s\",\"scid\":\"%d\",\"primary_flag\":\"%d\",\"ecc\":\"%d\",\"dab_rf\":\"%d\",\"fic_val\":"
          "\"%d\",\"fic_ber\":\"%dE%d\",\"vber_val\":\"%d\",\"vber\":\"%dE%d\",\"snr_val\":\"%d\",\"snr\":\"%d\","
          "\"rssi_val\":\"%d\",\"rssi\":\"%d\",\"rs_error\":\"%s\",\"sq\":\"%d\",\"aq\":\"%d\",\"sub_chid\":\"%d\","
          "\"pt_level\":\"%d\",\"pty\":\"%d\",\"announcement\":\"%d\",\"announcement_switch\":\"%d\",\"dab_sts\":"
          "\"%d\",\"bg_scan_sts\":\"%s\",\"src_sel\":\"%d\",\"version\":\"v%d.%d\"}",
          {7,
           int(r.tunerId),
           (long long)r.freq,
           int(r.eid),
           cstr(r.esbLabel, sizeof r.esbLabel),
           r.sid,
           cstr(r.svcLabel, sizeof r.svcLabel),
           int(r.scid),
           int(r.primaryFlag),
           int(r.ecc),
           int(r.dabRf),
           int(r.ficVal),
           int(r.ficBerMant),
           int(r.ficBerExp),
           int(r.vberVal),
           int(r.vberMant),
           int(r.vberExp),
           int(r.snrVal),
           int(r.snr),
           int(r.rssiVal),
           int(r.rssi),
           cstr(r.rsError, sizeof r.rsError),
           int(r.sq),
           int(r.aq),
           int(r.subChid),
           int(r.ptLevel),
           int(r.pty),
           int(r.announcement),
           int(r.announcementSwitch),
           int(r.dabSts),
           cstr(r.bgScanSts, sizeof r.bgScanSts),
           int(r.srcSel),
           int(r.verMajor),
           int(r.verMinor)});
    }
    case APP_OPCODE_ANNOUNCEMENT: {
      // Read from the shared announcement state when the text is built, not from data.
      AnnouncementState& a = Announcement();
      return FormatEvent("{\"msg_id\":\"%d\", \"type\":\"%d\", \"label\":\"%s\", \"audio\":\"%d\"}",
                         {8, int(a.typePlayed.load()), cstr(a.label, sizeof a.label), int(a.audio.load())});
    }
    case APP_OPCODE_SERVICE_INFO:
      return service_event(9);
    case APP_OPCODE_SIGNAL_QUALITY:
      return FormatEvent("{\"msg_id\":\"%d\", \"sq\":\"%d\", \"aq\":\"%d\"}",
                         {11, b ? int(b[0]) : 0, b ? int(b[1]) : 0});
    case APP_OPCODE_FMLINKUPDATE:
      if (av != 7) return "";
      return FormatEvent("{\"msg_id\":\"%d\"}", {12});
    case APP_OPCODE_BLENDING: {
      if (av != 7 || !data) return "";
      // States outside these groups, 8 for example, leave f null and give no text. States 5 and 6
      // read the same to the application, as do 9 and 10.
      int st = static_cast<const DdfState*>(data)->prepState.load();
      const char* f = nullptr;
      if (st == 4) f = "{\"msg_id\":\"%d\", \"process\":\"0\", \"action\":\"0\"}";
      if (st == 5 || st == 6) f = "{\"msg_id\":\"%d\", \"process\":\"0\", \"action\":\"1\"}";
      if (st == 7) f = "{\"msg_id\":\"%d\", \"process\":\"1\", \"action\":\"0\"}";
      if (st == 9 || st == 10) f = "{\"msg_id\":\"%d\", \"process\":\"1\", \"action\":\"1\"}";
      return f ? FormatEvent(f, {13}) : "";
    }
    case APP_OPCODE_FM_LINK:
      // Without data this still reports, with a link value of 0, whereas the delay events below
      // are dropped.
      return FormatEvent("{\"msg_id\":\"%d\", \"Link\":\"%d\"}",
                         {14, data ? int(static_cast<const DdfState*>(data)->fmLink.load()) : 0});
    case APP_OPCODE_LINKING:
      return FormatEvent("{\"msg_id\":\"%d\", \"Linking\":\"%s\"}", {15, static_cast<const char*>(data)});
    case APP_OPCODE_DAB_DELAY: {
      if (!data) return "";
      const DelayEventData& v = *static_cast<const DelayEventData*>(data);
      return FormatEvent("{\"msg_id\":\"%d\", \"Freq\":\"%d\", \"Sid\":\"%d\", \"Delay\":\"%d\", \"Level\":\"%d\"}",
                         {16, v.Freq, v.Id, v.Delay, int(v.Level)});
    }
    case APP_OPCODE_FM_DELAY: {
      if (!data) return "";
      // The same record as for the DAB delay; here its Id is written as Pi instead of Sid.
      const DelayEventData& v = *static_cast<const DelayEventData*>(data);
      return FormatEvent("{\"msg_id\":\"%d\", \"Freq\":\"%d\", \"Pi\":\"%d\", \"Delay\":\"%d\", \"Level\":\"%d\"}",
                         {17, v.Freq, v.Id, v.Delay, int(v.Level)});
    }
    case APP_OPCODE_VERSION: {
      VersionRecord& v = Replies().version;
      return FormatEvent("{\"msg_id\":\"%d\", \"dab\":\"%s\", \"sw_ver\":\"%s\", \"hw_ver\":\"%s\"}",
                         {128, "0.6", cstr(v.sw, sizeof v.sw), cstr(v.hw, sizeof v.hw)});
    }
    default:
      return "";
  }
}

}  // namespace dab
