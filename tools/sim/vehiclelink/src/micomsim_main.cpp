// sim-micom [--link SYSTEM_PATH] [--control SYSTEM_PATH] [--image-out SYSTEM_PATH]
// The micro-controller on a pseudo-terminal linked at --link (default
// "/dev/ttyQVR4"). Lines written to the control FIFO (default
// "/dev/sim-micom.ctl") script it:
//   frame GG II B2 B3 ...   send a frame (hex bytes from byte 0; CRC added)
//   split GG II ...         the same in two writes 20 ms apart
//   bad GG II ...           a frame with a wrong CRC
//   raw XX XX ...           stray bytes (several frames glued: their bytes)
//   silent 0|1, corrupt N, silence-at-chunk N
// Properties: sim.micom.ready 1 once linked, 0 as it ends; sim.micom.rx.GGII
// the number of frames received of that group and id; sim.micom.image "SIZE
// CHUNKS ZEROPAD" once an image has ended (the image is written to
// --image-out).
#include <vlinksim/micomsim.h>

#include <cutils/properties.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

namespace {

std::vector<uint8_t> hexBytes(std::istringstream& in) {
  std::vector<uint8_t> out;
  std::string tok;
  while (in >> tok) out.push_back((uint8_t)strtoul(tok.c_str(), nullptr, 16));
  return out;
}

vlinksim::Frame frameOf(const std::vector<uint8_t>& b) {
  vlinksim::Frame f{};
  for (size_t i = 0; i < b.size() && i < 14; i++) f[i] = b[i];
  f[14] = 0xFE;
  return vlinksim::withCrc(f);
}

void command(vlinksim::MicomSim& sim, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "frame") {
    sim.send(frameOf(hexBytes(in)));
  } else if (verb == "split") {
    sim.sendSplit(frameOf(hexBytes(in)), 7, 20);
  } else if (verb == "bad") {
    vlinksim::Frame f = frameOf(hexBytes(in));
    f[15] ^= 0xFF;
    sim.sendRaw(std::vector<uint8_t>(f.begin(), f.end()));
  } else if (verb == "raw") {
    sim.sendRaw(hexBytes(in));
  } else if (verb == "silent") {
    int v = 0;
    in >> v;
    sim.setSilent(v != 0);
  } else if (verb == "corrupt") {
    int v = 0;
    in >> v;
    sim.corruptAcks(v);
  } else if (verb == "silence-at-chunk") {
    int v = -1;
    in >> v;
    sim.silenceAtChunk(v);
  } else if (!verb.empty()) {
    printf("unknown control line: %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-micom [--link SYSTEM_PATH] [--control SYSTEM_PATH] [--image-out SYSTEM_PATH]\n"
      "The micro-controller on a pseudo-terminal linked at --link (default\n"
      "\"/dev/ttyQVR4\"), scripted by lines written to the control FIFO (default\n"
      "\"/dev/sim-micom.ctl\"): frame, split, bad, raw, silent, corrupt,\n"
      "silence-at-chunk. Paths are system paths under HU_ROOT.\n";
  hu_usage_check(argc, argv, kUsage, "--link= --control= --image-out=");
  hu_require_sandbox(argv[0]);
  std::string link = "/dev/ttyQVR4", control = "/dev/sim-micom.ctl", imageOut;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--link")) link = argv[++i];
    else if (!strcmp(argv[i], "--control")) control = argv[++i];
    else if (!strcmp(argv[i], "--image-out")) imageOut = argv[++i];
    else return hu_usage_unexpected(argv[0], argv[i], kUsage);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

  vlinksim::MicomSim sim;
  sim.setRecordLimit(0);  // the counts and its output are what it tells
  sim.setReporter([](const std::string& l) {
    printf("%s\n", l.c_str());
    fflush(stdout);
  });
  if (!sim.ok() || sim.linkAt(link.c_str()) != 0 || sim.start() != 0) {
    fprintf(stderr, "sim-micom: no pseudo-terminal\n");
    return 1;
  }
  std::string fifo = hu::path(control);
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    fprintf(stderr, "sim-micom: cannot make %s\n", fifo.c_str());
    return 1;
  }
  // Read-write so the FIFO never reports end of file between writers.
  int ctl = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  printf("micom on %s linked at %s\n", sim.slavePath().c_str(), link.c_str());
  fflush(stdout);
  // What it tells is written again until it holds; the end's for a bounded while.
  hu_property_set_state("sim.micom.ready", "1");

  std::map<std::pair<uint8_t, uint8_t>, size_t> counts;
  std::string pending;
  bool imageDone = false;
  // Sleeps until a control line, a frame from the head unit or a stop comes.
  for (;;) {
    struct pollfd p[3] = {{ctl, POLLIN, 0}, {sigfd, POLLIN, 0}, {sim.changesFd(), POLLIN, 0}};
    if (poll(p, 3, -1) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) break;
    if (p[2].revents & POLLIN) {
      uint64_t changes;
      ssize_t r = read(sim.changesFd(), &changes, sizeof changes);
      (void)r;
    }
    if (p[0].revents & POLLIN) {
      char buf[512];
      ssize_t n = read(ctl, buf, sizeof buf);
      if (n > 0) pending.append(buf, (size_t)n);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        command(sim, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    for (const auto& [key, n] : sim.counts()) {
      if (counts[key] == n) continue;
      counts[key] = n;
      char name[32];
      snprintf(name, sizeof name, "sim.micom.rx.%02x%02x", key.first, key.second);
      hu_property_set_state(name, std::to_string(n).c_str());
    }
    vlinksim::Image img = sim.image();
    if (img.ended && !imageDone) {
      imageDone = true;
      if (!imageOut.empty()) {
        if (FILE* f = fopen(hu::path(imageOut).c_str(), "wb")) {
          fwrite(img.bytes.data(), 1, img.bytes.size(), f);
          fclose(f);
        }
      }
      std::string v = std::to_string(img.declared) + " " + std::to_string(img.chunks.size()) + " " +
                      (img.paddingZero ? "1" : "0");
      printf("image ended: %s\n", v.c_str());
      fflush(stdout);
      hu_property_set_state("sim.micom.image", v.c_str());
    }
  }
  hu_property_set_state("sim.micom.ready", "0");
  const bool told = hu_property_states_settle(2000) == 0;
  sim.stop();
  if (ctl >= 0) close(ctl);
  if (sigfd >= 0) close(sigfd);
  unlink(fifo.c_str());
  return told ? 0 : 1;
}
