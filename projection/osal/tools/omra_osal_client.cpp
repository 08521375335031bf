// A scripted client of the OS layer's queues and shared memory. Reads one
// command per line from standard input and answers each with one line:
//   init KEY | put KEY TEXT | putn KEY BYTES | get KEY [CAPACITY] | destroy KEY
//   putmany KEY COUNT MIN MAX SENDER   (COUNT messages of MIN..MAX bytes, each
//                                       tagged with the sender and its number)
//   getmany KEY COUNT                  (gets COUNT and checks each is whole)
//   id KEY | putid ID TEXT | getid ID | destroyid ID   (a queue id as a number)
//   shm KEY SIZE | shmwrite KEY TEXT | shmread KEY | shmrelease KEY | shmdelete KEY
//   shmkey                      (a new shared-memory key: "shmkey STATUS KEY")
//   limit fsize BYTES           (a file-size limit, as a full disk: writes past it fail)
//   fault PATH STEP ERRNO       (the next STEP of a file replace on PATH fails:
//                                open, write, flush, sync or rename)
//   churn COUNT PARALLEL        (COUNT clients, each a process forked from here,
//                                PARALLEL at a time: "churn OK" with how many did
//                                their part, see churn_client, then how the others
//                                ended)
//   raw CODE TOKEN KEY [SIZE]   (a transaction as it stands on the wire)
//   sink KEY ACK_KEY            (reads KEY until "quit"; an empty message is answered "ack" on ACK_KEY)
//   echo TEXT | quit
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <hu/devfile.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <omra_osal_binder.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace android;

namespace {

std::map<int, OMRA_MsgQueueId> g_queues;
struct Block {
  OMRA_ShmHandle* handle = nullptr;
  void* base = nullptr;
};
// Every acquisition of a key, the latest last.
std::map<int, std::vector<Block>> g_blocks;

Block* latest(int key) {
  auto it = g_blocks.find(key);
  return it == g_blocks.end() || it->second.empty() ? nullptr : &it->second.back();
}

void say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string hex(OMRA_Status st) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", st);
  return b;
}

uint8_t pattern(size_t i) { return (uint8_t)('a' + i % 26); }

// A tagged message: sender (u32), number (u32), then bytes that depend on
// both, so a piece of any other message in it shows.
constexpr size_t kTagBytes = 8;
uint8_t tagged_byte(uint32_t sender, uint32_t number, size_t i) {
  return (uint8_t)((i * 31 + sender * 7 + number * 13) % 251);
}

std::vector<uint8_t> tagged(uint32_t sender, uint32_t number, size_t n) {
  std::vector<uint8_t> msg(n < kTagBytes ? kTagBytes : n);
  memcpy(msg.data(), &sender, 4);
  memcpy(msg.data() + 4, &number, 4);
  for (size_t i = kTagBytes; i < msg.size(); i++) msg[i] = tagged_byte(sender, number, i);
  return msg;
}

std::string rest_of(std::istringstream& in) {
  std::string s;
  std::getline(in, s);
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  return s;
}

std::string describe(const std::vector<uint8_t>& msg, size_t n) {
  bool printable = n <= 200;
  for (size_t i = 0; printable && i < n; i++) printable = msg[i] >= 0x20 && msg[i] < 0x7f;
  if (printable) return std::string(msg.begin(), msg.begin() + (long)n);
  for (size_t i = 0; i < n; i++)
    if (msg[i] != pattern(i)) return "pattern-bad";
  return "pattern-ok";
}

OMRA_Status get(int key, OMRA_UINT32 capacity, std::vector<uint8_t>& msg, OMRA_UINT32& len) {
  msg.assign(capacity ? capacity : 1, 0);
  len = capacity;
  return omra_msg_queue_get(g_queues[key], msg.data(), &len);
}

void run_sink(int key, int ack_key) {
  std::vector<uint8_t> msg;
  unsigned long count = 0, bytes = 0;
  for (;;) {
    OMRA_UINT32 len = 0;
    OMRA_Status st = get(key, OMRA_MSG_QUEUE_MAX_MSG_SIZE, msg, len);
    if (st != OMRA_SUCCESS) {
      say("sink get " + hex(st));
      return;
    }
    if (len == 4 && memcmp(msg.data(), "quit", 4) == 0) break;
    if (len == 0) {
      omra_msg_queue_put(g_queues[ack_key], "ack", 3);
      continue;
    }
    count++;
    bytes += len;
  }
  say("sink done " + std::to_string(count) + " messages " + std::to_string(bytes) + " bytes");
}

void put_many(int key, uint32_t count, size_t min, size_t max, uint32_t sender) {
  OMRA_Status st = OMRA_SUCCESS;
  for (uint32_t j = 0; j < count && st == OMRA_SUCCESS; j++) {
    size_t n = min + (max > min ? (j * 7919 + sender * 104729) % (max - min + 1) : 0);
    std::vector<uint8_t> msg = tagged(sender, j, n);
    st = omra_msg_queue_put(g_queues[key], msg.data(), (OMRA_UINT32)msg.size());
  }
  say("putmany " + std::to_string(key) + " " + hex(st));
}

// Every message whole: its tag, its bytes, and each sender's in order.
void get_many(int key, uint32_t count) {
  std::vector<uint8_t> msg;
  std::map<uint32_t, uint32_t> next;  // sender -> number expected
  unsigned whole = 0, bad = 0, order = 0;
  for (uint32_t j = 0; j < count; j++) {
    OMRA_UINT32 len = 0;
    if (get(key, OMRA_MSG_QUEUE_MAX_MSG_SIZE, msg, len) != OMRA_SUCCESS || len < kTagBytes) {
      bad++;
      continue;
    }
    uint32_t sender, number;
    memcpy(&sender, msg.data(), 4);
    memcpy(&number, msg.data() + 4, 4);
    bool ok = true;
    for (size_t i = kTagBytes; ok && i < len; i++) ok = msg[i] == tagged_byte(sender, number, i);
    if (!ok) {
      bad++;
      continue;
    }
    whole++;
    if (next[sender] != number) order++;
    next[sender] = number + 1;
  }
  say("getmany " + std::to_string(key) + " whole " + std::to_string(whole) + " bad " + std::to_string(bad) +
      " out-of-order " + std::to_string(order) + " senders " + std::to_string(next.size()));
}

OMRA_MsgQueueId parse_id(std::istringstream& in) {
  std::string text;
  in >> text;
  return (OMRA_MsgQueueId)strtoll(text.c_str(), nullptr, 0);
}

void raw(uint32_t code, const std::string& token, int32_t key, int32_t size) {
  sp<IBinder> b = defaultServiceManager()->checkService(String16("android.omra.osal"));
  if (b == nullptr) {
    say("raw no-service");
    return;
  }
  Parcel data, reply;
  data.writeInterfaceToken(String16(token.c_str()));
  data.writeInt32(key);
  data.writeInt32(size);
  status_t st = b->transact(code, data, &reply);
  int fd = -1;
  int32_t value = 0;
  if (code == IOmraBinder::GET_FD || code == IOmraBinder::GET_WRITE_FD) {
    fd = reply.readFileDescriptor();
  } else if (code == IOmraBinder::GET_SHARED_MEM) {
    value = reply.readStrongBinder() != nullptr;
  } else {
    value = reply.readInt32();
  }
  say("raw " + std::to_string(st) + " " + std::to_string(value) + " fd " + (fd >= 0 ? "yes" : "no"));
}

// One client of a churn: key 100 + i % 4's queue and block, a message and a
// mark in the block; every other one ends in order, the rest just go.
int churn_client(int i) {
  const int key = 100 + i % 4;
  OMRA_MsgQueueId id = 0;
  if (omra_msg_queue_init(key, &id) != OMRA_SUCCESS) return 1;
  if (omra_msg_queue_put(id, "hello", 5) != OMRA_SUCCESS) return 2;
  OMRA_ShmHandle* shm = nullptr;
  void* base = nullptr;
  if (omra_shm_init(key, &shm, 4096) != OMRA_SUCCESS || omra_shm_acquire(shm, &base) != OMRA_SUCCESS) return 3;
  static_cast<char*>(base)[0] = 'x';
  if (i % 2) {
    if (omra_shm_release(base) != OMRA_SUCCESS || omra_shm_delete(shm) != OMRA_SUCCESS) return 4;
    if (omra_msg_queue_destroy(id) != OMRA_SUCCESS) return 5;
  }
  return 0;
}

// How many clients did their part; how the others ended goes to *failed.
int churn(int count, int parallel, std::string* failed) {
  int ok = 0;
  for (int first = 0; first < count; first += parallel) {
    std::vector<pid_t> wave;
    for (int i = first; i < count && i < first + parallel; i++) {
      pid_t pid = fork();
      if (pid == 0) _exit(churn_client(i));  // nothing of this process torn down twice
      wave.push_back(pid);
    }
    for (size_t k = 0; k < wave.size(); k++) {
      int status = 0;
      bool done = wave[k] > 0 && waitpid(wave[k], &status, 0) == wave[k] && WIFEXITED(status);
      if (done && WEXITSTATUS(status) == 0) {
        ok++;
      } else {
        *failed += " client " + std::to_string(first + (int)k) + ": " +
                   (done ? std::to_string(WEXITSTATUS(status)) : std::string("killed"));
      }
    }
  }
  return ok;
}

void cleanup() {
  for (auto& [key, id] : g_queues) omra_msg_queue_destroy(id);
  g_queues.clear();
  for (auto& [key, list] : g_blocks) {
    for (Block& b : list) {
      if (b.base) omra_shm_release(b.base);
      free(b.handle);
    }
  }
  g_blocks.clear();
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-osal-client < COMMANDS\n"
      "A scripted client of the OS layer's queues and shared memory (sim-osal-host in\n"
      "the root HU_ROOT): one command a line on standard input, one answer a line:\n"
      "  init KEY | put KEY TEXT | putn KEY BYTES | get KEY [CAPACITY] | destroy KEY\n"
      "  putmany KEY COUNT MIN MAX SENDER | getmany KEY COUNT\n"
      "  id KEY | putid ID TEXT | getid ID | destroyid ID\n"
      "  shm KEY SIZE | shmwrite KEY TEXT | shmread KEY | shmrelease KEY | shmdelete KEY\n"
      "  shmkey | limit fsize BYTES | fault PATH STEP ERRNO | churn COUNT PARALLEL\n"
      "  raw CODE TOKEN KEY [SIZE] | sink KEY ACK_KEY | echo TEXT | quit\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("sim-osal-client");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    int key = 0;
    in >> cmd;
    if (cmd.empty() || cmd[0] == '#') continue;
    if (cmd == "quit") break;
    if (cmd == "echo") {
      say(rest_of(in));
      continue;
    }
    if (cmd == "shmkey") {
      key_t k = 0;
      OMRA_Status st = omra_osal_shared_memory_key_create(&k);
      say("shmkey " + hex(st) + (st == OMRA_SUCCESS ? " " + std::to_string((int)k) : ""));
      continue;
    }
    if (cmd == "limit") {
      std::string what;
      rlim_t bytes = 0;
      in >> what >> bytes;
      struct rlimit rl = {bytes, bytes};
      // Past the limit a write fails (EFBIG) instead of the signal ending us.
      signal(SIGXFSZ, SIG_IGN);
      say(what == "fsize" && setrlimit(RLIMIT_FSIZE, &rl) == 0 ? "limit " + what + " " + std::to_string(bytes)
                                                              : "limit failed");
      continue;
    }
    if (cmd == "fault") {
      std::string path, step;
      int err = 0;
      in >> path >> step >> err;
      unsigned kind = step == "open" ? HU_DEV_OPEN : step == "write" ? HU_DEV_WRITE : step == "flush" ? HU_DEV_FLUSH
                      : step == "sync" ? HU_DEV_SYNC : step == "rename" ? HU_DEV_RENAME : 0;
      say(kind && hu_dev_fail_next(path.c_str(), kind, err, 1) == 0 ? "fault " + step : "fault failed");
      continue;
    }
    if (cmd == "churn") {
      int count = 0, parallel = 1;
      in >> count >> parallel;
      std::string failed;
      const int ok = churn(count, parallel < 1 ? 1 : parallel, &failed);
      say("churn " + std::to_string(ok) + failed);
      continue;
    }
    if (cmd == "putid" || cmd == "getid" || cmd == "destroyid") {
      // A queue id as given, live or not.
      OMRA_MsgQueueId id = parse_id(in);
      OMRA_Status st;
      if (cmd == "putid") {
        std::string text = rest_of(in);
        st = omra_msg_queue_put(id, text.data(), (OMRA_UINT32)text.size());
      } else if (cmd == "getid") {
        std::vector<uint8_t> msg(64);
        OMRA_UINT32 len = (OMRA_UINT32)msg.size();
        st = omra_msg_queue_get(id, msg.data(), &len);
      } else {
        st = omra_msg_queue_destroy(id);
      }
      say(cmd + " " + hex(st));
      continue;
    }
    in >> key;
    const std::string k = std::to_string(key);
    if (cmd == "init") {
      OMRA_MsgQueueId id = 0;
      OMRA_Status st = omra_msg_queue_init(key, &id);
      if (st == OMRA_SUCCESS) g_queues[key] = id;
      say("init " + k + " " + hex(st));
    } else if (cmd == "put") {
      std::string text = rest_of(in);
      say("put " + k + " " + hex(omra_msg_queue_put(g_queues[key], text.data(), (OMRA_UINT32)text.size())));
    } else if (cmd == "putn") {
      size_t n = 0;
      in >> n;
      std::vector<uint8_t> msg(n);
      for (size_t i = 0; i < n; i++) msg[i] = pattern(i);
      say("put " + k + " " + hex(omra_msg_queue_put(g_queues[key], msg.data(), (OMRA_UINT32)n)));
    } else if (cmd == "get") {
      OMRA_UINT32 capacity = OMRA_MSG_QUEUE_MAX_MSG_SIZE;
      in >> capacity;
      std::vector<uint8_t> msg;
      OMRA_UINT32 len = 0;
      OMRA_Status st = get(key, capacity, msg, len);
      if (st != OMRA_SUCCESS)
        say("get " + k + " " + hex(st));
      else
        say("get " + k + " " + hex(st) + " " + std::to_string(len) + " " + describe(msg, len));
    } else if (cmd == "id") {
      say("id " + k + " " + std::to_string(g_queues.count(key) ? g_queues[key] : 0));
    } else if (cmd == "putmany" || cmd == "getmany") {
      uint32_t count = 0, sender = 0;
      size_t min = 0, max = 0;
      in >> count;
      if (cmd == "getmany") {
        get_many(key, count);
        continue;
      }
      in >> min >> max >> sender;
      put_many(key, count, min, max, sender);
    } else if (cmd == "destroy") {
      OMRA_Status st = omra_msg_queue_destroy(g_queues[key]);
      if (st == OMRA_SUCCESS) g_queues.erase(key);
      say("destroy " + k + " " + hex(st));
    } else if (cmd == "shm") {
      OMRA_UINT32 size = 0;
      in >> size;
      Block b;
      OMRA_Status st = omra_shm_init(key, &b.handle, size);
      if (st == OMRA_SUCCESS) st = omra_shm_acquire(b.handle, &b.base);
      if (st == OMRA_SUCCESS) {
        g_blocks[key].push_back(b);
      } else {
        free(b.handle);
      }
      say("shm " + k + " " + hex(st));
    } else if (cmd == "shmwrite") {
      std::string text = rest_of(in);
      Block* b = latest(key);
      if (!b || !b->base || !b->handle || text.size() >= b->handle->uiSize) {
        say("shmwrite " + k + " none");
        continue;
      }
      memcpy(b->base, text.c_str(), text.size() + 1);
      say("shmwrite " + k + " ok");
    } else if (cmd == "shmread") {
      const Block* b = latest(key);
      if (!b || !b->base || !b->handle) {
        say("shmread " + k + " none");
        continue;
      }
      say("shmread " + k + " " + std::string(static_cast<const char*>(b->base), strnlen(static_cast<const char*>(b->base), b->handle->uiSize)));
    } else if (cmd == "shmrelease") {
      Block* b = latest(key);
      OMRA_Status st = omra_shm_release(b ? b->base : nullptr);
      if (b) b->base = nullptr;
      say("shmrelease " + k + " " + hex(st));
    } else if (cmd == "shmdelete") {
      // Gives back the latest acquisition: released and its handle deleted.
      Block* b = latest(key);
      if (b && b->base) omra_shm_release(b->base);
      OMRA_Status st = omra_shm_delete(b ? b->handle : nullptr);
      if (b) g_blocks[key].pop_back();  // the handle is freed once the service answered
      say("shmdelete " + k + " " + hex(st));
    } else if (cmd == "raw") {
      // raw CODE TOKEN KEY [SIZE]: the key was read as the code.
      std::string token;
      int32_t k2 = 0, size = 0;
      in >> token >> k2 >> size;
      raw((uint32_t)key, token, k2, size);
    } else if (cmd == "sink") {
      int ack = 0;
      in >> ack;
      run_sink(key, ack);
    } else {
      say("unknown " + cmd);
    }
  }
  cleanup();
  return 0;
}
