/*
 * Lets tests call the plug-in's C exports through typed pointers and get C++ values back. plugin()
 * loads one Plugin that the Db objects in a process share, while each Db owns a separate context,
 * made with init and ended with finish. Db's query methods pass a filter list to an export, copy
 * the returned C arrays into vectors or strings and free the originals, so callers own no raw
 * memory. A Db calls through the pointers unchecked, so the plug-in must have loaded before one is
 * made.
 */
#pragma once
// The plug-in opened with dlopen and its exports resolved by name, the way
// the daemon does it; one context per Db, freed with it.
#include <appledev/ipod_context.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace medialib::test {

// Only h has an initial value; in a Plugin that isn't static the function pointers are
// indeterminate until open has run. Their types are written by hand and dlsym checks none of them,
// so a change to an export's signature has to be repeated here.
struct Plugin {
  void* h = nullptr;
  void (*init)(ipod_media_library_context*, const char*);
  void (*finish)(ipod_media_library_context*);
  int (*add_library)(ipod_media_library_context*, const char*, const char*);
  char* (*get_revision)(ipod_media_library_context*, const char*);
  int (*set_revision)(ipod_media_library_context*, const char*, const char*);
  void (*reset)(ipod_media_library_context*, const char*);
  int (*begin)(ipod_media_library_context*);
  int (*end)(ipod_media_library_context*);
  // Db::track shows the order: id, type, title, rating-like int (3 there), duration, then id and
  // name pairs for artist, album, album artist, genre and composer, with the library last.
  int (*insert_track)(ipod_media_library_context*, uint64_t, const char*, const char*, int32_t,
                      int32_t, uint64_t, const char*, uint64_t, const char*, uint64_t,
                      const char*, uint64_t, const char*, uint64_t, const char*, const char*);
  int (*insert_playlist)(ipod_media_library_context*, uint64_t, const char*, int32_t, int32_t,
                         uint64_t, const char*);
  int (*insert_track_playlist)(ipod_media_library_context*, uint64_t, uint64_t);
  int (*delete_item)(ipod_media_library_context*, uint64_t);
  int (*delete_playlist)(ipod_media_library_context*, uint64_t);
  int (*delete_tracks_playlist)(ipod_media_library_context*, uint64_t);
  int (*delete_artist)(ipod_media_library_context*, uint64_t);
  int (*delete_album)(ipod_media_library_context*, uint64_t);
  ipod_ml_get_items_current_category_fn items;
  ipod_ml_get_tracks_info_current_filter_fn tracks;
  ipod_ml_get_collection_id_fn collection;

  // F is deduced from the member passed in, so the cast takes its type from the declaration above.
  // A name that isn't exported gives null, which open's final test catches.
  template <typename F>
  void sym(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(h, name));
  }
  // Returns false either when loading fails, leaving h null, or when an export is missing, in
  // which case h stays set. RTLD_NOW makes unresolved symbols fail here and not at a later call;
  // RTLD_LOCAL keeps the plug-in's symbols out of global lookup, hence the lookups through h.
  bool open(const char* path) {
    h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    sym(init, "ipod_media_library_init");
    sym(finish, "ipod_media_library_finish");
    sym(add_library, "ipod_media_library_insert_media_library_if_not_exists");
    sym(get_revision, "ipod_media_library_get_media_library_last_known_revision");
    sym(set_revision, "ipod_media_library_update_media_library_last_known_revision");
    sym(reset, "ipod_media_library_reset_database_for_mlid");
    sym(begin, "ipod_media_library_start_transaction");
    sym(end, "ipod_media_library_end_transaction");
    sym(insert_track, "ipod_media_library_insert_track");
    sym(insert_playlist, "ipod_media_library_insert_playlist");
    sym(insert_track_playlist, "ipod_media_library_insert_track_playlist");
    sym(delete_item, "ipod_media_library_delete_media_item");
    sym(delete_playlist, "ipod_media_library_delete_media_playlist");
    sym(delete_tracks_playlist, "ipod_media_library_delete_media_tracks_playlist");
    sym(delete_artist, "ipod_media_library_delete_artist");
    sym(delete_album, "ipod_media_library_delete_album");
    sym(items, "ipod_media_library_get_items_current_category");
    sym(tracks, "ipod_media_library_get_tracks_info_current_filter");
    sym(collection, "ipod_media_library_get_collection_id");
    return init && finish && add_library && get_revision && set_revision && reset && begin &&
           end && insert_track && insert_playlist && insert_track_playlist && delete_item &&
           delete_playlist && delete_tracks_playlist && delete_artist && delete_album && items &&
           tracks && collection;
  }
};

// Loads on the first call and tries again on later calls only while h is null. The handle is not
// closed here, so the pointers stay usable for each Db that refers to them.
inline Plugin& plugin() {
  static Plugin p;
  if (!p.h) p.open(APPLEDEVMEDIALIB);
  return p;
}

// A track as the sync hands it over; ids 0 and empty names where not given.
struct Track {
  // id and title have no default, so callers name them. The strings are borrowed pointers: text
  // built with c_str() has to live until the insert returns.
  uint64_t id;
  const char* title;
  uint64_t artist_id = 0;
  const char* artist = "";
  uint64_t album_id = 0;
  const char* album = "";
  uint64_t genre_id = 0;
  const char* genre = "";
  const char* type = "Music,";
  int32_t duration = 1000;
  uint64_t composer_id = 0;
  const char* composer = "";
  uint64_t album_artist_id = 0;
  const char* album_artist = "";
};

// Owns one context from constructor to destructor. Copying is deleted because two objects holding
// the same pointer would both finish and free it.
class Db {
 public:
  Db() : p_(plugin()) {
    // Zeroed memory gives init a context with nothing set but log_fp, which goes to stdout so that
    // a test can capture what is logged.
    ctx_ = static_cast<ipod_media_library_context*>(calloc(1, sizeof *ctx_));
    ctx_->log_fp = stdout;
    p_.init(ctx_, "/data/unused.db");
  }
  ~Db() {
    // A test may already have called finish on this context, as the concurrency test does, so this
    // can be a repeated call. It must come before free because it reads the context.
    p_.finish(ctx_);
    free(ctx_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ipod_media_library_context* ctx() const { return ctx_; }
  // Returns the export's own result, which the tests compare with 1 for a stored track.
  int track(const Track& t, const char* lib = "ML1") {
    return p_.insert_track(ctx_, t.id, t.type, t.title, 3, t.duration, t.artist_id, t.artist,
                           t.album_id, t.album, t.album_artist_id, t.album_artist, t.genre_id,
                           t.genre, t.composer_id, t.composer, lib);
  }
  std::vector<std::string> items(std::vector<const char*> filter, int start = 0, int count = 100,
                                 const char* lib = "ML1") {
    // A negative start value means the loop below does nothing if the export leaves out unwritten,
    // and it differs from the 0 of an empty list.
    int out = -7;
    // The export takes char**, hence the cast. The final 1 asks for the names themselves;
    // count_items passes 0 there.
    char** a = p_.items(ctx_, lib, const_cast<char**>(filter.data()), int(filter.size()), start,
                        count, &out, 1);
    std::vector<std::string> r;
    for (int i = 0; i < out; i++) {
      r.push_back(a[i]);
      // Each name and then the array are the caller's to free, after the copy into r.
      free(a[i]);
    }
    free(a);
    return r;
  }
  // With the last argument 0 only out matters, so the returned pointer is ignored and start and
  // count are 0. The raw value is returned, so an error stays visible as a negative number.
  int count_items(std::vector<const char*> filter, const char* lib = "ML1") {
    int out = -7;
    p_.items(ctx_, lib, const_cast<char**>(filter.data()), int(filter.size()), 0, 0, &out, 0);
    return out;
  }
  struct Row {
    uint64_t id;
    std::string name, artist, album, genre;
    int duration;
  };
  // With ids_only set to 1, use just the id of each row; text fields that come back null become
  // empty strings.
  std::vector<Row> tracks(std::vector<const char*> filter, int ids_only = 0, int start = 0,
                          int count = 100, const char* lib = "ML1") {
    int out = -7;
    ipod_media_library_track_info* t = p_.tracks(
        ctx_, lib, const_cast<char**>(filter.data()), int(filter.size()), start, count, &out, 1,
        ids_only);
    std::vector<Row> r;
    for (int i = 0; i < out; i++) {
      Row row{t[i].id, "", "", "", "", t[i].duration};
      // Pairs each C string with the Row member that receives it, so the copy and free rules are
      // written once for all four.
      for (auto [s, d] : {std::pair{t[i].name, &row.name}, {t[i].artist, &row.artist},
                          {t[i].album, &row.album}, {t[i].genre, &row.genre}}) {
        if (s) *d = s;
        // Only a non-empty string is freed: an empty one is treated as not allocated for the
        // caller. The copy above has to come first.
        if (s && s[0]) free(s);
      }
      r.push_back(row);
    }
    free(t);
    return r;
  }
  // The last two arguments ask for no records and for ids only. After finish the result is -1,
  // which the concurrency test relies on to end its loops.
  int count_tracks(std::vector<const char*> filter, const char* lib = "ML1") {
    int out = -7;
    p_.tracks(ctx_, lib, const_cast<char**>(filter.data()), int(filter.size()), 0, 0, &out, 0, 1);
    return out;
  }
  std::string collection(const char* category, int index, const char* lib = "ML1") {
    char* id = p_.collection(ctx_, category, index, lib);
    std::string r = id ? id : "<none>";
    free(id);
    return r;
  }

 private:
  Plugin& p_;
  ipod_media_library_context* ctx_;
};

}  // namespace medialib::test
