// OpenMAX base components of the Wi-Fi Display graph (stand-in).
#include "wfdgraphcore.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Decides which buffer thread function base_constructor installs.
enum class Kind { Source, Filter, Sink };

// Requests that may wait at once; with all slots taken, post refuses and SendCommand reports
// insufficient resources.
constexpr int kMessageSlots = 32;

// The base's own state behind omx_base_component_PrivateType::internal.
struct Internal {
  Kind kind;
  pthread_t message_thread;
  // Guards the request ring and quit. It is separate from flow_lock, so commands can be queued
  // while buffers move or a state change waits.
  pthread_mutex_t msg_lock;
  pthread_cond_t msg_cond;
  internalRequestMessageType msgs[kMessageSlots];
  int msg_head, msg_count;
  bool quit;
  // Buffer flow: one lock for all ports of the component.
  pthread_mutex_t flow_lock;
  pthread_cond_t flow_cond;
  bool stop_buffers;   // the buffer thread leaves
  bool returning;      // executing has ended: incoming filled buffers go back
  // True from a successful pthread_create until the join, so buffer_tid is valid exactly while
  // this is set.
  bool buffer_thread;  // running
  pthread_t buffer_tid;
  // A tunnel peer could not supply a port's buffers: going to idle fails
  // instead of waiting for them for ever (under flow_lock).
  bool supply_failed;
};

omx_base_component_PrivateType* priv_of(OMX_HANDLETYPE h) {
  return h ? static_cast<omx_base_component_PrivateType*>(static_cast<OMX_COMPONENTTYPE*>(h)->pComponentPrivate)
           : nullptr;
}
Internal* in_of(omx_base_component_PrivateType* p) { return static_cast<Internal*>(p->internal); }

// The state is changed on the message thread and read from others without a lock, hence the atomic
// load here and the atomic store below.
OMX_STATETYPE load_state(omx_base_component_PrivateType* p) { return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE); }
void store_state(omx_base_component_PrivateType* p, OMX_STATETYPE s) { __atomic_store_n(&p->state, s, __ATOMIC_RELEASE); }

// Port indexes run on across the domains: one audio and one video port give a count of 2 and the
// indexes 0 and 1.
OMX_U32 port_count(omx_base_component_PrivateType* p) {
  OMX_U32 n = 0;
  for (auto& d : p->sPortTypesParam) n += d.nPorts;
  return n;
}

omx_base_PortType* port_of(omx_base_component_PrivateType* p, OMX_U32 index) {
  if (!p->ports || index >= port_count(p)) return nullptr;
  return p->ports[index];
}

bool is_input(const omx_base_PortType* port) { return port->sPortParam.eDir == OMX_DirInput; }

// ---- port queues (under the owner's flow lock) ------------------------------

void push_back(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* b) {
  // pQueue is a ring with one slot for each buffer of the port. With 4 slots, head 3 and count 2,
  // the new entry goes to (3 + 2) % 4 = 1.
  if (!port->pQueue || port->nQueueCount >= port->nNumBuffers) return;  // not a buffer of this port
  port->pQueue[(port->nQueueHead + port->nQueueCount) % port->nNumBuffers] = b;
  port->nQueueCount++;
}
void push_front(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* b) {
  if (!port->pQueue || port->nQueueCount >= port->nNumBuffers) return;
  // Adding nNumBuffers before taking 1 away keeps the unsigned head from wrapping below zero: with
  // 4 slots, head 0 becomes 3.
  port->nQueueHead = (port->nQueueHead + port->nNumBuffers - 1) % port->nNumBuffers;
  port->pQueue[port->nQueueHead] = b;
  port->nQueueCount++;
}
OMX_BUFFERHEADERTYPE* pop(omx_base_PortType* port) {
  // Also covers a port without buffers, where nNumBuffers is 0 and the modulo below would divide
  // by zero.
  if (!port->nQueueCount) return nullptr;
  OMX_BUFFERHEADERTYPE* b = port->pQueue[port->nQueueHead];
  port->nQueueHead = (port->nQueueHead + 1) % port->nNumBuffers;
  port->nQueueCount--;
  return b;
}

// Hands a buffer on from a port: a filled output buffer to the peer's input
// (or the application), a consumed input buffer back to the peer's output
// (or the application). Called without any lock held.
void pass_on(omx_base_component_PrivateType* p, omx_base_PortType* port, OMX_BUFFERHEADERTYPE* b) {
  auto* peer = static_cast<OMX_COMPONENTTYPE*>(port->hTunneledComponent);
  if (is_input(port)) {
    if (peer) peer->FillThisBuffer(peer, b);
    else if (p->callbacks && p->callbacks->EmptyBufferDone)
      p->callbacks->EmptyBufferDone(p->openmaxStandComp, p->callbackData, b);
  } else {
    // The peer takes its own flow_lock and, when it is returning buffers, calls straight back into
    // this component's FillThisBuffer, which takes flow_lock here. Holding that lock across the
    // call would therefore deadlock.
    if (peer) peer->EmptyThisBuffer(peer, b);
    else if (p->callbacks && p->callbacks->FillBufferDone)
      p->callbacks->FillBufferDone(p->openmaxStandComp, p->callbackData, b);
  }
}

void give_back(omx_base_component_PrivateType* p, omx_base_PortType* port, OMX_BUFFERHEADERTYPE* b) {
  Internal* in = in_of(p);
  pthread_mutex_lock(&in->flow_lock);
  // The front keeps the buffer next in line, so unfinished data stays in order. Nobody needs
  // waking: the callers are the buffer threads, which look at the queue again themselves, and
  // to_idle_from_executing joins that thread before it counts buffers.
  push_front(port, b);
  pthread_mutex_unlock(&in->flow_lock);
}

// ---- buffer allocation -------------------------------------------------------

bool supplies(const omx_base_PortType* port) {
  if (!port->hTunneledComponent) return true;
  OMX_BUFFERSUPPLIERTYPE s = port->eBufferSupplier;
  // An undecided tunnel counts as supplied by its output port. As both ends hold the same value,
  // exactly one of them supplies: for unspecified the output port gets true and the input port
  // false.
  if (s == OMX_BufferSupplyUnspecified) s = OMX_BufferSupplyOutput;
  return is_input(port) ? s == OMX_BufferSupplyInput : s == OMX_BufferSupplyOutput;
}

omx_base_PortType* peer_port(omx_base_PortType* port) {
  omx_base_component_PrivateType* pp = priv_of(port->hTunneledComponent);
  return pp ? port_of(pp, port->nTunneledPort) : nullptr;
}

// Gives a port its buffer list and queue; output ports start with every
// buffer waiting to be filled.
bool attach(omx_base_PortType* port, OMX_BUFFERHEADERTYPE** list, OMX_U32 n, bool allocated) {
  // The queue is allocated before the port is touched, so a failed attach leaves the port as it
  // was. allocate_buffers passes at least 1 for n.
  auto** q = static_cast<OMX_BUFFERHEADERTYPE**>(calloc(n, sizeof(void*)));
  if (!q) return false;
  port->pQueue = q;
  port->nQueueHead = port->nQueueCount = 0;
  port->pBuffers = list;
  // push_back takes the ring size from nNumBuffers, so this has to be set before output ports are
  // filled below.
  port->nNumBuffers = n;
  // Both ends of a tunnel point at the same list; this flag marks the one end that owns it and
  // frees it in detach.
  port->bAllocated = allocated ? OMX_TRUE : OMX_FALSE;
  port->sPortParam.bPopulated = OMX_TRUE;
  if (!is_input(port))
    for (OMX_U32 i = 0; i < n; i++) push_back(port, list[i]);
  return true;
}

// Undoes attach. The owning end frees headers, data and list, while the other end only forgets
// them. A port that holds nothing passes through unchanged, so a second call does no harm. Buffers
// still in use elsewhere would be left dangling, which is why they have to be home first.
void detach(omx_base_PortType* port) {
  free(port->pQueue);
  port->pQueue = nullptr;
  port->nQueueHead = port->nQueueCount = 0;
  if (port->bAllocated) {
    for (OMX_U32 i = 0; i < port->nNumBuffers; i++) {
      free(port->pBuffers[i]->pBuffer);
      free(port->pBuffers[i]);
    }
    free(port->pBuffers);
  }
  port->pBuffers = nullptr;
  port->nNumBuffers = 0;
  port->bAllocated = OMX_FALSE;
  port->sPortParam.bPopulated = OMX_FALSE;
}

OMX_ERRORTYPE allocate_buffers(omx_base_component_PrivateType* p, OMX_U32 index, omx_base_PortType* port) {
  omx_base_PortType* peer = port->hTunneledComponent ? peer_port(port) : nullptr;
  if (port->hTunneledComponent && !peer) return OMX_ErrorBadParameter;
  OMX_U32 n = port->sPortParam.nBufferCountActual, size = port->sPortParam.nBufferSize;
  if (peer) {
    // Both ends get the same buffers, so the larger need wins for count and size separately: 2
    // buffers of 1000 bytes here and 4 of 500 at the peer give 4 of 1000.
    if (peer->sPortParam.nBufferCountActual > n) n = peer->sPortParam.nBufferCountActual;
    if (peer->sPortParam.nBufferSize > size) size = peer->sPortParam.nBufferSize;
  }
  // The queue arithmetic divides by the count, so it must not be zero.
  if (n == 0) n = 1;
  auto** list = static_cast<OMX_BUFFERHEADERTYPE**>(calloc(n, sizeof(void*)));
  if (!list) return OMX_ErrorInsufficientResources;
  // Each header names both ends of its path, and EmptyThisBuffer and FillThisBuffer find their
  // port by these indexes. Without a tunnel the missing end is null with index OMX_ALL.
  omx_base_PortType* out = is_input(port) ? peer : port;
  omx_base_PortType* inp = is_input(port) ? port : peer;
  for (OMX_U32 i = 0; i < n; i++) {
    auto* b = static_cast<OMX_BUFFERHEADERTYPE*>(calloc(1, sizeof(OMX_BUFFERHEADERTYPE)));
    // A size of 0 still allocates one byte, since calloc may return null for zero bytes and that
    // would look like a failure; nAllocLen stays 0.
    if (b) b->pBuffer = static_cast<OMX_U8*>(calloc(size ? size : 1, 1));
    if (!b || !b->pBuffer) {
      if (b) free(b);
      for (OMX_U32 k = 0; k < i; k++) free(list[k]->pBuffer), free(list[k]);
      free(list);
      return OMX_ErrorInsufficientResources;
    }
    setHeader(b, sizeof *b);
    b->nAllocLen = size;
    b->pAppPrivate = p->callbackData;
    b->pOutputPortPrivate = out;
    b->pInputPortPrivate = inp;
    b->nOutputPortIndex = out ? out->sPortParam.nPortIndex : OMX_ALL;
    b->nInputPortIndex = inp ? inp->sPortParam.nPortIndex : OMX_ALL;
    list[i] = b;
  }
  // The two flow locks are taken one after the other and not nested, so two components going to
  // idle at the same time cannot block each other here.
  Internal* in = in_of(p);
  pthread_mutex_lock(&in->flow_lock);
  bool ok = attach(port, list, n, true);
  pthread_mutex_unlock(&in->flow_lock);
  if (!ok) {
    // Without room for the port's queue the buffers go again.
    for (OMX_U32 k = 0; k < n; k++) free(list[k]->pBuffer), free(list[k]);
    free(list);
    return OMX_ErrorInsufficientResources;
  }
  if (peer) {
    Internal* pin = in_of(priv_of(port->hTunneledComponent));
    pthread_mutex_lock(&pin->flow_lock);
    ok = attach(peer, list, n, false);
    // Wakes a peer that already sits in to_idle_from_loaded waiting for this port to become
    // populated.
    pthread_cond_broadcast(&pin->flow_cond);
    pthread_mutex_unlock(&pin->flow_lock);
    if (!ok) {
      // The peer kept nothing, as attach changes the port only after its queue is allocated, so
      // detaching this end alone frees the whole list.
      pthread_mutex_lock(&in->flow_lock);
      detach(port);  // frees the buffers it was given
      pthread_mutex_unlock(&in->flow_lock);
    }
  }
  (void)index;
  return ok ? OMX_ErrorNone : OMX_ErrorInsufficientResources;
}

void free_buffers(omx_base_component_PrivateType* p, omx_base_PortType* port) {
  omx_base_PortType* peer = port->hTunneledComponent ? peer_port(port) : nullptr;
  if (peer) {
    Internal* pin = in_of(priv_of(port->hTunneledComponent));
    // The peer lets go first, because its list and queue point at headers that detaching this port
    // frees. The broadcast ends its wait in to_loaded.
    pthread_mutex_lock(&pin->flow_lock);
    detach(peer);
    pthread_cond_broadcast(&pin->flow_cond);
    pthread_mutex_unlock(&pin->flow_lock);
  }
  Internal* in = in_of(p);
  pthread_mutex_lock(&in->flow_lock);
  detach(port);
  pthread_mutex_unlock(&in->flow_lock);
}

// ---- state changes -----------------------------------------------------------

// A failed move to idle: the buffers this component supplied go, and the
// peers waiting for them are told none come.
void undo_idle(omx_base_component_PrivateType* p) {
  OMX_U32 n = port_count(p);
  for (OMX_U32 i = 0; i < n; i++) {
    omx_base_PortType* port = port_of(p, i);
    if (!port || !port->sPortParam.bEnabled || !supplies(port)) continue;
    if (port->bAllocated) free_buffers(p, port);
    omx_base_component_PrivateType* pp = port->hTunneledComponent ? priv_of(port->hTunneledComponent) : nullptr;
    if (!pp) continue;
    Internal* pin = in_of(pp);
    pthread_mutex_lock(&pin->flow_lock);
    // The flag stays set until the peer looks at it, so a peer that reaches its wait only after
    // this broadcast fails too instead of sleeping on.
    pin->supply_failed = true;
    pthread_cond_broadcast(&pin->flow_cond);
    pthread_mutex_unlock(&pin->flow_lock);
  }
}

OMX_ERRORTYPE to_idle_from_loaded(omx_base_component_PrivateType* p) {
  Internal* in = in_of(p);
  OMX_U32 n = port_count(p);
  for (OMX_U32 i = 0; i < n; i++) {
    omx_base_PortType* port = port_of(p, i);
    if (!port || !port->sPortParam.bEnabled) continue;
    // The component first hands out the buffers it supplies and only then waits for those of its
    // peers. Waiting first would leave two components that supply each other stuck, each waiting
    // for the other to begin.
    if (supplies(port)) {
      OMX_ERRORTYPE e = allocate_buffers(p, i, port);
      if (e != OMX_ErrorNone) {
        undo_idle(p);
        return e;
      }
    }
  }
  // Ports supplied by a peer are populated when the peer goes to idle.
  pthread_mutex_lock(&in->flow_lock);
  bool failed = false;
  for (OMX_U32 i = 0; i < n && !failed; i++) {
    omx_base_PortType* port = port_of(p, i);
    if (!port || !port->sPortParam.bEnabled) continue;
    while (!port->sPortParam.bPopulated && !in->supply_failed) pthread_cond_wait(&in->flow_cond, &in->flow_lock);
    // Judged by the port and not by supply_failed: a port that did get its buffers passes even if
    // some peer reported a failure.
    failed = !port->sPortParam.bPopulated;
  }
  in->supply_failed = false;
  // The flag is still set from an earlier run. It is cleared already at idle because a peer may
  // start executing sooner, and its filled buffers should be queued here rather than bounced.
  in->returning = false;
  pthread_mutex_unlock(&in->flow_lock);
  // undo_idle takes flow locks itself, so it can run only after this component's lock is released.
  if (failed) {
    undo_idle(p);
    return OMX_ErrorInsufficientResources;
  }
  store_state(p, OMX_StateIdle);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE to_executing(omx_base_component_PrivateType* p) {
  Internal* in = in_of(p);
  pthread_mutex_lock(&in->flow_lock);
  // Has to be cleared before the thread starts; a value left from the last stop would make
  // wait_for return false at once and end the new thread.
  in->stop_buffers = false;
  in->returning = false;
  pthread_mutex_unlock(&in->flow_lock);
  // Stored before the thread exists, so a buffer callback that asks for the state sees executing
  // from its first call. If the thread cannot be created, the state goes back to idle.
  store_state(p, OMX_StateExecuting);
  if (p->BufferMgmtFunction) {
    if (pthread_create(&in->buffer_tid, nullptr, p->BufferMgmtFunction, p->openmaxStandComp) != 0) {
      store_state(p, OMX_StateIdle);
      return OMX_ErrorInsufficientResources;
    }
    in->buffer_thread = true;
  }
  return OMX_ErrorNone;
}

void stop_buffer_thread(omx_base_component_PrivateType* p) {
  Internal* in = in_of(p);
  pthread_mutex_lock(&in->flow_lock);
  in->stop_buffers = true;
  // Set in the same locked step as stop_buffers, so a filled buffer arriving after this point is
  // bounced and cannot slip into a queue that no thread serves.
  in->returning = true;
  pthread_cond_broadcast(&in->flow_cond);
  pthread_mutex_unlock(&in->flow_lock);
  // The join comes after the unlock, because the buffer thread needs flow_lock to see the flag and
  // leave. It waits for a running callback to end, so this must not be called from the buffer
  // thread itself. When no thread runs, a repeated call skips the join.
  if (in->buffer_thread) {
    pthread_join(in->buffer_tid, nullptr);
    in->buffer_thread = false;
  }
}

// Executing ends: the buffer thread stops, buffers waiting at input ports go
// back at once, and every output port waits until all its buffers are home.
OMX_ERRORTYPE to_idle_from_executing(omx_base_component_PrivateType* p) {
  Internal* in = in_of(p);
  // GetState reports idle from here on, although buffers may still be on their way; the command's
  // completion event marks the real end of the move.
  store_state(p, OMX_StateIdle);
  stop_buffer_thread(p);
  OMX_U32 n = port_count(p);
  for (OMX_U32 i = 0; i < n; i++) {
    omx_base_PortType* port = port_of(p, i);
    if (!port || !is_input(port)) continue;
    for (;;) {
      // The lock is taken anew for each buffer, since pass_on has to run without it. The loop ends
      // because returning is already set and nothing new is queued.
      pthread_mutex_lock(&in->flow_lock);
      OMX_BUFFERHEADERTYPE* b = pop(port);
      pthread_mutex_unlock(&in->flow_lock);
      if (!b) break;
      b->nFilledLen = 0;
      pass_on(p, port, b);
    }
  }
  pthread_mutex_lock(&in->flow_lock);
  for (OMX_U32 i = 0; i < n; i++) {
    omx_base_PortType* port = port_of(p, i);
    // Output ports without a tunnel are not waited for. For the others FillThisBuffer queues each
    // returning buffer and wakes this wait, which lasts until the peer has used up what it holds
    // or goes to idle itself.
    if (!port || is_input(port) || !port->hTunneledComponent) continue;
    while (port->nQueueCount < port->nNumBuffers) pthread_cond_wait(&in->flow_cond, &in->flow_lock);
  }
  pthread_mutex_unlock(&in->flow_lock);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE to_loaded(omx_base_component_PrivateType* p) {
  Internal* in = in_of(p);
  OMX_U32 n = port_count(p);
  for (OMX_U32 i = 0; i < n; i++) {
    omx_base_PortType* port = port_of(p, i);
    // bAllocated selects the ports whose buffers belong to this component; free_buffers also
    // detaches the peer's end of those tunnels.
    if (port && port->bAllocated) free_buffers(p, port);
  }
  // Ports whose peer supplied the buffers are emptied by the peer.
  pthread_mutex_lock(&in->flow_lock);
  // A port filled by its peer is emptied only when that peer goes to loaded. Both components must
  // therefore be sent the command before waiting for either to finish, or this wait does not end.
  for (OMX_U32 i = 0; i < n; i++) {
    omx_base_PortType* port = port_of(p, i);
    if (!port) continue;
    while (port->sPortParam.bPopulated) pthread_cond_wait(&in->flow_cond, &in->flow_lock);
  }
  in->supply_failed = false;  // from a peer's failure after this one's idle
  pthread_mutex_unlock(&in->flow_lock);
  store_state(p, OMX_StateLoaded);
  return OMX_ErrorNone;
}

// Four moves are supported: loaded to idle, idle to executing, and the same two back. A jump such
// as loaded to executing is refused, so callers have to go through idle.
OMX_ERRORTYPE set_state(omx_base_component_PrivateType* p, OMX_STATETYPE target) {
  OMX_STATETYPE cur = load_state(p);
  if (cur == target) return OMX_ErrorSameState;
  if (cur == OMX_StateLoaded && target == OMX_StateIdle) return to_idle_from_loaded(p);
  if (cur == OMX_StateIdle && target == OMX_StateExecuting) return to_executing(p);
  if (cur == OMX_StateExecuting && target == OMX_StateIdle) return to_idle_from_executing(p);
  if (cur == OMX_StateIdle && target == OMX_StateLoaded) return to_loaded(p);
  return OMX_ErrorIncorrectStateTransition;
}

// ---- message thread ----------------------------------------------------------

void* message_loop(void* arg) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(arg);
  omx_base_component_PrivateType* p = priv_of(h);
  Internal* in = in_of(p);
  for (;;) {
    pthread_mutex_lock(&in->msg_lock);
    while (!in->msg_count && !in->quit) pthread_cond_wait(&in->msg_cond, &in->msg_lock);
    // Quit is looked at before the ring, so requests still waiting at destruction are dropped.
    if (in->quit) {
      pthread_mutex_unlock(&in->msg_lock);
      break;
    }
    // The request is copied out and the lock released before the handler runs. A state change can
    // block for long on a peer, and meanwhile SendCommand must still be able to post.
    internalRequestMessageType m = in->msgs[in->msg_head];
    in->msg_head = (in->msg_head + 1) % kMessageSlots;
    in->msg_count--;
    pthread_mutex_unlock(&in->msg_lock);
    if (p->messageHandler) p->messageHandler(h, &m);
  }
  return nullptr;
}

bool post(Internal* in, internalRequestMessageType m) {
  pthread_mutex_lock(&in->msg_lock);
  bool ok = in->msg_count < kMessageSlots;
  if (ok) {
    // The first free slot follows the waiting entries: with head 30 and count 5 it is (30 + 5) %
    // 32 = 3.
    in->msgs[(in->msg_head + in->msg_count) % kMessageSlots] = m;
    in->msg_count++;
    pthread_cond_signal(&in->msg_cond);
  }
  pthread_mutex_unlock(&in->msg_lock);
  return ok;
}

// ---- handle entries ------------------------------------------------------------

OMX_ERRORTYPE SendCommand(OMX_HANDLETYPE h, OMX_COMMANDTYPE cmd, OMX_U32 param, OMX_PTR) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p) return OMX_ErrorBadParameter;
  if (cmd == OMX_CommandStateSet && (param < OMX_StateLoaded || param > OMX_StateWaitForResources))
    return OMX_ErrorBadParameter;
  if (cmd < OMX_CommandStateSet || cmd > OMX_CommandMarkBuffer) return OMX_ErrorBadParameter;
  // Success means only that the request is queued. The outcome arrives later through the
  // EventHandler callback, on the message thread.
  if (!post(in_of(p), {(int)cmd, (int)param})) return OMX_ErrorInsufficientResources;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE SetCallbacks(OMX_HANDLETYPE h, OMX_CALLBACKTYPE* cb, OMX_PTR data) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !cb) return OMX_ErrorBadParameter;
  // Only loaded allows a change, as no buffer thread is then running that might read the
  // callbacks. The table is kept by pointer, so the caller must keep it alive.
  if (load_state(p) != OMX_StateLoaded) return OMX_ErrorInvalidState;
  p->callbacks = cb;
  p->callbackData = data;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE GetComponentVersion(OMX_HANDLETYPE h, OMX_STRING name, OMX_VERSIONTYPE* comp, OMX_VERSIONTYPE* spec,
                                  OMX_UUIDTYPE* uuid) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !name || !comp || !spec) return OMX_ErrorBadParameter;
  strncpy(name, p->name ? p->name : "", OMX_MAX_STRINGNAME_SIZE - 1);
  // strncpy leaves no terminator when the name fills the space. The caller's buffer must hold
  // OMX_MAX_STRINGNAME_SIZE characters.
  name[OMX_MAX_STRINGNAME_SIZE - 1] = 0;
  comp->nVersion = spec->nVersion = static_cast<OMX_COMPONENTTYPE*>(h)->nVersion.nVersion;
  if (uuid) memset(*uuid, 0, sizeof *uuid);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE GetExtensionIndex(OMX_HANDLETYPE, OMX_STRING, OMX_INDEXTYPE*) { return OMX_ErrorNotImplemented; }

OMX_ERRORTYPE TunnelRequest(OMX_HANDLETYPE, OMX_U32, OMX_HANDLETYPE, OMX_U32, OMX_TUNNELSETUPTYPE*) {
  // OMX_SetupTunnel writes both ports directly and does not go through this entry.
  return OMX_ErrorNotImplemented;
}

// Buffers are allocated by the supplying port at idle; the application
// cannot add its own.
OMX_ERRORTYPE UseBuffer(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE**, OMX_U32, OMX_PTR, OMX_U32, OMX_U8*) {
  return OMX_ErrorNotImplemented;
}
OMX_ERRORTYPE AllocateBuffer(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE**, OMX_U32, OMX_PTR, OMX_U32) {
  return OMX_ErrorNotImplemented;
}
OMX_ERRORTYPE FreeBuffer(OMX_HANDLETYPE, OMX_U32, OMX_BUFFERHEADERTYPE*) { return OMX_ErrorNotImplemented; }

// Compares addresses with the port's list, and must run under flow_lock because detach clears that
// list. The two ends of a tunnel share one list, so a buffer is recognised on either side; a
// detached port has a count of 0 and recognises none.
bool own_buffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* b) {
  for (OMX_U32 i = 0; i < port->nNumBuffers; i++)
    if (port->pBuffers[i] == b) return true;
  return false;
}

// A filled buffer arrives at an input port. After executing has ended it
// goes straight back, so that its supplier gets every buffer home.
OMX_ERRORTYPE EmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !b) return OMX_ErrorBadParameter;
  omx_base_PortType* port = port_of(p, b->nInputPortIndex);
  if (!port || !is_input(port)) return OMX_ErrorBadPortIndex;
  Internal* in = in_of(p);
  pthread_mutex_lock(&in->flow_lock);
  if (!own_buffer(port, b)) {
    pthread_mutex_unlock(&in->flow_lock);
    return OMX_ErrorBadParameter;
  }
  // Read under the lock but acted on after it: the decision has to match the queue's state, while
  // pass_on must run unlocked.
  bool bounce = in->returning;
  if (!bounce) {
    push_back(port, b);
    pthread_cond_broadcast(&in->flow_cond);
  }
  pthread_mutex_unlock(&in->flow_lock);
  if (bounce) {
    b->nFilledLen = 0;
    pass_on(p, port, b);
  }
  return OMX_ErrorNone;
}

// An emptied buffer comes home to an output port.
OMX_ERRORTYPE FillThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !b) return OMX_ErrorBadParameter;
  omx_base_PortType* port = port_of(p, b->nOutputPortIndex);
  if (!port || is_input(port)) return OMX_ErrorBadPortIndex;
  Internal* in = in_of(p);
  pthread_mutex_lock(&in->flow_lock);
  if (!own_buffer(port, b)) {
    pthread_mutex_unlock(&in->flow_lock);
    return OMX_ErrorBadParameter;
  }
  // Buffers are accepted here whether or not the component is returning, because the move to idle
  // waits for exactly these. The lengths are reset before queueing, so the next fill starts from
  // an empty buffer.
  b->nFilledLen = 0;
  b->nOffset = 0;
  push_back(port, b);
  // The buffer thread and a state change can both wait on this condition, so a single signal might
  // wake the wrong one.
  pthread_cond_broadcast(&in->flow_cond);
  pthread_mutex_unlock(&in->flow_lock);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE ComponentDeInit(OMX_HANDLETYPE h) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !p->destructor) return OMX_ErrorBadParameter;
  return p->destructor(h);
}

OMX_ERRORTYPE base_constructor(OMX_COMPONENTTYPE* h, OMX_STRING name, Kind kind) {
  if (!h) return OMX_ErrorBadParameter;
  auto* p = static_cast<omx_base_component_PrivateType*>(h->pComponentPrivate);
  // A private record already set by the caller is kept, with the ports and port counts it holds.
  // base_destructor releases it with free, so it must come from malloc or calloc.
  if (!p) {
    p = static_cast<omx_base_component_PrivateType*>(calloc(1, sizeof(omx_base_component_PrivateType)));
    if (!p) return OMX_ErrorInsufficientResources;
    h->pComponentPrivate = p;
  }
  auto* in = static_cast<Internal*>(calloc(1, sizeof(Internal)));
  char* copy = strdup(name ? name : "");
  if (!in || !copy) {
    free(in);
    free(copy);
    return OMX_ErrorInsufficientResources;
  }
  in->kind = kind;
  pthread_mutex_init(&in->msg_lock, nullptr);
  pthread_cond_init(&in->msg_cond, nullptr);
  pthread_mutex_init(&in->flow_lock, nullptr);
  pthread_cond_init(&in->flow_cond, nullptr);
  p->internal = in;
  p->openmaxStandComp = h;
  p->name = copy;
  p->state = OMX_StateLoaded;
  // setHeader writes only size and version, so port counts filled in beforehand survive.
  for (int d = 0; d < 4; d++) setHeader(&p->sPortTypesParam[d], sizeof(OMX_PORT_PARAM_TYPE));
  p->messageHandler = omx_base_component_MessageHandler;
  p->BufferMgmtFunction = kind == Kind::Source   ? omx_base_source_BufferMgmtFunction
                          : kind == Kind::Filter ? omx_base_filter_BufferMgmtFunction
                                                 : omx_base_sink_twoport_BufferMgmtFunction;
  setHeader(h, sizeof *h);
  h->GetComponentVersion = GetComponentVersion;
  h->SendCommand = SendCommand;
  h->GetParameter = omx_base_component_GetParameter;
  h->SetParameter = omx_base_component_SetParameter;
  h->GetConfig = omx_base_component_GetConfig;
  h->SetConfig = omx_base_component_SetConfig;
  h->GetExtensionIndex = GetExtensionIndex;
  h->GetState = omx_base_component_GetState;
  h->ComponentTunnelRequest = TunnelRequest;
  h->UseBuffer = UseBuffer;
  h->AllocateBuffer = AllocateBuffer;
  h->FreeBuffer = FreeBuffer;
  h->EmptyThisBuffer = EmptyThisBuffer;
  h->FillThisBuffer = FillThisBuffer;
  h->SetCallbacks = SetCallbacks;
  h->ComponentDeInit = ComponentDeInit;
  // The thread starts last, because it reads the private record and its internal state as soon as
  // it runs.
  if (pthread_create(&in->message_thread, nullptr, message_loop, h) != 0) {
    // A null internal tells base_destructor that there are no threads or locks to take down.
    p->internal = nullptr;
    free(in);
    free(copy);
    p->name = nullptr;
    return OMX_ErrorInsufficientResources;
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE base_destructor(OMX_COMPONENTTYPE* h) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p) return OMX_ErrorBadParameter;
  Internal* in = in_of(p);
  if (in) {
    pthread_mutex_lock(&in->msg_lock);
    in->quit = true;
    pthread_cond_signal(&in->msg_cond);
    pthread_mutex_unlock(&in->msg_lock);
    // The message thread ends first: a request still in progress could otherwise start a buffer
    // thread after the stop below. The join waits for that request, so destruction must not be
    // called from the message thread, for example inside an event callback.
    pthread_join(in->message_thread, nullptr);
    stop_buffer_thread(p);
    pthread_mutex_destroy(&in->msg_lock);
    pthread_cond_destroy(&in->msg_cond);
    pthread_mutex_destroy(&in->flow_lock);
    pthread_cond_destroy(&in->flow_cond);
    free(in);
  }
  free(p->name);
  free(p);
  h->pComponentPrivate = nullptr;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE port_constructor(OMX_COMPONENTTYPE* h, omx_base_PortType** slot, OMX_U32 index, OMX_BOOL input,
                               OMX_PORTDOMAINTYPE domain) {
  if (!h || !slot) return OMX_ErrorBadParameter;
  if (!*slot) {
    *slot = static_cast<omx_base_PortType*>(calloc(1, sizeof(omx_base_PortType)));
    if (!*slot) return OMX_ErrorInsufficientResources;
  }
  omx_base_PortType* port = *slot;
  // A record supplied in the slot is cleared as well, so it must not hold buffers at this point:
  // their pointers would be lost.
  memset(port, 0, sizeof *port);
  setHeader(&port->sPortParam, sizeof port->sPortParam);
  port->sPortParam.nPortIndex = index;
  port->sPortParam.eDir = input ? OMX_DirInput : OMX_DirOutput;
  // Two buffers of size 0 are only a starting point; the component sets its needs, and a tunnel
  // raises both values to the peer's if those are larger.
  port->sPortParam.nBufferCountActual = 2;
  port->sPortParam.nBufferCountMin = 1;
  port->sPortParam.nBufferSize = 0;
  port->sPortParam.bEnabled = OMX_TRUE;
  port->sPortParam.eDomain = domain;
  port->hComponent = h;
  port->eBufferSupplier = OMX_BufferSupplyUnspecified;
  port->PortDestructor = base_port_Destructor;
  return OMX_ErrorNone;
}

// ---- buffer threads --------------------------------------------------------------

bool wait_for(Internal* in, const auto& ready) {
  // Returns true with flow_lock still held, so the caller can pop what ready() found before anyone
  // changes the queues; the caller then unlocks. A stop wins over waiting buffers, which
  // to_idle_from_executing sends back. ready() runs under the lock and may be called many times.
  pthread_mutex_lock(&in->flow_lock);
  while (!in->stop_buffers && !ready()) pthread_cond_wait(&in->flow_cond, &in->flow_lock);
  bool go = !in->stop_buffers;
  if (!go) pthread_mutex_unlock(&in->flow_lock);
  return go;  // locked when true
}

}  // namespace

extern "C" {

int tsem_init(tsem_t* t, unsigned int count) {
  if (!t) return -1;
  if (pthread_mutex_init(&t->mutex, nullptr) != 0) return -1;
  if (pthread_cond_init(&t->condition, nullptr) != 0) {
    pthread_mutex_destroy(&t->mutex);
    return -1;
  }
  t->semval = count;
  return 0;
}
void tsem_deinit(tsem_t* t) {
  pthread_mutex_destroy(&t->mutex);
  pthread_cond_destroy(&t->condition);
}
void tsem_down(tsem_t* t) {
  // Waits until the count is positive and takes one. The count is tested again after each wake-up,
  // since another thread may have taken it first.
  pthread_mutex_lock(&t->mutex);
  while (t->semval == 0) pthread_cond_wait(&t->condition, &t->mutex);
  t->semval--;
  pthread_mutex_unlock(&t->mutex);
}
void tsem_up(tsem_t* t) {
  pthread_mutex_lock(&t->mutex);
  // The count remembers an up that nobody was waiting for, so the next down passes at once. Each
  // up lets one waiter through, which is why a signal is enough.
  t->semval++;
  pthread_cond_signal(&t->condition);
  pthread_mutex_unlock(&t->mutex);
}
void tsem_reset(tsem_t* t) {
  pthread_mutex_lock(&t->mutex);
  // Drops ups not yet consumed; threads already waiting go on waiting.
  t->semval = 0;
  pthread_mutex_unlock(&t->mutex);
}

void setHeader(OMX_PTR header, OMX_U32 size) {
  if (!header) return;
  // Relies on OpenMAX structures beginning with a 32-bit size followed by a 32-bit version. Only
  // these 8 bytes are written, so the remaining fields keep their values.
  auto* u = static_cast<OMX_U32*>(header);
  u[0] = size;
  OMX_VERSIONTYPE v;
  v.s.nVersionMajor = OMX_VERSION_MAJOR;
  v.s.nVersionMinor = OMX_VERSION_MINOR;
  v.s.nRevision = OMX_VERSION_REVISION;
  v.s.nStep = OMX_VERSION_STEP;
  u[1] = v.nVersion;
}

OMX_ERRORTYPE omx_base_source_Constructor(OMX_COMPONENTTYPE* h, OMX_STRING name) {
  OMX_ERRORTYPE e = base_constructor(h, name, Kind::Source);
  // The lambda captures nothing and so converts to a plain function pointer; it turns the untyped
  // handle into the component pointer the destructor takes. ComponentDeInit reaches it through
  // this field.
  if (e == OMX_ErrorNone) priv_of(h)->destructor = [](OMX_HANDLETYPE x) { return omx_base_source_Destructor(static_cast<OMX_COMPONENTTYPE*>(x)); };
  return e;
}
OMX_ERRORTYPE omx_base_filter_Constructor(OMX_COMPONENTTYPE* h, OMX_STRING name) {
  OMX_ERRORTYPE e = base_constructor(h, name, Kind::Filter);
  if (e == OMX_ErrorNone) priv_of(h)->destructor = [](OMX_HANDLETYPE x) { return omx_base_filter_Destructor(static_cast<OMX_COMPONENTTYPE*>(x)); };
  return e;
}
OMX_ERRORTYPE omx_base_sink_Constructor(OMX_COMPONENTTYPE* h, OMX_STRING name) {
  OMX_ERRORTYPE e = base_constructor(h, name, Kind::Sink);
  if (e == OMX_ErrorNone) priv_of(h)->destructor = [](OMX_HANDLETYPE x) { return omx_base_sink_Destructor(static_cast<OMX_COMPONENTTYPE*>(x)); };
  return e;
}
OMX_ERRORTYPE omx_base_source_Destructor(OMX_COMPONENTTYPE* h) { return base_destructor(h); }
OMX_ERRORTYPE omx_base_filter_Destructor(OMX_COMPONENTTYPE* h) { return base_destructor(h); }
OMX_ERRORTYPE omx_base_sink_Destructor(OMX_COMPONENTTYPE* h) { return base_destructor(h); }

OMX_ERRORTYPE base_audio_port_Constructor(OMX_COMPONENTTYPE* h, omx_base_PortType** slot, OMX_U32 index,
                                          OMX_BOOL input) {
  OMX_ERRORTYPE e = port_constructor(h, slot, index, input, OMX_PortDomainAudio);
  // The shared constructor clears the format, so the encoding can be filled in only after it
  // succeeds.
  if (e == OMX_ErrorNone) (*slot)->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
  return e;
}
OMX_ERRORTYPE base_video_port_Constructor(OMX_COMPONENTTYPE* h, omx_base_PortType** slot, OMX_U32 index,
                                          OMX_BOOL input) {
  OMX_ERRORTYPE e = port_constructor(h, slot, index, input, OMX_PortDomainVideo);
  if (e == OMX_ErrorNone) (*slot)->sPortParam.format.video.eCompressionFormat = OMX_VIDEO_CodingUnused;
  return e;
}

// Frees the port record; buffers the port still holds go with it.
OMX_ERRORTYPE base_port_Destructor(omx_base_PortType* port) {
  if (!port) return OMX_ErrorBadParameter;
  // Neither flow_lock is taken nor a tunnel peer detached here, so the component has to be back in
  // loaded and its buffer thread gone.
  detach(port);
  free(port);
  return OMX_ErrorNone;
}

void* omx_base_source_BufferMgmtFunction(void* arg) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(arg);
  omx_base_component_PrivateType* p = priv_of(h);
  Internal* in = in_of(p);
  // Counted once as the thread starts, so the set of ports must not change while the component is
  // executing.
  OMX_U32 n = port_count(p);
  for (;;) {
    omx_base_PortType* ready = nullptr;
    if (!wait_for(in, [&] {
          // The search starts at index 0 each time, so of several output ports with free buffers
          // the lowest is served first.
          for (OMX_U32 i = 0; i < n && !ready; i++)
            if (p->ports[i] && !is_input(p->ports[i]) && p->ports[i]->nQueueCount) ready = p->ports[i];
          return ready != nullptr;
        }))
      break;
    OMX_BUFFERHEADERTYPE* b = pop(ready);
    pthread_mutex_unlock(&in->flow_lock);
    if (p->BufferMgmtCallback) p->BufferMgmtCallback(h, b, nullptr);
    // A length above 0 means the callback produced data, which goes downstream. With 0 the buffer
    // returns to the front of its queue and is offered to the callback again.
    if (b->nFilledLen > 0) pass_on(p, ready, b);
    else give_back(p, ready, b);
  }
  return nullptr;
}

void* omx_base_filter_BufferMgmtFunction(void* arg) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(arg);
  omx_base_component_PrivateType* p = priv_of(h);
  Internal* in = in_of(p);
  OMX_U32 n = port_count(p);
  for (;;) {
    omx_base_PortType *ip = nullptr, *op = nullptr;
    if (!wait_for(in, [&] {
          // Cleared on each evaluation, because an earlier one may have found only one side; a
          // pair counts only when input and output are both ready under the same lock.
          ip = op = nullptr;
          for (OMX_U32 i = 0; i < n; i++) {
            omx_base_PortType* port = p->ports[i];
            if (!port || !port->nQueueCount) continue;
            if (is_input(port) && !ip) ip = port;
            if (!is_input(port) && !op) op = port;
          }
          return ip && op;
        }))
      break;
    OMX_BUFFERHEADERTYPE* ib = pop(ip);
    OMX_BUFFERHEADERTYPE* ob = pop(op);
    pthread_mutex_unlock(&in->flow_lock);
    if (p->BufferMgmtCallback) p->BufferMgmtCallback(h, ib, ob);
    if (ob->nFilledLen > 0) pass_on(p, op, ob);
    else give_back(p, op, ob);
    // The input is released only once the callback has set its length to 0, independently of the
    // output. If it uses 1000 of 3000 bytes and leaves 2000, the same input comes back with the
    // next output buffer.
    if (ib->nFilledLen == 0) pass_on(p, ip, ib);
    else give_back(p, ip, ib);
  }
  return nullptr;
}

void* omx_base_sink_twoport_BufferMgmtFunction(void* arg) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(arg);
  omx_base_component_PrivateType* p = priv_of(h);
  Internal* in = in_of(p);
  OMX_U32 n = port_count(p), next = 0;
  for (;;) {
    omx_base_PortType* ready = nullptr;
    // Ports take turns so that one busy port does not starve the other.
    if (!wait_for(in, [&] {
          for (OMX_U32 k = 0; k < n && !ready; k++) {
            omx_base_PortType* port = p->ports[(next + k) % n];
            // The next search starts behind the port just served. With two ports both ready and
            // next at 0, port 0 is taken and next becomes 1, then port 1 is taken and (1 + 0 + 1)
            // % 2 gives 0.
            if (port && is_input(port) && port->nQueueCount) ready = port, next = (next + k + 1) % n;
          }
          return ready != nullptr;
        }))
      break;
    OMX_BUFFERHEADERTYPE* b = pop(ready);
    pthread_mutex_unlock(&in->flow_lock);
    if (p->BufferMgmtCallback) p->BufferMgmtCallback(h, b, nullptr);
    // A buffer the callback did not finish stays first at its port, but the turn has already moved
    // on, so the other port can be served in between.
    if (b->nFilledLen == 0) pass_on(p, ready, b);
    else give_back(p, ready, b);
  }
  return nullptr;
}

OMX_ERRORTYPE omx_base_component_GetState(OMX_HANDLETYPE h, OMX_STATETYPE* state) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !state) return OMX_ErrorBadParameter;
  *state = load_state(p);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_base_component_GetParameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !param) return OMX_ErrorBadParameter;
  switch (index) {
    case OMX_IndexParamPortDefinition: {
      // The caller fills in nPortIndex first; the rest of the structure is overwritten with the
      // port's definition.
      auto* d = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(param);
      omx_base_PortType* port = port_of(p, d->nPortIndex);
      if (!port) return OMX_ErrorBadPortIndex;
      Internal* in = in_of(p);
      // attach and detach change bPopulated under this lock, so the copy is taken under it too.
      pthread_mutex_lock(&in->flow_lock);
      *d = port->sPortParam;
      pthread_mutex_unlock(&in->flow_lock);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamCompBufferSupplier: {
      auto* s = static_cast<OMX_PARAM_BUFFERSUPPLIERTYPE*>(param);
      omx_base_PortType* port = port_of(p, s->nPortIndex);
      if (!port) return OMX_ErrorBadPortIndex;
      s->eBufferSupplier = port->eBufferSupplier;
      return OMX_ErrorNone;
    }
    default:
      return OMX_ErrorUnsupportedIndex;
  }
}

OMX_ERRORTYPE omx_base_component_SetParameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR param) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !param) return OMX_ErrorBadParameter;
  switch (index) {
    case OMX_IndexParamPortDefinition: {
      auto* d = static_cast<const OMX_PARAM_PORTDEFINITIONTYPE*>(param);
      omx_base_PortType* port = port_of(p, d->nPortIndex);
      if (!port) return OMX_ErrorBadPortIndex;
      // Buffers are allocated from these values on the way to idle, so a later change would no
      // longer match them.
      if (load_state(p) != OMX_StateLoaded) return OMX_ErrorIncorrectStateOperation;
      if (d->nBufferCountActual < port->sPortParam.nBufferCountMin) return OMX_ErrorBadParameter;
      // Only count, size and format are taken over. Direction, domain, minimum count and the
      // enabled flag in the caller's structure are ignored.
      port->sPortParam.nBufferCountActual = d->nBufferCountActual;
      port->sPortParam.nBufferSize = d->nBufferSize;
      port->sPortParam.format = d->format;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamCompBufferSupplier: {
      auto* s = static_cast<const OMX_PARAM_BUFFERSUPPLIERTYPE*>(param);
      omx_base_PortType* port = port_of(p, s->nPortIndex);
      if (!port) return OMX_ErrorBadPortIndex;
      if (load_state(p) != OMX_StateLoaded) return OMX_ErrorIncorrectStateOperation;
      // Unspecified is accepted as well; supplies() then treats the output port as the supplier.
      if (s->eBufferSupplier > OMX_BufferSupplyOutput) return OMX_ErrorBadParameter;
      // Both ends of a tunnel agree on who supplies.
      port->eBufferSupplier = s->eBufferSupplier;
      if (omx_base_PortType* peer = port->hTunneledComponent ? peer_port(port) : nullptr)
        peer->eBufferSupplier = s->eBufferSupplier;
      return OMX_ErrorNone;
    }
    default:
      return OMX_ErrorUnsupportedIndex;
  }
}

OMX_ERRORTYPE omx_base_component_SetConfig(OMX_HANDLETYPE h, OMX_INDEXTYPE, OMX_PTR) {
  // The base has no configuration settings, so with a valid handle each index is unsupported.
  return priv_of(h) ? OMX_ErrorUnsupportedIndex : OMX_ErrorBadParameter;
}
OMX_ERRORTYPE omx_base_component_GetConfig(OMX_HANDLETYPE h, OMX_INDEXTYPE, OMX_PTR) {
  return priv_of(h) ? OMX_ErrorUnsupportedIndex : OMX_ErrorBadParameter;
}

OMX_ERRORTYPE omx_base_component_MessageHandler(OMX_HANDLETYPE h, internalRequestMessageType* m) {
  omx_base_component_PrivateType* p = priv_of(h);
  if (!p || !m) return OMX_ErrorBadParameter;
  // SendCommand also accepts the other standard commands, but here they end in a not-implemented
  // error event. set_state runs on the message thread and may block it until the peers follow.
  OMX_ERRORTYPE e = m->messageType == OMX_CommandStateSet ? set_state(p, (OMX_STATETYPE)m->messageParam)
                                                          : OMX_ErrorNotImplemented;
  if (p->callbacks && p->callbacks->EventHandler) {
    // Success reports the command and the new state; failure carries the error code instead.
    // Asking for the state the component is already in counts as a failure, with
    // OMX_ErrorSameState.
    if (e == OMX_ErrorNone)
      p->callbacks->EventHandler(h, p->callbackData, OMX_EventCmdComplete, (OMX_U32)m->messageType,
                                 (OMX_U32)m->messageParam, nullptr);
    else
      p->callbacks->EventHandler(h, p->callbackData, OMX_EventError, (OMX_U32)e, 0, nullptr);
  }
  return e;
}

OMX_ERRORTYPE OMX_SetupTunnel(OMX_HANDLETYPE out, OMX_U32 out_port, OMX_HANDLETYPE inp, OMX_U32 in_port) {
  omx_base_component_PrivateType* po = priv_of(out);
  omx_base_component_PrivateType* pi = priv_of(inp);
  // A component cannot be tunnelled to itself.
  if (!po || !pi || po == pi) return OMX_ErrorBadParameter;
  omx_base_PortType* o = port_of(po, out_port);
  omx_base_PortType* i = port_of(pi, in_port);
  if (!o || !i) return OMX_ErrorBadPortIndex;
  if (is_input(o) || !is_input(i) || o->sPortParam.eDomain != i->sPortParam.eDomain)
    return OMX_ErrorPortsNotCompatible;
  // Both ends must be loaded, because the supplier and the buffer sizes are worked out from the
  // tunnel when they go to idle.
  if (load_state(po) != OMX_StateLoaded || load_state(pi) != OMX_StateLoaded) return OMX_ErrorIncorrectStateOperation;
  // Each end records the other's handle and port index; pass_on and peer_port follow these links.
  o->hTunneledComponent = inp;
  o->nTunneledPort = in_port;
  i->hTunneledComponent = out;
  i->nTunneledPort = out_port;
  // Replaces a supplier chosen earlier on either port. To have the input side supply, set that
  // parameter after the tunnel is made.
  o->eBufferSupplier = i->eBufferSupplier = OMX_BufferSupplyOutput;
  return OMX_ErrorNone;
}

}  // extern "C"
