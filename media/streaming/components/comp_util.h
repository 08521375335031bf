#pragma once
// Helpers shared by the Wi-Fi Display components.
#include <hu/clock.h>
#include <wfdgraphcore.h>

#include <atomic>

namespace wfdcomp {

// Milliseconds of the monotonic clock: capture times, the time stamps made
// from them and the RTP clock, which no setting of the wall clock may move.
inline int64_t now_ms() { return hu_clock_monotonic_ns() / 1000000; }

inline omx_base_component_PrivateType* base_of(OMX_HANDLETYPE h) {
  return h ? static_cast<omx_base_component_PrivateType*>(static_cast<OMX_COMPONENTTYPE*>(h)->pComponentPrivate)
           : nullptr;
}

inline OMX_STATETYPE state_of(OMX_HANDLETYPE h) {
  OMX_STATETYPE s = OMX_StateInvalid;
  omx_base_component_GetState(h, &s);
  return s;
}

// The buffer thread waits here until the component is initialised. Leaving
// executing opens the gate so that the thread can be joined.
struct StartGate {
  tsem_t sem;
  std::atomic<int> leaving;

  void init() {
    tsem_init(&sem, 0);
    leaving = 0;
  }
  void deinit() { tsem_deinit(&sem); }
  // In the buffer callback of a component that is not initialised yet.
  void wait(OMX_HANDLETYPE h) {
    if (state_of(h) == OMX_StateExecuting && !leaving.load()) tsem_down(&sem);
  }
  void open() { tsem_up(&sem); }
  void reset() { tsem_reset(&sem); }
  // From the message handler before the base carries out a state change.
  void on_command(OMX_HANDLETYPE h, internalRequestMessageType* m) {
    if (m->messageType != OMX_CommandStateSet) return;
    if (m->messageParam == OMX_StateExecuting) {
      leaving = 0;
    } else if (state_of(h) == OMX_StateExecuting) {
      leaving = 1;
      tsem_up(&sem);
    }
  }
};

// Frees the port table the way every component builds it.
inline void free_ports(omx_base_component_PrivateType* p) {
  if (!p->ports) return;
  OMX_U32 n = 0;
  for (auto& d : p->sPortTypesParam) n += d.nPorts;
  for (OMX_U32 i = 0; i < n; i++)
    if (p->ports[i] && p->ports[i]->PortDestructor) p->ports[i]->PortDestructor(p->ports[i]);
  free(p->ports);
  p->ports = nullptr;
}

// Message handler and destructor of a component whose private record holds
// the base (`base`), a start gate (`gate`) and an `initialised` flag; Deinit
// undoes what the component set up when it started.
// The component's private record (allocated unless the caller brought one),
// set up by the base constructor under the component's name; then its gate
// and destructor. The caller goes on with its ports.
template <class Priv>
OMX_ERRORTYPE construct(OMX_HANDLETYPE handle, OMX_ERRORTYPE (*base)(OMX_COMPONENTTYPE*, OMX_STRING),
                        const char* name, OMX_ERRORTYPE (*destructor)(OMX_HANDLETYPE)) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(handle);
  if (!h) return OMX_ErrorBadParameter;
  const bool own = !h->pComponentPrivate;
  if (own) {
    h->pComponentPrivate = calloc(1, sizeof(Priv));
    if (!h->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE e = base(h, const_cast<OMX_STRING>(name));
  if (e != OMX_ErrorNone) {
    // A base that could not be set up has no destructor to free the record.
    if (own) {
      free(h->pComponentPrivate);
      h->pComponentPrivate = nullptr;
    }
    return e;
  }
  Priv* p = static_cast<Priv*>(h->pComponentPrivate);
  p->gate.init();
  p->base.destructor = destructor;
  return OMX_ErrorNone;
}

template <class Priv, void (*Deinit)(Priv*)>
OMX_ERRORTYPE gated_message_handler(OMX_HANDLETYPE h, internalRequestMessageType* m) {
  Priv* p = reinterpret_cast<Priv*>(base_of(h));
  p->gate.on_command(h, m);
  if (m->messageType == OMX_CommandStateSet && m->messageParam == OMX_StateLoaded &&
      state_of(h) == OMX_StateIdle && p->initialised.load())
    Deinit(p);
  return omx_base_component_MessageHandler(h, m);
}

template <class Priv, void (*Deinit)(Priv*), OMX_ERRORTYPE (*BaseDestructor)(OMX_COMPONENTTYPE*)>
OMX_ERRORTYPE gated_destructor(OMX_HANDLETYPE h) {
  Priv* p = reinterpret_cast<Priv*>(base_of(h));
  Deinit(p);
  p->gate.deinit();
  free_ports(&p->base);
  return BaseDestructor(static_cast<OMX_COMPONENTTYPE*>(h));
}

}  // namespace wfdcomp
