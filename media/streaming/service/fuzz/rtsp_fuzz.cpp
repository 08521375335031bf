// RTSP input from the sink: messages read off a socket, the answer to M3
// parsed and M4 built from it.
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "wfd_session.h"

namespace {

void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  // Properties and logs stay inside a scratch root.
  static char tmpl[] = "/tmp/hu-wfdrtsp-fuzz-XXXXXX";
  if (mkdtemp(tmpl)) {
    hu_set_root(tmpl);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
  }
  hu::log_set_stderr(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (write(sv[1], data, size) != static_cast<ssize_t>(size)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);  // the end of the input reads as a closed peer
  wfd::set_connection_socket(sv[0]);
  wfd::set_state(wfd::WFD_ST_M3_SENT);
  auto packet = std::make_unique<wfd::WFDRTSPPacket>();
  char m4[wfd::kBufSize];
  wfd::session_lock();
  for (int i = 0; i < 64; i++) {
    int rc = wfd::receive_rtsp_message(sv[0], packet.get());
    if (rc < 0) break;  // stopped: the socket was closed by the stop
    if (rc == 1 && packet->is_response) {
      wfd::parse_M3_response(packet.get());
      wfd::build_M4_request(m4);
    }
  }
  wfd::session_unlock();
  if (wfd::session_view().state != wfd::WFD_ST_STOPPED) close(sv[0]);
  close(sv[1]);
  return 0;
}
