#pragma once
// Driver side of the receiver stand-in: tests and the bench play the phone
// and read back what the library under test called.
#include <carplay/airplay.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace carplay_sim {

// Forgets every record and fault (call between tests); the server, its
// delegate and the control client stay.
void reset();

// Every call, oldest first: "Name arg arg".
std::vector<std::string> calls();
std::vector<std::string> calls_matching(const std::string& prefix);
void clear_calls();
// LogPrintF lines (formatted), oldest first; with their level.
struct LogLine {
  std::string category;
  std::string func;
  int level;
  std::string text;
};
std::vector<LogLine> log_lines();
bool log_contains(const std::string& needle);
void clear_log();

// The next `count` calls of `call` (e.g. "ScreenCreate") answer err.
void fail(const std::string& call, OSStatus err, int count = 1);

// Run loop.
bool run_loop_running();
// The run loop runs and a stop asked for has not been taken by it yet.
bool run_loop_stopping();
// Waits (real time) until the run loop has been entered `n` times in all.
bool wait_runs(int n, int timeout_ms = 5000);
int runs();

// Screen: integer and object properties in the order set.
std::vector<std::pair<std::string, std::string>> screen_properties();

// Server.
AirPlayReceiverServerRef server();
bool server_started();
// The server has its delegate and the control client exists.
bool server_ready();
CFTypeRef server_copy_property(const char* key, OSStatus* err);

// Control client: the phone side adds and removes controllers.
CarPlayControllerRef make_controller(const std::string& name, const uint8_t mac[6]);
void add_controller(CarPlayControllerRef c);
void remove_controller(CarPlayControllerRef c);
void controller_event(uint32_t event, CarPlayControllerRef c);

// Sessions.
struct SessionSpec {
  int32_t transport_type = 1;
  std::string os_build = "19F77";
  bool has_os_build = true;
  uint64_t device_id = 0x0000a1b2c3d4e5f7ull;
};
// A session the library has not been told about.
AirPlayReceiverSessionRef make_session(const SessionSpec& spec = {});
// Opens a session through the server delegate's session-created handler.
AirPlayReceiverSessionRef open_session(const SessionSpec& spec = {});
// The delegate the library installed on the session.
const AirPlayReceiverSessionDelegate* delegate(AirPlayReceiverSessionRef s);
// Asks "modes"; returns the (retained) answer, nullptr with err on failure.
CFTypeRef ask_modes(AirPlayReceiverSessionRef s, OSStatus* err);
// Reads a modes dictionary back as a record.
bool modes_from_dictionary(CFTypeRef dict, AirPlayModeChanges* out);
OSStatus control(AirPlayReceiverSessionRef s, const char* command, CFDictionaryRef params);
// Calls the finalized handler and drops the phone's reference.
void finalize_session(AirPlayReceiverSessionRef s);
// Releases the phone's reference without telling the library.
void drop_session(AirPlayReceiverSessionRef s);
int live_sessions();

// What the library sent on sessions.
struct SentModes {
  AirPlayModeChanges changes;
  std::string reason;
};
std::vector<SentModes> sent_modes();
std::vector<std::vector<uint8_t>> sent_iap();
// Sessions are numbered 1, 2, ... in the order made (never reused); the
// number of the session each request (mode and app-state changes, UI and
// Siri requests, iAP messages, night mode) was made on, oldest first.
int session_number(AirPlayReceiverSessionRef s);
std::vector<int> request_sessions();

// HID devices in creation order.
struct HidDevice {
  std::map<std::string, std::string> props;  // texts; "hidDescriptor" as hex "05 0B ..."
  bool registered = false;
  std::vector<std::vector<uint8_t>> reports;
};
std::vector<HidDevice> hid_devices();

// A hex dump "05 0B 09" of bytes.
std::string hex(const uint8_t* p, size_t n);

}  // namespace carplay_sim
