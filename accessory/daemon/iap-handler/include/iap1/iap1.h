#pragma once
// The iAP1 lingo engine of appledevd: frame codec, handler contexts and
// device records, identification and the device's own messages.
#include <appledevd/appledevd.h>
#include <pthread.h>
#include <stdint.h>


// Result codes of the whole engine.
enum iap1_result {
  IAP1_OK = 0,
  IAP1_FAIL = -1,
  IAP1_UNEXPECTED = -5,
  IAP1_NOT_EVENT = -10,
  IAP1_WAITING = -11,
  IAP1_PENDING = -12,
};
// The code's name for logs ("unknown" for a value of no code).
extern "C" const char* iap1_result_name(int result);

#define IAP1_FRAME_PAYLOAD_MAX 65540u  // also the byte parser's largest raw frame
#define IAP1_BUFFER_SIZE 65536u        // a context's frame buffer
#define IAP1_REQUEST_MAX 65535u        // request text without its NUL
#define IAP1_CONTEXTS 10
#define IAP1_DEVICE_RECORDS 8
#define IAP1_ERROR_MAX 256

// Byte-parser states.
#define IAP1_PARSE_START 0
#define IAP1_PARSE_COMPLETE 6
#define IAP1_PARSE_ERROR 8

// Lingoes.
#define IAP1_LINGO_GENERAL 0x00
#define IAP1_LINGO_BUTTON 0x02
#define IAP1_LINGO_DISPLAY 0x03
#define IAP1_LINGO_EXTENDED 0x04
#define IAP1_LINGO_AUDIO 0x0A
#define IAP1_LINGO_STORAGE 0x0C
#define IAP1_LINGO_IPODOUT 0x0D
#define IAP1_LINGO_LOCATION 0x0E

typedef struct iap1_frame {
  uint8_t sync;
  uint8_t start;
  uint16_t length;  // L
  uint8_t lingo;
  uint16_t command;
  uint8_t command_width;
  uint8_t payload[IAP1_FRAME_PAYLOAD_MAX];
  const uint8_t* payload_location;
  // Payload bytes; for the byte parser the expected raw frame size, which
  // may exceed 16 bits (a long frame with its leading byte).
  uint32_t payload_length;
  int parser_state;
  uint32_t collected;
  uint8_t checksum;
  // Byte parser: bytes of a multi-byte field (long length, two-byte
  // command) still to come, and the value gathered so far.
  uint8_t field_left;
  uint32_t field_value;
} iap1_frame;

struct iap1_context;
typedef int (*iap1_executor)(struct iap1_context*);

typedef struct iap1_device_record {
  int free;
  uint32_t device_id;
  int uses_tid;
  uint16_t tid_counter;
  uint16_t device_tid;
  // Capabilities learnt while identifying.
  int transport;
  int digital_audio;
  int line_out;  // line-out and video share one value
  int video;
  int app_communication;
  int button_lingo;
  int button_bits_2_3;
  int button_bit_4;
  int display_lingo;
  int extended_lingo;
  int play_control;
  int get_info;
  int ipod_out;
  int storage;
  int location;
  int mode;  // 0 none, 1 extended interface, 2 iPod Out
  int start_type;
  int start_dal;
} iap1_device_record;

typedef struct iap1_cached {
  int32_t track_index;
  int64_t track_index_ms;
  int32_t chapter_index;
  int32_t chapter_count;
  int64_t chapter_ms;
  int32_t play_state;
  int64_t play_state_ms;
  int32_t position;
  int64_t position_ms;
  int32_t shuffle;
  int64_t shuffle_ms;
  int32_t repeat;
  int64_t repeat_ms;
  int32_t audiobook;
  int32_t contains_video;
  int32_t sample_rate;
  int notifications_off;
} iap1_cached;

struct iap1_repeat;
struct serialize_value;

// An artwork format the device offers.
typedef struct iap1_art_format {
  uint16_t id;
  uint8_t pixel_format;
  uint16_t width;
  uint16_t height;
} iap1_art_format;

#define IAP1_ART_FORMATS 32
#define IAP1_APP_NAME_MAX 64

// State of the request executors, kept per context.
typedef struct iap1_work {
  // Values the executor in progress has gathered (meaning per executor).
  int32_t v[12];
  int variant;
  struct serialize_value* tree;  // result or list being filled
  // Database browsing.
  uint8_t category;
  int32_t category_count;
  uint32_t list_offset;
  uint32_t list_count;
  int64_t list_last;  // last record index received, -1 none
  uint32_t answers_expected;
  uint32_t answers_got;
  uint8_t expected_type;
  // Artwork.
  iap1_art_format formats[IAP1_ART_FORMATS];
  int format_count;  // -1 unknown
  struct serialize_value* art;
  uint8_t* image;  // bytes of the image in "art"
  uint32_t image_size;
  uint32_t image_received;
  // Modes.
  int32_t initial_play_state;
  char playing_app[IAP1_APP_NAME_MAX];
  int64_t last_status_ms;  // last 0x001D answer, 0 none
  // Tag writing.
  char tag_path[1024];
  uint8_t tag_handle;
  int tag_failed;
  uint32_t tag_size;
  uint32_t tag_offset;
  uint16_t tag_max;
} iap1_work;

typedef struct iap1_context {
  int32_t product_id;
  int idps_allowed;
  int free;
  uint32_t handle;
  char request[IAP1_REQUEST_MAX + 1];
  uint32_t request_length;
  uint8_t buffer[IAP1_BUFFER_SIZE];
  uint32_t count;  // bytes in buffer: the frame received or being sent
  iap1_executor executor;
  int step;
  iap1_device_record* device;
  iap1_cached cached;
  int started;
  // Transaction id of the last command this context sent (when set).
  uint16_t last_tid;
  int last_tid_set;
  // Older identification procedure: 1 waits for the request of accessory
  // information, 2 full identify started, 3 finished.
  int legacy_stage;
  ipod_device_session* session;
  struct iap1_repeat* repeat;  // fast-forward or rewind presses, or none
  iap1_work work;
  // Accessory identity, copied at each reset.
  char name[256];
  char manufacturer[256];
  char model[256];
  uint8_t firmware[3];
  uint8_t hardware[3];
} iap1_context;

extern "C" {

// ---- frame codec
int iap1_frame_init(iap1_frame* f, uint32_t payload_length);
int iap1_frame_init_tid(iap1_frame* f, iap1_context* c, uint32_t* offset, uint32_t payload_length);
int iap1_frame_init_ext(iap1_frame* f, uint16_t command, uint32_t payload_length);
int iap1_frame_init_ipodout(iap1_frame* f, uint32_t payload_length);
int iap1_frame_checksum(const iap1_frame* f, uint8_t* out);
// Serialises into the context's buffer (does not transmit); -1 when the frame
// does not fit.
int iap1_send_frame(iap1_frame* f, iap1_context* c);
// Parses the frame held in the context's buffer.
int iap1_read_frame(iap1_frame* f, iap1_context* c);
iap1_frame* iap1_frame_new(void);
void iap1_frame_free(iap1_frame* f);
// Feeds bytes; answers how many were consumed. State 6 complete, 8 error.
uint32_t iap1_parse_bytes(const uint8_t* bytes, uint32_t count, iap1_frame* f, int* start_found);
void iap1_post_received_frame(ipod_device_session* device, iap1_frame* f);

int iap1_check_ack(iap1_context* c, uint16_t command);
int iap1_check_button_ack(iap1_context* c, uint16_t command);
int iap1_check_lingo_ack(iap1_context* c, uint8_t lingo, uint16_t command);
int iap1_check_ext_ack(iap1_context* c, uint16_t command);
int iap1_check_ipodout_ack(iap1_context* c, uint16_t command);
int CmdiPodAck(iap1_context* c, uint16_t command);

int iap1_log_level(void);
void iap1_dump_payload(const iap1_frame* f);

// ---- handler core
int iap1_handler_process(iap1_handler_msg* msg, ipod_device_session* device);
int iap1_param(const char* key, const char* text, char* out, size_t out_size);
int iap1_param_int(const char* text, const char* key);
void iap1_set_error(const char* text);
const char* iap1_last_error(void);
void iap1_context_reset(iap1_context* c);
void iap1_device_record_reset(iap1_device_record* r);
void iap1_reset_all(void);
// The kept start-up text (bluetooth_mac_address=...).
const char* iap1_startup_text(void);
// Pool access for tests and the request executors.
iap1_context* iap1_context_at(int index);
iap1_context* iap1_global_context(void);
iap1_device_record* iap1_device_record_at(int index);

// Sends the result {key: value, "error"?} of a request.
void iap1_report(iap1_context* c, const char* key, int value, const char* error);
// Clock of the cached device state, in milliseconds.
int64_t iap1_now_ms(void);

// ---- identification
int iap1_start_executor(iap1_context* c);
int iap1_idps_executor(iap1_context* c);
int iap1_legacy_executor(iap1_context* c);
int iap1_full_identify_executor(iap1_context* c);
int iap1_read_lingo_options(iap1_context* c, uint8_t lingo);
// Builds the payload of the FID token list (after the transaction id) into
// out; answers its length, or 0 when it does not fit.
uint32_t iap1_build_fid_tokens(iap1_context* c, uint8_t* out, uint32_t size);
// Answers a request for accessory information (0x27) with 0x28; -1 for a
// type without an answer.
int iap1_send_accessory_info(iap1_context* c, uint8_t type);

// Fixed identification values of the full identify and token 1.
#define IAP1_IDENTIFY_OPTIONS 0x00000000u
#define IAP1_DEVICE_IDENTIFIER 0x00000000u

// ---- device messages
int iap1_event_interpreter(iap1_context* c);

// ---- request executors
// The executor of a client request type; none for a type without one.
iap1_executor iap1_request_executor(uint32_t type);
// Frees what the executors keep in a context and clears their state.
void iap1_work_clear(iap1_context* c);
// Stops and joins the context's repeat thread (no release is sent).
void iap1_repeat_stop(iap1_context* c);

}  // extern "C"
