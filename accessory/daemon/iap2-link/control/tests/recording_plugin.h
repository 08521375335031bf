/*
 * Turns calls made through the plug-in's function table into lines of text that a test can wait
 * for and compare. The functions in the table capture nothing, so they reach the one recorder
 * through get(), build a line from their arguments and hand it to add(), which stores it and wakes
 * the waiters. A test usually clears the log, makes the phone send something, waits for the last
 * line it expects and then compares the whole list. The log and the last context share one mutex,
 * while the count of open transactions is kept outside it. init and finish also report the life of
 * the context's mutex, so that a second destroy can be noticed.
 */
#pragma once
// A media-library plug-in that records its calls ("name args", texts as they
// came, "-" for none) for the daemon's 17 entry points; the browse queries
// answer nothing. Its table goes into the daemon context's plug-in slots.
#include <appledev/ipod_context.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace iap2ctltest {

// The test program watches the context mutex the plug-in's finish destroyed:
// a second destroy of it counts (mutex_destroyed_twice).
void mutex_created(pthread_mutex_t* m);
void mutex_destroyed(pthread_mutex_t* m);
void plugin_called();
int mutex_destroyed_twice();

class RecordingPlugin {
 public:
  static RecordingPlugin& get() {
    static RecordingPlugin p;
    return p;
  }
  // clear() takes mu_ itself, so it has to run before the lock here; the mutex is not recursive
  // and would deadlock.
  void reset() {
    clear();
    std::lock_guard<std::mutex> lk(mu_);
    ctx_ = nullptr;
    open_ = 0;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }
  // plugin_called comes first, so the mutex remembered from an earlier finish on this thread is
  // forgotten before anything else happens.
  void add(ipod_media_library_context* c, std::string line) {
    plugin_called();
    std::lock_guard<std::mutex> lk(mu_);
    ctx_ = c;
    calls_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Matches the text anywhere in a line, unlike count() and wait(): "insert_track" also returns
  // the insert_track_playlist lines. The loop runs over a copy, so mu_ is not held meanwhile.
  std::vector<std::string> calls_of(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : calls())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(const std::string& what) {
    std::lock_guard<std::mutex> lk(mu_);
    return count_locked(what);
  }
  // Waits until `n` calls are the line itself or have it as their name.
  bool wait(const std::string& what, size_t n = 1, int ms = 5000) {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is tested before sleeping, so calls recorded before wait() count too; on
    // timeout the result is false.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return count_locked(what) >= n; });
  }
  // The pointer is the one passed with the latest recorded call. The recorder does not own the
  // context and does not keep it alive.
  ipod_media_library_context* last_context() {
    std::lock_guard<std::mutex> lk(mu_);
    return ctx_;
  }

  static ipod_media_library_plugin table() {
    ipod_media_library_plugin t{};
    // The unary plus on each lambda turns it into a plain function pointer, which this cast needs;
    // a lambda with captures would not compile here.
    auto v = [](auto f) { return reinterpret_cast<void*>(f); };
    // Like the real plug-in, init creates the context's mutex and finish
    // destroys it.
    t.init = v(+[](ipod_media_library_context* c, const char* path) {
      pthread_mutex_init(&c->mutex, nullptr);
      mutex_created(&c->mutex);
      get().add(c, "init " + s(path));
    });
    t.finish = v(+[](ipod_media_library_context* c) {
      get().add(c, "finish");
      // The order matters: add() has just cleared the remembered mutex, so this destroy goes
      // through, and only then is the mutex remembered. Reporting it earlier would count the
      // plug-in's own destroy as the second one.
      pthread_mutex_destroy(&c->mutex);
      mutex_destroyed(&c->mutex);
    });
    t.insert_media_library_if_not_exists =
        v(+[](ipod_media_library_context* c, const char* uid, const char* name) {
          get().add(c, "insert_media_library_if_not_exists " + s(uid) + " " + s(name));
          return 1;
        });
    // Not recorded, so a query for the revision never shows up in calls(). The text is a fresh
    // heap copy that the recorder does not keep or free.
    t.get_media_library_last_known_revision =
        v(+[](ipod_media_library_context*, const char*) -> char* { return strdup("rev-0"); });
    t.update_media_library_last_known_revision =
        v(+[](ipod_media_library_context* c, const char* uid, const char* rev) {
          get().add(c, "update_media_library_last_known_revision " + s(uid) + " " + s(rev));
          return 1;
        });
    t.reset_database_for_mlid = v(+[](ipod_media_library_context* c, const char* uid) {
      get().add(c, "reset_database_for_mlid " + s(uid));
    });
    // SQLite refuses a transaction inside one and an end without one.
    t.start_transaction = v(+[](ipod_media_library_context* c) {
      // The old value decides: the first start sees 0 and returns 1, a second one before an end
      // sees 1 and returns -1.
      bool nested = get().open_++ > 0;
      get().add(c, nested ? "start_transaction inside an open one" : "start_transaction");
      return nested ? -1 : 1;
    });
    t.end_transaction = v(+[](ipod_media_library_context* c) {
      // An end resets the count to 0 instead of lowering it, so one end closes however many starts
      // came before.
      bool none = get().open_ == 0;
      get().open_ = 0;
      get().add(c, none ? "end_transaction without one open" : "end_transaction");
      return none ? -1 : 1;
    });
    // The unnamed parameters only hold their place in the signature; what the caller passes there
    // is not recorded and cannot be checked from the log.
    t.insert_track = v(+[](ipod_media_library_context* c, uint64_t id, const char* types,
                           const char* title, int32_t, int32_t, uint64_t, const char* artist,
                           uint64_t, const char*, uint64_t, const char*, uint64_t, const char*,
                           uint64_t, const char*, const char* uid) {
      get().add(c, "insert_track " + std::to_string(id) + " " + s(types) + " " + s(title) + " " +
                       s(artist) + " " + s(uid));
      return 1;
    });
    t.insert_playlist = v(+[](ipod_media_library_context* c, uint64_t id, const char* name,
                              int32_t genius, int32_t, uint64_t, const char* uid) {
      get().add(c, "insert_playlist " + std::to_string(id) + " " + s(name) + " " +
                       std::to_string(genius) + " " + s(uid));
      return 1;
    });
    t.insert_track_playlist = v(+[](ipod_media_library_context* c, uint64_t pl, uint64_t track) {
      get().add(c, "insert_track_playlist " + std::to_string(pl) + " " + std::to_string(track));
      return 1;
    });
    t.delete_media_item = v(+[](ipod_media_library_context* c, uint64_t id) {
      get().add(c, "delete_media_item " + std::to_string(id));
      return 1;
    });
    t.delete_media_playlist = v(+[](ipod_media_library_context* c, uint64_t id) {
      get().add(c, "delete_media_playlist " + std::to_string(id));
      return 1;
    });
    t.delete_media_tracks_playlist = v(+[](ipod_media_library_context* c, uint64_t id) {
      get().add(c, "delete_media_tracks_playlist " + std::to_string(id));
      return 1;
    });
    return t;
  }

 private:
  static std::string s(const char* t) { return t ? t : "-"; }
  // The added blank keeps names apart: "insert_track" counts "insert_track 11 ..." but not
  // "insert_track_playlist 100 1". A bare "end_transaction" also counts the refused
  // "end_transaction without one open". The caller must hold mu_.
  size_t count_locked(const std::string& what) {
    size_t n = 0;
    for (auto& l : calls_) n += l == what || l.rfind(what + " ", 0) == 0;
    return n;
  }
  // Guards calls_ and ctx_; open_ is atomic because the transaction functions change it without
  // this lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  ipod_media_library_context* ctx_ = nullptr;
  std::atomic<int> open_{0};  // transactions begun and not ended
};

}  // namespace iap2ctltest
