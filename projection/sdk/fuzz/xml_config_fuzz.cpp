// Fuzz target of the head-unit XML configuration: the input is the file's
// contents, read into a record holding the defaults, which is then freed.
// Every text field whose values in the file were UTF-8 must hold UTF-8: a
// text cut to fit its field ends on a whole character.
#include <aap/aap_hu_attributes.h>
#include <aap/aap_util.h>
#include <hu/logcapture.h>
#include <iconv.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

iconv_t g_utf8 = (iconv_t)-1;

// Strict UTF-8 as the C library's converter reads it; with cut_tail, a
// character cut off by the end of the bytes is accepted too.
bool valid_utf8(const char* s, size_t n, bool cut_tail) {
  iconv(g_utf8, nullptr, nullptr, nullptr, nullptr);
  std::vector<char> in(s, s + n);
  std::vector<char> out(4 * n + 4);
  char* ip = in.data();
  char* op = out.data();
  size_t il = n, ol = out.size();
  if (iconv(g_utf8, &ip, &il, &op, &ol) != (size_t)-1) return il == 0;
  return cut_tail && errno == EINVAL;
}

// Per element path: whether every value the parser reported for it was
// UTF-8 (a value the parser cut at its buffer's size may end mid-character).
int record(void* user, const char* path, const char* value, uint32_t len) {
  auto& paths = *static_cast<std::map<std::string, bool>*>(user);
  const bool ok = valid_utf8(value, len, len == AAP_XML_MAX_VALUE_LEN);
  auto it = paths.emplace(path, true).first;
  it->second = it->second && ok;
  return 0;
}

void check(const std::map<std::string, bool>& paths, const char* path, const char* field, size_t size) {
  auto it = paths.find(std::string("/aap_attributes/") + path);
  if (it != paths.end() && !it->second) return;  // the file gave it bytes that are not UTF-8
  if (!valid_utf8(field, strnlen(field, size), false)) {
    fprintf(stderr, "%s holds text that is not UTF-8\n", path);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  g_utf8 = iconv_open("UTF-32LE", "UTF-8");
  if (g_utf8 == (iconv_t)-1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  int fd = memfd_create("hu_config", 0);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != (ssize_t)size) abort();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  auto* attr = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
  aap_hu_attributes_set_defaults(attr);
  aap_get_config_from_xml(attr, path);

  // The same document through the parser alone: the values each path got.
  std::map<std::string, bool> paths;
  aap_util_xml_parse(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), record, &paths);
#define CHECK_TEXT(p, f) check(paths, p, f, sizeof(f))
  CHECK_TEXT("head_unit/make", attr->hu_make);
  CHECK_TEXT("head_unit/model", attr->hu_model);
  CHECK_TEXT("head_unit/root_cert_file", attr->root_cert_file);
  CHECK_TEXT("head_unit/client_cert_file", attr->client_cert_file);
  CHECK_TEXT("head_unit/private_key_file", attr->private_key_file);
  if (attr->touch_screen) CHECK_TEXT("head_unit/input_devices/touch_screen/path", attr->touch_screen->device_path);
  CHECK_TEXT("application/audio/stream_media/device_id", attr->media_device_id);
  CHECK_TEXT("application/audio/stream_guidance/device_id", attr->guidance_device_id);
  CHECK_TEXT("application/audio/stream_microphone/device_id", attr->mic_device_id);
  CHECK_TEXT("application/subscription_list/vec/service/service_name", attr->vec_services[0].service_name);
  for (auto& app : attr->vec_services[0].app_names) CHECK_TEXT("application/subscription_list/vec/service/app", app);
#undef CHECK_TEXT
  // No file lowers the bound on what waits for a phone below the least.
  if (attr->outgoing_queue_limit < AAP_MIN_OUTGOING_QUEUE_LIMIT) {
    fprintf(stderr, "outgoing queue limit %u\n", attr->outgoing_queue_limit);
    abort();
  }
  // Nor the session's own queue bounds.
  if (attr->request_queue_limit < AAP_MIN_QUEUE_LIMIT || attr->event_queue_limit < AAP_MIN_QUEUE_LIMIT ||
      attr->request_queue_bytes < AAP_MIN_QUEUE_BYTES || attr->event_queue_bytes < AAP_MIN_QUEUE_BYTES) {
    fprintf(stderr, "session queue bounds %u %u %u %u\n", attr->request_queue_limit, attr->request_queue_bytes,
            attr->event_queue_limit, attr->event_queue_bytes);
    abort();
  }

  aap_hu_attributes_free(&attr);
  if (attr) abort();
  close(fd);
  return 0;
}
