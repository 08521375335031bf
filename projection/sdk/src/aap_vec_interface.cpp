// Vendor-extension bytes between the shared buffers and the phone.
#include <aap/aap_vec_interface.h>

#include <cstring>
#include <new>

#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr const char* kTag = "VEC_IFACE";
constexpr uint32_t kModule = 0x800;
#define VLOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)
}  // namespace

int AAPVECCallbacks::init(uint32_t* incoming, OMRA_SemHandle sem) {
  mIncoming = incoming;
  mIncomingSem = sem;
  return 0;
}

int AAPVECCallbacks::dataAvailable(uint8_t* data, uint32_t length) {
  if (mIncoming == nullptr || mIncomingSem == -1) {
    VLOG(1, "No shared memory for VEC data, dropping %u bytes\n", length);
    return -1;
  }
  const bool locked = aap_shared_buffer_acquire(mIncomingSem) == OMRA_SUCCESS;
  if (!locked) VLOG(2, "Couldn't get lock on shared memory for VEC SER to IFC\n");
  const int r = aap_vec_buffer_append(mIncoming, kAapVecBufferSize, data, length);
  if (locked && aap_shared_buffer_release(mIncomingSem) != OMRA_SUCCESS)
    VLOG(1, "Couldn't release lock on shared memory for VEC SER to IFC\n");
  if (r != 0) {
    VLOG(1, "VEC data of %u bytes doesn't fit the shared memory, dropped\n", length);
    return -1;
  }
  if (mCallbacks == nullptr) {
    VLOG(1, "VEC interface callback is NULL\n");
    return -1;
  }
  return mCallbacks->vec_data_available_cb();
}

AAPVECInterface::AAPVECInterface(AAPConfigurations* configuration,
                                 const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                 AAPVECInterfaceCb* callbacks)
    : mReceiver(receiver) {
  mEndpoint = new (std::nothrow) proj::AAPVECEndpoint(receiver ? &receiver->router() : nullptr,
                                                      configuration);
  mCallbacks = new (std::nothrow) AAPVECCallbacks(callbacks);
}

AAPVECInterface::~AAPVECInterface() {
  mInitialised = false;
  // Deleting it releases the callbacks once they were handed over.
  sdk_release_endpoint(mReceiver, mEndpoint);
  if (!mCallbacksHandedOver) delete mCallbacks;
  mCallbacks = nullptr;
  deinitialize_shared_memory();
  mReceiver.reset();
}

int AAPVECInterface::initialize_shared_memory() {
  if (mAttached) return 0;
  AAP_SharedBuffer out, in;
  if (aap_shared_buffer_attach(AAP_SHARED_VEC_OUT, &out) != 0) return -1;
  if (aap_shared_buffer_attach(AAP_SHARED_VEC_IN, &in) != 0) {
    aap_shared_buffer_detach(AAP_SHARED_VEC_OUT);
    return -1;
  }
  mOutgoing = out.words;
  mOutgoingSem = out.sem;
  mIncoming = in.words;
  mIncomingSem = in.sem;
  mAttached = true;
  return 0;
}

void AAPVECInterface::deinitialize_shared_memory() {
  if (!mAttached) return;
  // The phone's messages stop landing before the buffer goes.
  if (mCallbacks != nullptr) mCallbacks->init(nullptr, -1);
  // The session ends: what it was to send goes nowhere else. The phone's
  // messages stay for the events already queued for them.
  aap_shared_buffer_clear(AAP_SHARED_VEC_OUT);
  aap_shared_buffer_detach(AAP_SHARED_VEC_OUT);
  aap_shared_buffer_detach(AAP_SHARED_VEC_IN);
  mOutgoing = nullptr;
  mOutgoingSem = -1;
  mIncoming = nullptr;
  mIncomingSem = -1;
  mAttached = false;
}

int AAPVECInterface::init() {
  if (mEndpoint == nullptr) {
    VLOG(1, "VEC endpoint is not yet created\n");
    return 0;
  }
  const int r = mEndpoint->init();
  if (r != 0) {
    VLOG(1, "Failed to initialize VEC endpoint\n");
    return r;
  }
  VLOG(3, "Successfully Initialized VEC Endpoint\n");
  if (initialize_shared_memory() != 0) {
    VLOG(1, "Shared memory for VEC is not available\n");
  } else {
    // A session starts with nothing of an earlier one. A record appended
    // while it starts could not have been sent either: its channel is not
    // open before the phone has heard of the service.
    aap_shared_buffer_clear(AAP_SHARED_VEC_OUT);
    aap_shared_buffer_clear(AAP_SHARED_VEC_IN);
    VLOG(3, "Successfully initialized shared memory\n");
  }
  if (mCallbacks == nullptr) return -1;
  const int c = mCallbacks->init(mIncoming, mIncomingSem);
  if (c != 0) return c;
  // Held by the shared pointer from here, which deletes them when it
  // cannot be made.
  AAPVECCallbacks* callbacks = mCallbacks;
  mCallbacks = nullptr;
  proj::shared_ptr<proj::IVendorExtensionCallbacks> held(callbacks);
  mCallbacks = callbacks;
  mCallbacksHandedOver = true;
  mEndpoint->registerCallbacks(held);
  if (mReceiver && mReceiver->registerService(mEndpoint))
    VLOG(3, "Successfully registered VEC endpoint\n");
  else
    VLOG(1, "Failed to register VEC endpoint to receiver\n");
  mInitialised = true;
  return 0;
}

int AAPVECInterface::send_vec_data() {
  if (mEndpoint == nullptr) {
    VLOG(1, "VEC endpoint is not yet created\n");
    return 0x10B;
  }
  const bool connected = mEndpoint->isConnected();
  if (!connected || !mInitialised) {
    VLOG(1, "isConnected=%u bInitSuccess=%u\n", connected ? 1u : 0u, mInitialised ? 1u : 0u);
    // A failed send leaves nothing behind to go out with a later one.
    aap_shared_buffer_clear(AAP_SHARED_VEC_OUT);
    return -1;
  }
  if (mOutgoing == nullptr) {
    VLOG(1, "Shared memory for VEC is not available\n");
    return 0x10B;
  }
  // Taken out under the lock and sent without it: the application's next
  // append never waits for the phone's channel.
  const bool locked = aap_shared_buffer_acquire(mOutgoingSem) == OMRA_SUCCESS;
  if (!locked) VLOG(2, "Couldn't get lock on shared memory for VEC IFC to SER\n");
  AAP_VecCursor cursor;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint32_t records = 0;
  uint64_t total = 0;
  int more;
  while ((more = aap_vec_buffer_next(mOutgoing, kAapVecBufferSize, &cursor, &bytes, &length)) == 1) {
    records++;
    total += length;
  }
  if (more < 0)
    VLOG(1, "VEC record %u runs past the shared memory, dropping the rest\n", cursor.index + 1);
  auto* block = static_cast<uint8_t*>(omra_osal_mem_malloc(total > 0 ? total : 1));
  auto* lengths = static_cast<uint32_t*>(omra_osal_mem_malloc(records > 0 ? records * sizeof(uint32_t) : 1));
  if (block == nullptr || lengths == nullptr) {
    VLOG(1, "Failed to allocate memory\n");
    records = 0;
  } else {
    cursor = AAP_VecCursor{};
    uint64_t at = 0;
    for (uint32_t i = 0; i < records; i++) {
      aap_vec_buffer_next(mOutgoing, kAapVecBufferSize, &cursor, &bytes, &length);
      memcpy(block + at, bytes, length);
      lengths[i] = length;
      at += length;
    }
  }
  aap_vec_buffer_reset(mOutgoing);
  const OMRA_Status released = locked ? aap_shared_buffer_release(mOutgoingSem) : OMRA_SUCCESS;
  uint64_t at = 0;
  for (uint32_t i = 0; i < records; i++) {
    mEndpoint->sendData(block + at, lengths[i]);
    at += lengths[i];
  }
  if (block != nullptr) omra_osal_mem_free(block);
  if (lengths != nullptr) omra_osal_mem_free(lengths);
  if (released != OMRA_SUCCESS) {
    VLOG(1, "Couldn't release lock on shared memory for VEC IFC to SER\n");
    return static_cast<int>(released);
  }
  return 0;
}
