// The transport-stream read pattern through the file layer over a 100 MB
// file: peek 188, read 188; and a skip pattern. Reports MB/s and host reads
// per MB.
#include <benchmark/benchmark.h>
#include <fio.h>
#include <mediahost.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Writes a scratch file once, then times the file layer reading it in 188-byte steps, each packet
// first peeked and then either read or skipped. The layer reaches the disk through the function
// table of a counting host, so the table must be installed before the first open. The file is
// removed at program exit.
const size_t kSize = 100u << 20;

struct BigFile {
  std::string path = "/tmp/hu-fio-bench.ts";
  BigFile() {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> chunk(1 << 20, 0x47);
    for (size_t i = 0; i < kSize; i += chunk.size()) {
      if (write(fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size()) break;
    }
    close(fd);
  }
  ~BigFile() { unlink(path.c_str()); }
};

BigFile& file() {
  static BigFile f;
  return f;
}

void run(benchmark::State& state, bool skip) {
  const uint32_t read_size = (uint32_t)state.range(0);
  mediahost::Host host;
  fio_slot_fn t[FIO_TABLE_SLOTS];
  host.fio_table(t);
  __TS_DMX__fioSetFunc(t);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // A read size of 0 also leaves its mode flag out.
    uint32_t mode = 0x210 | (read_size ? FIO_MODE_READ_SIZE : 0);
    fio_record* r = __TS_DMX__fioOpen(file().path.c_str(), mode, read_size, 0);
    uint8_t pkt[188];
    for (;;) {
      // The normal end of a pass: 104857600 bytes hold 557753 whole packets, and the 36 bytes left
      // over make this peek come back short.
      if (__TS_DMX__fioShowBytesByCopy(pkt, 188, r) < 188) break;
      if (skip) {
        if (__TS_DMX__fioSkipBytes(188, r) != 188) break;
      } else if (__TS_DMX__fioRead(pkt, 1, 188, r) != 188) {
        break;
      }
      bytes += 188;
    }
    __TS_DMX__fioClose(r);
  }
  state.SetBytesProcessed((int64_t)bytes);
  state.counters["host_reads_per_MB"] =
      benchmark::Counter((double)host.calls.fread / ((double)bytes / (1 << 20)));
}

void BM_PeekRead(benchmark::State& s) { run(s, false); }
void BM_PeekSkip(benchmark::State& s) { run(s, true); }

}  // namespace

BENCHMARK(BM_PeekRead)->Arg(256 * 1024)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeekSkip)->Arg(256 * 1024)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
