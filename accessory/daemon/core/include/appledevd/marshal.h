/*
 * Offers one C function per iAP1 operation, so that code serving a client request need not know
 * message types or data layouts. The number after each declaration is the type of the message
 * posted, and the arguments become its data. A message sent through iap1_handler_post reaches the
 * installed handler on the calling thread, and the handler's own result is discarded there. A
 * return of 0 therefore tells that the message was handed over, not that the device obeyed. These
 * types are separate from the function codes in appledevd.h: 109 is session_playcollection here
 * but IPOD_FN_GET_ITEMS_CURRENT_CATEGORY there.
 */
#pragma once
// Client operations of iAP1 devices as handler messages: each builds its
// data and posts one message (two for mute and volume) for the session's
// device. 0 when posted; -1 when the arguments cannot make a whole message
// (nothing posted: the caller answers "invalid argument").
#include <appledevd/appledevd.h>
#include <stdint.h>

extern "C" {

// No data.
int session_play(ipod_daemon_context*, ipod_session*);                          // 7
int session_pause(ipod_daemon_context*, ipod_session*);                         // 8
int session_stop(ipod_daemon_context*, ipod_session*);                          // 9
int session_playpause(ipod_daemon_context*, ipod_session*);                     // 10
// Fast forward and rewind start with their own types, 11 and 12, but share the single stop message
// 13, which therefore carries no direction.
int session_start_ffw(ipod_daemon_context*, ipod_session*);                     // 11
int session_start_rew(ipod_daemon_context*, ipod_session*);                     // 12
int session_stop_ffwrew(ipod_daemon_context*, ipod_session*);                   // 13
int session_prev_track(ipod_daemon_context*, ipod_session*);                    // 15
int session_next_track(ipod_daemon_context*, ipod_session*);                    // 16
// Type 18 is also posted by session_volume_inc and session_volume_dec, so a handler cannot tell
// from an 18 alone which of the three operations sent it. A change to how 18 is handled affects
// all of them.
int session_mute(ipod_daemon_context*, ipod_session*);                          // 17, 18
// Like the other queries here it has no output parameter: the return value covers the posting only
// and is never the sample rate itself.
int session_current_track_sample_rate(ipod_daemon_context*, ipod_session*);     // 23
int session_current_track_is_audiobook(ipod_daemon_context*, ipod_session*);    // 24
int session_current_track_contains_video(ipod_daemon_context*, ipod_session*);  // 25
int session_get_shuffle(ipod_daemon_context*, ipod_session*);                   // 26
// Types of a get and its set follow no fixed offset: repeat is read with 35 and set with 33, while
// shuffle is read with 26 and set with 30. Look each one up instead of computing it.
int session_get_repeat(ipod_daemon_context*, ipod_session*);                    // 35
int session_get_mode(ipod_daemon_context*, ipod_session*);                      // 49
int session_current_track_info(ipod_daemon_context*, ipod_session*);            // 51
int session_get_play_state(ipod_daemon_context*, ipod_session*);                // 54
int session_get_current_track_index(ipod_daemon_context*, ipod_session*);       // 55
int session_write_tag(ipod_daemon_context*, ipod_session*);                     // 63
int session_enter_videooutmode(ipod_daemon_context*, ipod_session*);            // 64
int session_exit_videooutmode(ipod_daemon_context*, ipod_session*);             // 65
int session_get_color_display_image_limits(ipod_daemon_context*, ipod_session*);  // 70
int session_request_wifi_connection_info(ipod_daemon_context*, ipod_session*);  // 89
// The direction lies in the first type, 104 here and 105 for session_volume_dec; the second
// message has type 18 in both cases.
int session_volume_inc(ipod_daemon_context*, ipod_session*);                    // 104, 18
int session_volume_dec(ipod_daemon_context*, ipod_session*);                    // 105, 18
int session_get_current_draw(ipod_daemon_context*, ipod_session*);              // 106
int session_get_if_charge(ipod_daemon_context*, ipod_session*);                 // 107
int session_media_lib_uid(ipod_daemon_context*, ipod_session*);                 // 113
int session_start_dev_audio_route(ipod_daemon_context*, ipod_session*);         // 118
int session_stop_dev_audio_route(ipod_daemon_context*, ipod_session*);          // 119
int session_get_current_eqprofile_index(ipod_daemon_context*, ipod_session*);   // 123
int session_get_num_eqprofiles(ipod_daemon_context*, ipod_session*);            // 125
int session_get_power_battery_state(ipod_daemon_context*, ipod_session*);       // 127
int session_get_sound_check_state(ipod_daemon_context*, ipod_session*);         // 128
// The three tracking calls take no argument, so the type alone (131, 132 or 133) says which change
// is wanted. The core's function codes use the same numbers for unrelated configuration and attach
// requests.
int session_tracking_inc(ipod_daemon_context*, ipod_session*);                  // 131
int session_tracking_dec(ipod_daemon_context*, ipod_session*);                  // 132
int session_tracking_normal(ipod_daemon_context*, ipod_session*);               // 133
int session_get_current_playing_track_chapter_index(ipod_daemon_context*, ipod_session*);  // 135
int session_get_current_playing_track_chapter_count(ipod_daemon_context*, ipod_session*);  // 136

// Parameter texts.
int session_current_track_artwork(ipod_daemon_context*, ipod_session*, int track_index);  // 20
// Takes a position besides the track index, unlike types 20 and 22, which name the track only.
int session_current_track_pos_artwork(ipod_daemon_context*, ipod_session*, int track_index,
                                      int position);                                   // 21
int session_current_track_artwork_times(ipod_daemon_context*, ipod_session*, int track_index);  // 22
int session_set_shuffle(ipod_daemon_context*, ipod_session*, int option);          // 30
int session_set_repeat(ipod_daemon_context*, ipod_session*, int option);           // 33
int session_set_category(ipod_daemon_context*, ipod_session*, int type);           // 56
int session_set_hierarchy(ipod_daemon_context*, ipod_session*, int type);          // 57
// Both arguments are plain int, so swapping index and view compiles without a warning; the order
// in this declaration is the only guard.
int session_select_db(ipod_daemon_context*, ipod_session*, int index, int view);   // 58
// The range is given as a start and a number of records, not as a first and last index: offset 20
// with count 10 asks for ten records, not for those from 20 down to 10.
int session_get_db_records(ipod_daemon_context*, ipod_session*, int offset, int count);  // 59
int session_set_position(ipod_daemon_context*, ipod_session*, int position);       // 60
int session_get_preference(ipod_daemon_context*, ipod_session*, int key);          // 61
int session_set_preference(ipod_daemon_context*, ipod_session*, int key, int value);  // 62
// Even the reading call needs an option, so its signature equals that of
// session_set_videooutoptions; only the type, 66 against 67, separates reading from setting.
int session_get_videooutoptions(ipod_daemon_context*, ipod_session*, int option);  // 66
int session_set_videooutoptions(ipod_daemon_context*, ipod_session*, int option);  // 67
int session_navigate_videoout(ipod_daemon_context*, ipod_session*, int button);    // 68
int session_set_statechange(ipod_daemon_context*, ipod_session*, int state);       // 69
// No size goes with the text, so it has to be a terminated string, unlike the byte blocks below
// that come with their length.
int session_launchapplication(ipod_daemon_context*, ipod_session*, const char* application);  // 71
// The five button calls, types 72 to 76, have identical signatures. The button group is carried by
// the type, so the same button value sent through another of them is a different command.
int session_simple_contextbutton(ipod_daemon_context*, ipod_session*, int button);  // 72
int session_simple_videobutton(ipod_daemon_context*, ipod_session*, int button);    // 73
int session_simple_audiobutton(ipod_daemon_context*, ipod_session*, int button);    // 74
int session_simple_radiobutton(ipod_daemon_context*, ipod_session*, int button);    // 75
int session_simple_camerabutton(ipod_daemon_context*, ipod_session*, int button);   // 76
int session_indexed_track_info(ipod_daemon_context*, ipod_session*, int track_index);  // 77
int session_get_db_itunes_info(ipod_daemon_context*, ipod_session*, int type);     // 78
// Same argument list as session_get_pb_track_info; the two differ by type, 79 against 80, so
// calling the wrong one still compiles and asks a different question.
int session_get_db_track_info(ipod_daemon_context*, ipod_session*, int a, int b, int c);  // 79
int session_get_pb_track_info(ipod_daemon_context*, ipod_session*, int a, int b, int c);  // 80
// [cur, max, data_len, bytes]
int session_prepare_uid_list(ipod_daemon_context*, ipod_session*, const serialize_value* request);  // 81
// Takes raw bytes with their size, while session_prepare_uid_list takes the client's serialized
// request and has to find its fields there. The size must be the block's real length, as nothing
// in the pointer tells it.
int session_play_uid_list(ipod_daemon_context*, ipod_session*, const void* bytes, uint32_t size);  // 82
int session_request_lingo_version(ipod_daemon_context*, ipod_session*, int lingo);  // 83
int session_set_video_delay(ipod_daemon_context*, ipod_session*, int delay);        // 84
int session_set_available_current(ipod_daemon_context*, ipod_session*, int value);  // 85
int session_set_internal_battery_charging_state(ipod_daemon_context*, ipod_session*, int value);  // 86
// Eight int arguments in a row give the compiler nothing to check, so callers must keep exactly
// this order.
int session_rotation_input(ipod_daemon_context*, ipod_session*, int duration, int source,
                           int controllertype, int direction, int action, int type, int moved,
                           int total);                                              // 87
int session_localization_info(ipod_daemon_context*, ipod_session*, int type);       // 88
// The fifth value can be given as a number or as text, through data4 and data4_str; the first four
// exist as numbers only.
int session_voiceover_event(ipod_daemon_context*, ipod_session*, int type, int data0, int data1,
                            int data2, int data3, int data4, const char* data4_str);  // 90
int session_get_voiceover_parameter(ipod_daemon_context*, ipod_session*, int type);  // 91
int session_set_voiceover_parameter(ipod_daemon_context*, ipod_session*, int type, int value);  // 92
int session_get_current_voiceover_itemproperty(ipod_daemon_context*, ipod_session*, int type);  // 93
int session_set_voiceover_context(ipod_daemon_context*, ipod_session*, int type);   // 94
// Descriptor calls use types 95 to 97. Registering and reporting both take an index first, whereas
// session_unregister_descriptor takes a single int named type.
int session_register_descriptor(ipod_daemon_context*, ipod_session*, int index, int vid, int pid,
                                int country_code, int usb_hid_report);              // 95
int session_ipod_hid_report(ipod_daemon_context*, ipod_session*, int index, int report_type,
                            int usb_hid_report);                                    // 96
int session_unregister_descriptor(ipod_daemon_context*, ipod_session*, int type);   // 97
int session_create_genius_playlist(ipod_daemon_context*, ipod_session*, int type, int index);  // 98
// Needs only the index, while creating a playlist and asking whether one is available also take a
// type before it.
int session_refresh_genius_playlist(ipod_daemon_context*, ipod_session*, int index);  // 99
int session_is_genius_availablefortrack(ipod_daemon_context*, ipod_session*, int type, int index);  // 100
int session_get_playlist_info(ipod_daemon_context*, ipod_session*, int type, int index);  // 101
// The request is one sized block. A full one is about 105 KB, well within the 1 MiB that
// IPOD_MAX_REQUEST_PAYLOAD lets a client announce.
int session_playitems(ipod_daemon_context*, ipod_session*, const void* request, uint32_t size);  // 108
int session_playcollection(ipod_daemon_context*, ipod_session*, const void* request, uint32_t size);  // 109
int session_play_current_selection(ipod_daemon_context*, ipod_session*, const char* mlid);  // 110
int session_start_lib_update(ipod_daemon_context*, ipod_session*, const char* mlid);  // 111
int session_stop_lib_update(ipod_daemon_context*, ipod_session*, const char* mlid);   // 112
// Besides the library id that start and stop take, resuming needs the last revision. Its type is
// 115, not the number after stop's 112, since 113 belongs to session_media_lib_uid.
int session_resume_lib_update(ipod_daemon_context*, ipod_session*, const char* mlid,
                              const char* last_revision);                           // 115
int session_power_source_update(ipod_daemon_context*, ipod_session*, int current, int ifcharge);  // 116
int session_set_update_items(ipod_daemon_context*, ipod_session*, const void* request, uint32_t size);  // 120
// The isrestore flag comes after the value, here as in session_set_sound_check_state; both are
// int, so a swapped pair goes unnoticed.
int session_set_current_eqprofile_index(ipod_daemon_context*, ipod_session*, int index, int isrestore);  // 124
int session_get_indexed_eqprofile_name(ipod_daemon_context*, ipod_session*, int index);  // 126
int session_set_sound_check_state(ipod_daemon_context*, ipod_session*, int state, int isrestore);  // 129
// Type 130 selects a track here; the core's function code 130 is IPOD_FN_GET_COLLECTION_ID, so the
// two numbers must not be mixed up.
int session_set_track(ipod_daemon_context*, ipod_session*, int index);              // 130
// [session_id, data_len, bytes]
int session_send_eap_datagram(ipod_daemon_context*, ipod_session*, const serialize_value* request);  // 134
int session_set_current_playing_track_chapter(ipod_daemon_context*, ipod_session*, int index);  // 137
int session_get_current_playing_track_chapter_play_status(ipod_daemon_context*, ipod_session*, int index);  // 138
// The uid is the one 64-bit argument in these calls and must stay so on its way here: 4294967301
// squeezed through a 32-bit unsigned value would arrive as 5 and name another track.
int session_get_track_artwork_by_uid(ipod_daemon_context*, ipod_session*, uint64_t track_uid);  // 139
// The location comes as text without a length, so it must be terminated.
int session_send_location_info(ipod_daemon_context*, ipod_session*, const char* location);  // 140

}
