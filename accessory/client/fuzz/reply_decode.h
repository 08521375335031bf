#pragma once
// One daemon reply through the reply callback's decoders and the cache
// accessors, on a handle without a connection. Input: byte 0 picks the
// request kind the reply answers, byte 1 an index for the accessors, the
// rest is the payload.
#include <cstdlib>
#include <cstring>

#include "client_internal.h"

namespace appledev::fuzz {

inline void decode_reply_input(const uint8_t* data, size_t size) {
  if (size < 2) return;
  auto* c = new jxq_ipod_client();
  uint16_t* slots[] = {
      &c->current_track_info_tid, &c->indexed_track_info_tid, &c->play_state_tid,
      &c->chapter_index_tid,      &c->artwork_by_uid_tid,     &c->artwork_tid,
      &c->pos_artwork_tid,        &c->sample_rate_tid,        &c->db_records_tid,
      &c->db_itunes_info_tid,     &c->db_track_info_tid,      &c->pb_track_info_tid,
      &c->prepare_uid_list_tid,   &c->play_uid_list_tid,      &c->eap_datagram_tid,
      &c->lingo_version_tid,      &c->localization_tid,       &c->voiceover_item_tid,
      &c->current_track_index_tid, &c->set_category_tid,      &c->select_db_tid,
      &c->get_preference_tid,     &c->open_session_tid,
  };
  const size_t n = sizeof slots / sizeof slots[0];
  for (size_t i = 0; i < n; i++) *slots[i] = static_cast<uint16_t>(i + 1);
  c->preference_key = 8;

  auto* p = jxq_ipod_packet_new();
  p->transfer_id = static_cast<uint16_t>(1 + data[0] % (n + 1));  // n + 1: no slot
  p->opcode = JXQIPOD_FN_RETURN;
  p->length = static_cast<uint32_t>(size - 2);
  if (p->length) {
    p->data = malloc(p->length);
    memcpy(p->data, data + 2, p->length);
  }
  bool with_error = false;
  jxq_decode_reply(c, p, &with_error);
  // The same payload as a path-request reply of the selection model.
  int index = static_cast<int8_t>(data[1]);
  if (p->length) {
    if (char** ids = jxq_store_identifiers(c, unserialize(p->data, p->length))) {
      size_t k = 0;
      while (ids[k]) k++;
      free(ids);
    }
    jxq_store_window(c, unserialize(p->data, p->length), index);
  }
  jxq_ipod_packet_free(p);

  // Read back what the reply left, at an index taken from the input.
  (void)jxq_ipod_record(c, index);
  for (serialize_value* list : {c->db_track_info, c->pb_track_info}) {
    const char* t;
    int v;
    const uint8_t* uid;
    jxq_ipod_get_result_db_track_info_name(list, index, &t);
    jxq_ipod_get_result_db_track_info_duration(list, index, &v);
    jxq_ipod_get_result_db_track_info_uid(list, index, &uid);
  }
  if (c->artwork) {
    // Every byte the getters announce must be readable.
    volatile uint8_t sum = 0;
    const auto* a = static_cast<const uint8_t*>(c->artwork);
    uint32_t len = jxq_ipod_current_track_artwork_length(c);
    for (uint32_t i = 0; i < len; i += 97) sum = sum + a[i];
    if (len) sum = sum + a[len - 1];
  }

  jxq_free_request_caches(c);
  serialize_free(c->devices);
  free(c->error);
  free(c->title);
  free(c->chapter);
  free(c->artist);
  free(c->album);
  free(c->artwork_name);
  delete c;
}

}  // namespace appledev::fuzz
