/*
 * Builds Parcels from a plain set of values whose defaults a test changes before writing. The
 * writer walks the field numbers upward and emits each one's values in a fixed sequence, so a
 * reader has to take them in the same order and with the same types. Optional blocks follow a flag
 * and are left out when it is zero. Several list counts can be overridden apart from their lists,
 * which gives Parcels whose announced and real lengths differ. The update writer at the end uses
 * none of this state.
 */
#pragma once
// The host's identification Parcel, written the way an outside host writes
// it (field by field, numbers as int32, texts as String16), and the update
// Parcel. `fields` cuts the Parcel after that many top-level fields.
#include <binder/Parcel.h>

#include <cstdint>
#include <string>
#include <vector>

namespace iap2test {

struct IdentityConfig {
  // A value of 9 stops after the usb list; 0 or less writes nothing, and a value above 24 adds
  // nothing because the switch has no further case.
  int fields = 24;  // top-level fields written (1-24)
  int32_t eapCount = 1, fileSession = 1, carplay = 0;
  // Written as field 4 without a count, so adding or removing an entry shifts everything after it
  // for a reader that expects six texts.
  std::vector<std::string> strings = {"Head Unit", "HU-100", "Maker", "SN0001", "1.0.0", "2.0"};
  int32_t powerCapability = 2, powerMaxCurrent = 1000, powerCharging = 1, maxCurrentDrawn = 500;
  struct Usb {
    std::string name;
    int32_t first, second, interfaceNumber, fourth;
  };
  std::vector<Usb> usb;
  int32_t engineType = 1;
  std::string vehicleName = "Car", vehicleDisplayName = "My Car";
  int32_t vehicleStatus = 1;
  std::string vehicleStatusText = "status";
  // These eight values and the status text go out only when vehicleStatus is non-zero.
  int32_t item3 = 1, item4 = 1, item6 = 1, vehicleKept = 7, range = 400, outside = 12, inside = 21,
          warning = 1;
  std::vector<std::string> languages = {"en", "de"};
  int32_t currentLanguage = 0;
  int32_t location = 1;
  std::string locationName = "GNSS";
  int32_t locationItems[7] = {1, 1, 0, 0, 0, 0, 0};
  int32_t devNoti = 1, devNotiMask = 0xF;
  int32_t telephony = 0, callStateProps = 0, commUpdateProps = 0, callControl = 0, dtmf = 0;
  int32_t listUpdates = 0, listProps = 0, recentsProps = 0, favouritesProps = 0;
  int32_t ea = 1;
  struct Protocol {
    std::string name;
    int32_t matchAction, id, nativeTransport, fifth;
  };
  std::vector<Protocol> protocols = {{"com.example.nav", 1, 1, 0, 0}};
  int32_t teamId = 1;
  std::string bundleSeed = "SEED123";
  int32_t appLaunch = 1, eaSessionStatus = 1;
  int32_t nowPlaying = 1;
  // With nowPlaying set, these 16 values and the 17 of playback follow the flag directly, 33
  // numbers with no count between them.
  int32_t media[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  int32_t playback[17] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  int32_t bt = 0;
  struct Bt {
    std::string name;
    int32_t kept;
    std::vector<int32_t> mac;
    int32_t flag;
  };
  std::vector<Bt> bts;
  int32_t hid = 0, hidValues[5] = {};
  int32_t mla = 0, mlaValues[5] = {};
  int32_t power = 1, powerItems[3] = {1, 1, 1};
  int32_t vehicleInfo = 1;
  std::vector<int32_t> unusedCommands;
  // Overrides of the counts as written (the lists stay as they are).
  int32_t usbCountOverride = -1, languageCountOverride = -1, protocolCountOverride = -1,
          btCountOverride = -1, unusedCountOverride = -1;

  // Appends to the Parcel and does not rewind it, so the caller sets the position before reading.
  // The config itself is not changed and can be written again.
  void write(android::Parcel& p) const {
    // Goes through c_str(), so a text with an embedded zero byte ends there.
    auto text = [&](const std::string& s) { p.writeString16(android::String16(s.c_str())); };
    // A negative override means the real size; zero or more replaces only the number. With two
    // languages and an override of 5, the Parcel says 5 and then holds two texts.
    auto count = [&](int32_t over, size_t n) { p.writeInt32(over >= 0 ? over : int32_t(n)); };
    for (int f = 1; f <= fields; ++f) {
      switch (f) {
        case 1: p.writeInt32(eapCount); break;
        case 2: p.writeInt32(fileSession); break;
        case 3: p.writeInt32(carplay); break;
        case 4: for (const auto& s : strings) text(s); break;
        case 5: p.writeInt32(powerCapability); break;
        case 6: p.writeInt32(powerMaxCurrent); break;
        case 7: p.writeInt32(powerCharging); break;
        case 8: p.writeInt32(maxCurrentDrawn); break;
        case 9:
          count(usbCountOverride, usb.size());
          for (const auto& u : usb) {
            text(u.name);
            for (int32_t v : {u.first, u.second, u.interfaceNumber, u.fourth}) p.writeInt32(v);
          }
          break;
        case 10: p.writeInt32(engineType); text(vehicleName); text(vehicleDisplayName); break;
        case 11:
          p.writeInt32(vehicleStatus);
          // A zero status leaves just the flag, and field 12 follows at once.
          if (vehicleStatus) {
            text(vehicleStatusText);
            for (int32_t v : {item3, item4, item6, vehicleKept, range, outside, inside, warning})
              p.writeInt32(v);
          }
          break;
        case 12:
          count(languageCountOverride, languages.size());
          for (const auto& l : languages) text(l);
          break;
        case 13: p.writeInt32(currentLanguage); break;
        case 14:
          p.writeInt32(location);
          if (location) {
            text(locationName);
            for (int32_t v : locationItems) p.writeInt32(v);
          }
          break;
        case 15: p.writeInt32(devNoti); if (devNoti) p.writeInt32(devNotiMask); break;
        case 16:
          p.writeInt32(telephony);
          if (telephony) {
            for (int32_t v : {callStateProps, commUpdateProps, callControl, dtmf}) p.writeInt32(v);
            p.writeInt32(listUpdates);
            if (listUpdates)
              for (int32_t v : {listProps, recentsProps, favouritesProps}) p.writeInt32(v);
          }
          break;
        case 17:
          p.writeInt32(ea);
          if (ea) {
            count(protocolCountOverride, protocols.size());
            // With no protocols and no positive override, the count 0 is followed directly by
            // eaSessionStatus. A positive override on an empty list still writes teamId and what
            // comes after it.
            if (!protocols.empty() || protocolCountOverride > 0) {
              for (const auto& pr : protocols) {
                text(pr.name);
                for (int32_t v : {pr.matchAction, pr.id, pr.nativeTransport, pr.fifth}) p.writeInt32(v);
              }
              p.writeInt32(teamId);
              // The seed depends on teamId: when that is zero, appLaunch comes right after it.
              if (teamId) text(bundleSeed);
              p.writeInt32(appLaunch);
            }
            // Outside the inner condition, so it is present whenever ea is set, even without
            // protocols.
            p.writeInt32(eaSessionStatus);
          }
          break;
        case 18:
          p.writeInt32(nowPlaying);
          if (nowPlaying) {
            for (int32_t v : media) p.writeInt32(v);
            for (int32_t v : playback) p.writeInt32(v);
          }
          break;
        case 19:
          p.writeInt32(bt);
          if (bt) {
            count(btCountOverride, bts.size());
            for (const auto& b : bts) {
              text(b.name);
              p.writeInt32(b.kept);
              // This inner count is the real size of mac; btCountOverride changes only the outer
              // one.
              p.writeInt32(int32_t(b.mac.size()));
              for (int32_t v : b.mac) p.writeInt32(v);
              p.writeInt32(b.flag);
            }
          }
          break;
        case 20: p.writeInt32(hid); if (hid) for (int32_t v : hidValues) p.writeInt32(v); break;
        case 21: p.writeInt32(mla); if (mla) for (int32_t v : mlaValues) p.writeInt32(v); break;
        case 22: p.writeInt32(power); if (power) for (int32_t v : powerItems) p.writeInt32(v); break;
        case 23: p.writeInt32(vehicleInfo); break;
        case 24:
          count(unusedCountOverride, unusedCommands.size());
          for (int32_t v : unusedCommands) p.writeInt32(v);
          break;
      }
    }
  }
};

// Writes the texts without a count and then the language number, so the reader must already know
// how many texts to expect; an empty list leaves the number alone.
inline void writeIdentityUpdate(android::Parcel& p, const std::vector<std::string>& strings,
                                int32_t currentLanguage) {
  for (const auto& s : strings) p.writeString16(android::String16(s.c_str()));
  p.writeInt32(currentLanguage);
}

}  // namespace iap2test
