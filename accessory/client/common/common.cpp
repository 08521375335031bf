#include <appledev/common.h>

#include <hu/clock.h>
#include <time.h>

#include <atomic>

extern "C" {

FILE* _log_fp = nullptr;

void common_log_init(void) { _log_fp = stdout; }

void common_init(void) { common_log_init(); }

int getVersionLevel0(void) { return 2; }
int getVersionLevel1(void) { return 0; }
int getVersionLevel2(void) { return 10; }

static std::atomic<uint32_t> g_next_id{1};
static std::atomic<uint32_t> g_stamp{0};

uint32_t get_next_id(void) { return g_next_id.fetch_add(1); }

void print_time_stamp(void) {
  if (!_log_fp) return;
  int64_t ns = hu_clock_realtime_ns();
  time_t sec = static_cast<time_t>(ns / 1000000000LL);
  struct tm tmv;
  localtime_r(&sec, &tmv);
  char hms[16];
  strftime(hms, sizeof hms, "%H:%M:%S", &tmv);
  fprintf(_log_fp, "[%05u]%s-%03ld", g_stamp.fetch_add(1), hms,
          static_cast<long>((ns / 1000000LL) % 1000));
}

}  // extern "C"
