// The external-accessory session's notify.
#include <iap2vendor/iAP2EASession.h>

extern "C" {

void iAP2EaSess_Notify(iAP2EASession_t* session, int event, int a, int b, void* parcel) {
  if (session == nullptr || session->notify == nullptr) return;
  session->notify(event, a, b, parcel);
}

}  // extern "C"
