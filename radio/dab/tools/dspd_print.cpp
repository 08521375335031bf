// Bench stand-in for "dspd" when the DSP daemon is not running: takes its
// reserved socket from init and prints every command line it receives.
#include <cutils/sockets.h>
#include <hu/acceptrest.h>
#include <hu/devfile.h>
#include <hu/usage.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Slot 0 of fds is the listening socket and the rest are clients. lines runs parallel to fds, so
// the unfinished line of the client at fds[i] is lines[i]; both must grow and shrink together,
// which is why lines starts with one unused entry.
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-dspd\n"
      "Stands in for dspd: takes its reserved socket \"dspd\" from init\n"
      "(ANDROID_SOCKET_dspd) and prints every command line a client sends.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  int s = android_get_control_socket("dspd");
  if (s < 0 || listen(s, 4) != 0) {
    fprintf(stderr, "sim-dspd: no reserved socket\n");
    return 1;
  }
  std::vector<struct pollfd> fds = {{s, POLLIN, 0}};
  std::vector<std::string> lines = {""};
  hu::AcceptRest rest("sim-dspd", "dspd stand-in");
  for (;;) {
    fds[0].fd = rest.pollFd(s);  // a shortage rests the socket
    if (hu_dev_poll_until(fds.data(), fds.size(), rest.restUntilNs()) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept(s, nullptr, nullptr);
      if (c < 0) rest.failed(errno);
      if (c >= 0) {
        rest.accepted();
        fds.push_back({c, POLLIN, 0});
        lines.emplace_back();
        printf("dspd stand-in: client connected\n");
        fflush(stdout);
      }
    }
    // A client accepted just above has revents 0, so it waits for the next poll.
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[256];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds.erase(fds.begin() + long(i));
        lines.erase(lines.begin() + long(i));
        // The erase moved the next client into slot i; without the step back the loop would pass
        // it over.
        i--;
        continue;
      }
      for (ssize_t k = 0; k < n; k++) {
        // A zero byte ends a line, whatever the read boundaries: "ab", zero, "c" prints "ab" and
        // keeps "c" for later. Past 1024 bytes the rest of a line is dropped.
        if (buf[k] == 0) {
          printf("dspd stand-in: \"%s\"\n", lines[i].c_str());
          fflush(stdout);
          lines[i].clear();
        } else if (lines[i].size() < 1024) {
          lines[i] += buf[k];
        }
      }
    }
  }
}
