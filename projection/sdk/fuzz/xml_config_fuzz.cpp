// Fuzz target of the head-unit XML configuration: the input is the file's
// contents, read into a record holding the defaults, which is then freed.
#include <aap/aap_hu_attributes.h>
#include <hu/logcapture.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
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
  aap_hu_attributes_free(&attr);
  if (attr) abort();
  close(fd);
  return 0;
}
