// The vendor extension endpoint configured from the head unit's attributes.
#include <aap/aap_vec_endpoint.h>

#include <hu/utf8.h>
#include <projproto/control.pb.h>
#include <projproto/services.pb.h>

#include <algorithm>
#include <cstring>
#include <string>

#undef LOG_TAG
#define LOG_TAG "ProjReceiver"
#include <log/log.h>

namespace proj {

namespace {

// A fixed-size text field of the configuration, which need not end in 0,
// as the UTF-8 a protobuf string is.
std::string fieldText(const char* field, size_t size) {
  return hu::utf8_fix(std::string_view(field, strnlen(field, size)));
}

}  // namespace

int AAPVECEndpoint::init() {
  if (mConfiguration == nullptr) return 0;
  uint32_t count = 0;
  AAP_VECService* services = nullptr;
  const uint32_t result = mConfiguration->aap_config_get_vec_details(&count, &services);
  if (services == nullptr) count = 0;
  mServiceCount = count;
  mServices = services;
  if (count == 0) {
    ALOGE("No vendor extension service configured");
    return -1;
  }
  return static_cast<int>(result);
}

void AAPVECEndpoint::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::VendorExtensionService* v = s->mutable_vendor_extension_service();
  if (mServiceCount == 0 || mServices == nullptr) return;
  // Only the first configured service is announced.
  const AAP_VECService& first = mServices[0];
  v->set_service_name(fieldText(first.service_name, sizeof(first.service_name)));
  const uint32_t apps = std::min<uint32_t>(first.num_apps, AAP_MAX_VEC_APPS);
  if (apps != first.num_apps) {
    ALOGW("Vendor extension service lists %u apps; announcing %u", first.num_apps, apps);
  }
  for (uint32_t i = 0; i < apps; i++) {
    v->add_package_names(fieldText(first.app_names[i], sizeof(first.app_names[i])));
  }
}

}  // namespace proj
