// Queue throughput between two processes: this process (the service's host)
// puts messages on key 42, a client process reads them; an empty message
// asks the client for an acknowledgement on key 43, so each batch ends only
// once the client has read everything.
#include <benchmark/benchmark.h>
#include <hu/pathroot.h>
#include <omra_osal_ipc.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Each handle starts at a value meaning "not made", so the destructor can undo a constructor that
// returned halfway; ok turns true only after the last step.
struct Setup {
  std::string root;
  pid_t sm = -1;
  pid_t client = -1;
  int client_in = -1;
  OMRA_MsgQueueId data = 0;
  OMRA_MsgQueueId ack = 0;
  bool ok = false;

  Setup() {
    char tmpl[] = "/tmp/omra-ipc-bench-XXXXXX";
    root = mkdtemp(tmpl);
    hu_set_root(root.c_str());
    // Set before both forks so the children inherit it; the process id keeps runs at the same time
    // apart.
    setenv("HU_ABSTRACT_PREFIX", ("omrabench." + std::to_string(getpid()) + ".").c_str(), 1);
    hu_mkdirs("/sdcard", 0755);
    hu_mkdirs("/dev", 0755);
    sm = fork();
    if (sm == 0) {
      // The kernel kills the child if the benchmark dies without running the destructor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(SERVICEMANAGER_BIN, SERVICEMANAGER_BIN, (char*)nullptr);
      _exit(127);
    }
    const std::string sock = hu::path("/dev/binder");
    // Polls for at most about 2 s (1000 times 2 ms). Running out is not an error here; the init
    // below decides.
    for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; i++) usleep(2000);
    if (omra_osal_init(4, 4) != OMRA_SUCCESS) return;
    if (omra_msg_queue_init(42, &data) != OMRA_SUCCESS || omra_msg_queue_init(43, &ack) != OMRA_SUCCESS) return;
    int p[2];
    if (pipe(p) != 0) return;
    client = fork();
    if (client == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(p[0], 0);
      close(p[0]);
      close(p[1]);
      execl(OMRA_CLIENT_BIN, OMRA_CLIENT_BIN, (char*)nullptr);
      _exit(127);
    }
    close(p[0]);
    client_in = p[1];
    const char script[] = "init 42\ninit 43\nsink 42 43\n";
    // The size less one leaves out the terminating NUL; a short write leaves ok false.
    ok = write(client_in, script, sizeof script - 1) == (ssize_t)(sizeof script - 1);
  }

  ~Setup() {
    if (data) omra_msg_queue_put(data, "quit", 4);
    if (client_in >= 0) close(client_in);
    // This wait has no time limit, so the quit message and the closed pipe must come first.
    if (client > 0) waitpid(client, nullptr, 0);
    if (data) omra_msg_queue_destroy(data);
    if (ack) omra_msg_queue_destroy(ack);
    if (sm > 0) {
      kill(sm, SIGKILL);
      waitpid(sm, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  bool sync() {
    if (omra_msg_queue_put(data, "", 0) != OMRA_SUCCESS) return false;
    char buf[8];
    OMRA_UINT32 len = sizeof buf;
    return omra_msg_queue_get(ack, buf, &len) == OMRA_SUCCESS;
  }
};

// Shared by all runs, since the library may call the benchmark function several times per size.
Setup* g_setup = nullptr;

void BM_QueueThroughput(benchmark::State& state) {
  if (!g_setup || !g_setup->ok) {
    state.SkipWithError("no service");
    return;
  }
  const size_t size = (size_t)state.range(0);
  std::vector<uint8_t> msg(size, 0x5a);
  for (auto _ : state) {
    if (omra_msg_queue_put(g_setup->data, msg.data(), (OMRA_UINT32)size) != OMRA_SUCCESS) {
      state.SkipWithError("put failed");
      break;
    }
  }
  // The timer stopped when the loop ended, so this wait is not measured; it keeps one run's
  // backlog out of the next.
  if (!g_setup->sync()) state.SkipWithError("no acknowledgement");
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
  state.SetItemsProcessed(state.iterations());
}
// Rates use wall-clock time, as this process's CPU time leaves out the client's work.
BENCHMARK(BM_QueueThroughput)->Arg(4096)->Arg(409600)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_setup = new Setup();
  benchmark::RunSpecifiedBenchmarks();
  // Must follow the last run, which still uses the queues.
  delete g_setup;
  benchmark::Shutdown();
  return 0;
}
