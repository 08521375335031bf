// A small scripted client for the bench run: asks through the client
// library's requests and prints what the daemon answers.
#include <appledev/jxq_ipod_client.h>
#include <hu/clock.h>
#include <hu/usage.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Builds an array of one or two strings; a null b is left out, so texts("quit") is ["quit"]. The
// caller owns the result and frees it.
serialize_value* texts(const char* a, const char* b = nullptr) {
  serialize_value* v = serialize_array();
  serialize_array_add(v, serialize_string(a));
  if (b) serialize_array_add(v, serialize_string(b));
  return v;
}

void print_event(jxq_ipod_client*, jxq_ipod_event* e, void*) {
  // The library logs each event's name as it processes it.
  unsigned type = jxq_ipod_event_type(e);
  // The data still belongs to the event, so it is only read here. Integers and strings are printed
  // with their value; an event with other data, or none, shows just its type.
  serialize_value* d = e->data;
  if (d && serialize_type(d) == SERIALIZE_TYPE_INT)
    printf("EVENT type %u: %d\n", type, serialize_get_int(d));
  else if (d && serialize_type(d) == SERIALIZE_TYPE_STRING)
    printf("EVENT type %u: \"%s\"\n", type, serialize_get_string(d));
  else
    printf("EVENT type %u\n", type);
  // Flushed per event so that a reader on a pipe sees it when it happens and not when the buffer
  // fills.
  fflush(stdout);
}

// Prints the device events that come within `ms`, then opens a session on
// the first device and browses the current category of its media library.
int watch(jxq_ipod_client* c, int ms) {
  // Set before the first iterate call, since events processed earlier would not be printed.
  jxq_ipod_set_event_cb(c, print_event, nullptr);
  // Widened to 64 bits before multiplying: 5000 ms is 5,000,000,000 ns, more than a 32-bit int can
  // hold.
  int64_t end = hu_clock_monotonic_ns() + int64_t{ms} * 1000000;
  while (hu_clock_monotonic_ns() < end) jxq_ipod_events_iterate(c);
  // A failed open does not stop the browsing below; the result is printed and decides the return
  // value at the end.
  int r = jxq_ipod_open_session_sync(c, 0);
  printf("OPEN_SESSION device 0: %d\n", r);
  int count = jxq_ipod_count_items_current_category_sync(c);
  printf("BROWSE: %d item(s)\n", count);
  // The list is asked for only when there is something to fetch. The loops below stop at count or
  // at the first null entry, whichever comes first, then free each string and finally the array
  // itself.
  char** items = count > 0 ? jxq_ipod_get_items_current_category_sync(c, 0, count) : nullptr;
  for (int i = 0; items && i < count && items[i]; i++) printf("BROWSE item %d: %s\n", i, items[i]);
  for (int i = 0; items && i < count && items[i]; i++) free(items[i]);
  free(items);
  // The synced library by artist and by album.
  for (const char* name : {"ARTIST", "ALBUM"}) {
    // Each category starts from a reset selection, so the ALBUM count is not taken on top of the
    // ARTIST selection made in the round before.
    jxq_ipod_media_lib_reset_selection(c, 0);
    jxq_ipod_media_lib_select_category(c, jxq_ipod_string_to_category(name));
    int n = jxq_ipod_media_lib_get_items_count(c);
    printf("BROWSE %s: %d item(s)\n", name, n);
    char** list = n > 0 ? jxq_ipod_media_lib_get_items(c, 0, n) : nullptr;
    for (int i = 0; list && i < n && list[i]; i++) printf("BROWSE %s %d: %s\n", name, i, list[i]);
    for (int i = 0; list && i < n && list[i]; i++) free(list[i]);
    free(list);
  }
  // Success means that the session opened; empty categories do not count as a failure.
  return r == 1 ? 0 : 1;
}

// One line for an answer: integers, texts, byte counts, hashes and arrays.
void print_tree(const serialize_value* v) {
  switch (serialize_type(v)) {
    case SERIALIZE_TYPE_INT: printf("%d", serialize_get_int(v)); break;
    case SERIALIZE_TYPE_STRING: printf("\"%s\"", serialize_get_string(v)); break;
    case SERIALIZE_TYPE_BYTES: {
      // The size is printed in full but at most eight bytes of content: a 20-byte value shows as
      // "<20 bytes", eight hex pairs and ">". This keeps artwork from flooding the output.
      uint32_t n = 0;
      const uint8_t* b = static_cast<const uint8_t*>(serialize_get_bytes(v, &n));
      printf("<%u bytes", n);
      for (uint32_t i = 0; i < n && i < 8; i++) printf(" %02x", b[i]);
      printf(">");
      break;
    }
    case SERIALIZE_TYPE_ARRAY: {
      printf("[");
      // Elements are printed by recursion, so nested arrays and hashes come out on the same line.
      for (uint32_t i = 0; i < serialize_array_count(v); i++) {
        if (i) printf(", ");
        print_tree(serialize_array_get(v, i));
      }
      printf("]");
      break;
    }
    case SERIALIZE_TYPE_HASH: {
      printf("{");
      // Hash entries are looked up by these names and printed in this order. A key that is not
      // listed does not appear in the output at all, so a new answer field has to be added here to
      // be seen.
      const char* keys[] = {"errorno", "error", "result", "current_play_status", "length",
                            "position", "title", "artist", "album", "track_index", "state",
                            "artwork", "artworkName", "width", "height", "data_length",
                            "sample_rate", "count_items_category", "image"};
      // The separator depends on what has been printed, not on the loop index, because absent keys
      // are skipped.
      bool first = true;
      for (const char* k : keys) {
        serialize_value* e = serialize_hash_get(v, k);
        if (!e) continue;
        printf("%s%s: ", first ? "" : ", ", k);
        print_tree(e);
        first = false;
      }
      printf("}");
      break;
    }
    default: printf("(none)");
  }
}

// A request and its answer, printed as NAME -> answer.
void ask(jxq_ipod_client* c, const char* name, int code, serialize_value* payload) {
  _IPodClientPacket* p = jxq_ipod_packet_new();
  p->opcode = static_cast<uint16_t>(code);
  p->data = payload;
  jxq_ipod_send_packet(c, p);
  // Saved between the send and the free: the id is needed to find the matching reply once the
  // packet is gone.
  uint16_t tid = p->transfer_id;
  // The payload handed to ask is released here, so callers pass a freshly built value and must not
  // use it afterwards.
  serialize_free(payload);
  free(p);
  _IPodClientPacket* r = jxq_ipod_wait_for_tid(c, tid);
  // The reply carries serialized bytes, which become a separate tree. Tree and packet are
  // therefore freed one by one at the end.
  serialize_value* t = r && r->length && r->data ? unserialize(r->data, r->length) : nullptr;
  printf("%s -> ", name);
  // Tells two cases apart: without a reply packet it says "no answer", while a reply with an empty
  // body still goes to print_tree.
  if (r) print_tree(t); else printf("no answer");
  printf("\n");
  fflush(stdout);
  serialize_free(t);
  jxq_ipod_packet_free(r);
}

// The current track through the library's decoders, then the device's music
// browsed the way a head unit's screen does, whatever the device speaks:
// artists, the first artist's tracks with their information.
void track_and_browse(jxq_ipod_client* c) {
  // This request comes first because the title, artist, album and number getters below read the
  // track from the client handle.
  int r = jxq_ipod_current_track_info_sync(c);
  const char* title = jxq_ipod_current_track_title(c);
  const char* artist = jxq_ipod_current_track_artist(c);
  const char* album = jxq_ipod_current_track_album(c);
  printf("TRACK INFO: %d title \"%s\" artist \"%s\" album \"%s\" length %d index %d of %d\n", r,
         title ? title : "", artist ? artist : "", album ? album : "",
         jxq_ipod_current_track_length(c), jxq_ipod_current_track_index(c),
         jxq_ipod_current_number_of_tracks(c));
  jxq_ipod_media_lib_reset_selection(c, 1);
  jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_ARTIST);
  int artists = jxq_ipod_media_lib_get_items_count(c);
  printf("BROWSE ARTIST: %d item(s)\n", artists);
  char** names = artists > 0 ? jxq_ipod_media_lib_get_items(c, 0, artists) : nullptr;
  for (int i = 0; names && i < artists && names[i]; i++) printf("BROWSE ARTIST %d: %s\n", i, names[i]);
  for (int i = 0; names && i < artists && names[i]; i++) free(names[i]);
  free(names);
  // The order matters: artist 0 is selected first, then the category changes to tracks, so that
  // the count below covers that artist's tracks. The chain stops at the first step that fails, and
  // with no artists nothing is selected.
  if (artists <= 0 || jxq_ipod_media_lib_select_item(c, 0) != 1 ||
      jxq_ipod_media_lib_select_category(c, JXQIPOD_CATEGORY_TRACK) != 1) {
    const char* e = jxq_ipod_get_error_message(c);
    printf("BROWSE tracks of artist 0: none%s%s\n", e ? ", " : "", e ? e : "");
    return;
  }
  int tracks = jxq_ipod_media_lib_get_items_count(c);
  printf("BROWSE tracks of artist 0: %d\n", tracks);
  // The list is an opaque pointer here; names, durations and uids are read from it by index
  // through the library.
  void* list = tracks > 0 ? jxq_ipod_media_lib_get_tracks_info(c, 0, 0, tracks) : nullptr;
  for (int i = 0; list && i < tracks; i++) {
    // Defaults for each track, so that a getter that fills nothing in leaves printable values and
    // a pointer that can be freed.
    char* name = nullptr;
    int64_t duration = 0;
    uint64_t uid = 0;
    jxq_ipod_media_lib_get_track_name(c, list, i, &name);
    jxq_ipod_media_lib_get_track_duration(c, list, i, &duration);
    jxq_ipod_media_lib_get_track_uid(c, list, i, &uid);
    printf("BROWSE track %d: \"%s\" %lld ms uid %llu\n", i, name ? name : "",
           static_cast<long long>(duration), static_cast<unsigned long long>(uid));
    free(name);
  }
  // iAP2 answers a new identifier array; iAP1's list belongs to the handle.
  if (list && jxq_ipod_device_protocol(c, jxq_ipod_current_session(c)) == 2) free(list);
}

// The device's extended state as the device list and events told it.
bool extended(jxq_ipod_client* c, int index) { return jxq_ipod_device_is_extended(c, index) == 1; }

// Plays, pauses and reads the track of device `index`, as a head unit's
// media screen would, printing every answer and the events meanwhile. An
// iAP1 device gets the requests its engine answers without a device reply.
int ops(jxq_ipod_client* c, int index) {
  // Installed before the session is opened, so events that come during the opening are printed
  // too.
  jxq_ipod_set_event_cb(c, print_event, nullptr);
  int protocol = jxq_ipod_device_protocol(c, index);
  int r = jxq_ipod_open_session_sync(c, index);
  printf("OPEN_SESSION device %d (protocol %d): %d\n", index, protocol, r);
  // The requests below are about the device of the session, so without one there is nothing to
  // ask.
  if (r != 1) return 1;
  // The two protocols get different request lists. The number passed to ask is the opcode sent to
  // the daemon, and the text before it is only the label in the output.
  if (protocol == 2) {
    int played = jxq_ipod_play_sync(c);
    const char* e = jxq_ipod_get_error_message(c);
    printf("PLAY (_sync): %d%s%s\n", played, e ? ", " : "", e ? e : "");
    ask(c, "PAUSE", 12, nullptr);
    ask(c, "GET_PLAY_STATE", 46, nullptr);
    ask(c, "CURRENT_TRACK_INFO", 39, nullptr);
    ask(c, "CURRENT_TRACK_ARTWORK", 43, nullptr);
    ask(c, "MEDIA_LIB_UID", 21, nullptr);
    ask(c, "START_LIB_UPDATE ML1", 22, serialize_string("ML1"));
    // The payload is [1, "ARTIST"]; ask frees the array after sending it.
    serialize_value* q = serialize_array();
    serialize_array_add(q, serialize_int(1));
    serialize_array_add(q, serialize_string("ARTIST"));
    ask(c, "COUNT_ITEMS_CURRENT_CATEGORY ARTIST", 110, q);
    track_and_browse(c);
    ask(c, "SET_BT_COMPONENT_STATE 1", 103, serialize_int(1));
  } else {
    // The engine takes an identified device to extended mode first.
    int64_t end = hu_clock_monotonic_ns() + 3000000000LL;
    while (!extended(c, index) && hu_clock_monotonic_ns() < end) jxq_ipod_events_iterate(c);
    printf("extended mode: %s\n", extended(c, index) ? "yes" : "no");
    ask(c, "PLAY", 8, nullptr);
    ask(c, "PAUSE", 12, nullptr);
    ask(c, "SET_SHUFFLE 1", 51, serialize_int(1));
    ask(c, "GET_SHUFFLE", 52, nullptr);
    ask(c, "SET_SHUFFLE -1", 51, serialize_int(-1));
    ask(c, "CURRENT_TRACK_INFO", 39, nullptr);
    ask(c, "SET_CATEGORY ARTIST", 55, serialize_int(2));
    // The payload is [0, 2], the two numbers in the label; as above, ask releases it.
    serialize_value* q = serialize_array();
    serialize_array_add(q, serialize_int(0));
    serialize_array_add(q, serialize_int(2));
    ask(c, "GET_DB_RECORDS 0 2", 58, q);
    ask(c, "CURRENT_TRACK_ARTWORK 0", 43, serialize_int(0));
    ask(c, "LINGO_OPTIONS 4", 7, serialize_int(4));
    track_and_browse(c);
  }
  ask(c, "CLOSE_SESSION", 6, nullptr);
  jxq_ipod_pending_event(c);
  // Returns 0 whatever the individual requests answered; their results are only in the printed
  // lines.
  return 0;
}

// Asks for a setting `times` times, `ms` apart, on one connection (a
// client that stays connected while the daemon meets a shortage); 0 when
// the last one was answered.
int get_every(jxq_ipod_client* c, int ms, int times, const char* key) {
  // Starts as not answered, so a count of zero or less returns 1 without asking anything.
  int r = 0;
  for (int i = 0; i < times; i++) {
    // No wait before the first request: three requests have two pauses. Each pause is counted from
    // the end of the previous round, so the time between requests is ms plus the round trip.
    if (i > 0) hu_sleep_until(hu_clock_monotonic_ns() + int64_t{ms} * 1000000);
    char value[JXQIPOD_CONFIG_VALUE_SIZE];
    r = jxq_ipod_get_config_sync(c, key, value);
    if (r == 1)
      printf("GET_CONFIG %s = \"%s\"\n", key, value);
    else
      printf("GET_CONFIG %s: errorcode %d\n", key, r);
    fflush(stdout);
  }
  // Only the last request decides: earlier errors are forgiven if the daemon answers again by the
  // end.
  return r == 1 ? 0 : 1;
}

}  // namespace

// sim-appledevd-client hello|devices|get KEY|set KEY VALUE|iap-state|watch MS|ops INDEX|attach MS|
//                      get-every MS N KEY|quit
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-appledevd-client hello|devices|get KEY|set KEY VALUE|iap-state|watch MS|ops INDEX|attach MS|\n"
      "                            get-every MS N KEY|quit\n"
      "Asks appledevd through the client library and prints its answer (get-every: N\n"
      "times, MS ms apart, on one connection; status 0 when the last was answered).\n";
  hu_usage_check(argc, argv, kUsage, "+");
  // The command and how many words follow it, checked before connecting.
  static const struct {
    const char* name;
    // The exact number of words after the command, neither a minimum nor a maximum.
    int words;
  } kCommands[] = {{"hello", 0}, {"devices", 0}, {"get", 1},    {"set", 2},  {"iap-state", 0},
                   {"watch", 1}, {"ops", 1},     {"attach", 1}, {"get-every", 3}, {"quit", 0}};
  if (argc < 2) return hu_usage_fail(kUsage);
  // -1 marks an unknown command, because 0 is a valid count for commands such as hello.
  int words = -1;
  for (const auto& k : kCommands)
    if (strcmp(argv[1], k.name) == 0) words = k.words;
  if (words < 0) {
    fprintf(stderr, "sim-appledevd-client: unknown command '%s'\n", argv[1]);
    return hu_usage_fail(kUsage);
  }
  // The program name and the command make two, so "set KEY VALUE" needs argc to be 4.
  if (argc < 2 + words) return hu_usage_fail(kUsage);
  // Names the first word too many: for "get A B" that is argv[3], B.
  if (argc > 2 + words) return hu_usage_unexpected(argv[0], argv[2 + words], kUsage);
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  if (!c) {
    printf("cannot connect to appledevd\n");
    return 1;
  }
  // Changed only by ops, get-every, watch and the final else. A get or set that fails says so in
  // its line and still exits with 0.
  int status = 0;
  const char* cmd = argv[1];
  if (strcmp(cmd, "hello") == 0) {
    int l0, l1, l2;
    getReleaseVersion(&l0, &l1, &l2);
    printf("HELLO: %d device(s); library version %d.%d.%d\n", jxq_ipod_device_count(c), l0, l1, l2);
  } else if (strcmp(cmd, "devices") == 0) {
    int n = jxq_ipod_device_count(c);
    printf("DEVICES: %d\n", n);
    for (int i = 0; i < n; i++)
      printf("  %d: serial %s transport %d rfcommId %d protocolinuse %d\n", i,
             jxq_ipod_device_serial(c, i), jxq_ipod_device_transport_mode(c, i),
             jxq_ipod_device_rfcomm_id(c, i), jxq_ipod_device_protocol(c, i));
  } else if (strcmp(cmd, "get") == 0 && argc > 2) {
    // Buffer of the size the library defines for a value; it is printed only when the call
    // returned 1.
    char value[JXQIPOD_CONFIG_VALUE_SIZE];
    int r = jxq_ipod_get_config_sync(c, argv[2], value);
    if (r == 1)
      printf("GET_CONFIG %s = \"%s\"\n", argv[2], value);
    else
      printf("GET_CONFIG %s: errorcode %d\n", argv[2], r);
  } else if (strcmp(cmd, "set") == 0 && argc > 3) {
    int r = jxq_ipod_set_config_sync(c, argv[2], argv[3]);
    // Three outcomes: 1 is updated, 0 is an answer that nothing was updated, and anything else is
    // reported as no reply.
    printf("SET_CONFIG %s = \"%s\": %s (%d)\n", argv[2], argv[3],
           r == 1 ? "updated" : r == 0 ? "not updated" : "no reply", r);
  } else if (strcmp(cmd, "iap-state") == 0) {
    serialize_value* t = jxq_ipod_health_examine(c, "iap-state", nullptr);
    printf("HEALTH_EXAMINE iap-state: %u device(s)\n", serialize_array_count(t));
    // The answer tree belongs to this caller and is freed once its entries have been counted.
    serialize_free(t);
  } else if (strcmp(cmd, "ops") == 0 && argc > 2) {
    status = ops(c, atoi(argv[2]));
  } else if (strcmp(cmd, "get-every") == 0 && argc > 4) {
    status = get_every(c, atoi(argv[2]), atoi(argv[3]), argv[4]);
  } else if (strcmp(cmd, "watch") == 0 && argc > 2) {
    status = watch(c, atoi(argv[2]));
  } else if (strcmp(cmd, "attach") == 0 && argc > 2) {
    // The CarPlay attach: the role switch's result comes as an event.
    jxq_ipod_set_event_cb(c, print_event, nullptr);
    printf("NOTIFY_ATTACHED: %d\n", jxq_ipod_notify_attached(c));
    // Shows the direct result before the wait, ahead of the events that print_event writes.
    fflush(stdout);
    int64_t end = hu_clock_monotonic_ns() + int64_t{atoi(argv[2])} * 1000000;
    while (hu_clock_monotonic_ns() < end) jxq_ipod_events_iterate(c);
  } else if (strcmp(cmd, "quit") == 0) {
    // Built by hand instead of through ask, which would wait for a reply; here the request is sent
    // and the client goes on to close.
    _IPodClientPacket* p = jxq_ipod_packet_new();
    p->opcode = 62;
    p->data = texts("quit");
    jxq_ipod_send_packet(c, p);
    // The packet refers to the payload without freeing it, so the payload goes first, while
    // p->data can still be read.
    serialize_free(static_cast<serialize_value*>(p->data));
    free(p);
    printf("HEALTH_EXAMINE quit sent\n");
  } else {
    // Reached when a command is listed in kCommands but has no branch here, so a new command needs
    // both.
    status = 2;
  }
  fflush(stdout);
  jxq_ipod_close(c);
  printf("\n");
  return status;
}
