// Device records, writes through the device's transport and the
// demultiplexer that hands received bytes to the iAP1 or the iAP2 parser.
#define LOG_TAG "appledevd"
#include <atomic>
#include <appledevd/config.h>
#include <appledevd/devices.h>
#include <appledevd/usb.h>
#include <iap1/iap1.h>
#include <iap2link/iAP2FileTransfer.h>
#include <iap2link/iAP2Link.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <iap2link/iAP2Packet.h>
#include <iap2control/control.h>
#include <log/log.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "writequeue.h"

namespace {

// Keeps the context's list of devices and moves bytes between each device's transport and its
// protocol. Received bytes enter at ipod_device_recv and are cut into iAP1 frames, which are
// posted on, or iAP2 packets, which go to the link's run loop and come back as payloads by session
// number. Outgoing bytes, from the link among others, meet in ipod_transport_write. A device is
// added, given a link, and finally unlinked, unbound from its clients and freed, in that order.
// The context mutex guards the list; partial input lives in the device's io between calls.
const uint8_t kDetect[6] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

ipod_device_io* io_of(ipod_device_session* d) { return d->io; }

iap1_frame* frame_of(ipod_device_io* io) { return io->partial_frame; }

void drop_frame(ipod_device_io* io) {
  iap1_frame_free(io->partial_frame);
  io->partial_frame = nullptr;
}

void drop_packet(ipod_device_io* io) {
  if (io->partial_packet) iAP2PacketDelete(io->partial_packet);
  io->partial_packet = nullptr;
}

// Feeds the iAP1 frame parser; returns the bytes consumed.
uint32_t feed_iap1(ipod_device_session* d, const uint8_t* b, uint32_t n) {
  ipod_device_io* io = io_of(d);
  uint32_t used;
  if (io->partial_frame) {
    iap1_frame* f = frame_of(io);
    // Takes no more than this frame is expected to need, so that the start of a following frame
    // stays with the caller. A payload of 10 with 4 collected asks for 8 bytes. When nothing is
    // known to be missing, the whole chunk is offered.
    uint32_t want = f->payload_length > f->collected ? f->payload_length - f->collected + 2 : n;
    if (want == 0 || want > n) want = n;
    int start = 0;
    used = iap1_parse_bytes(b, want, f, &start);
    if (f->parser_state == IAP1_PARSE_ERROR) drop_frame(io);
  } else {
    io->partial_frame = iap1_frame_new();
    int start = 0;
    used = iap1_parse_bytes(b, n, io->partial_frame, &start);
    // A chunk in which no frame starts, or whose first frame is bad, is consumed whole.
    if (!start || io->partial_frame->parser_state == IAP1_PARSE_ERROR) {
      drop_frame(io);
      return n;
    }
  }
  // States above 5 end the frame. A complete one is posted and others are just dropped; either way
  // the frame is freed at once and the next bytes begin a new one.
  if (io->partial_frame && io->partial_frame->parser_state > 5) {
    if (io->partial_frame->parser_state == IAP1_PARSE_COMPLETE)
      iap1_post_received_frame(d, io->partial_frame);
    drop_frame(io);
  }
  return used > n ? n : used;
}

void switch_to_iap1(ipod_device_session* d) {
  ipod_device_io* io = io_of(d);
  // The link's own thread may be reading it until the release joins it.
  void* rl = std::atomic_ref<void*>(d->link_run_loop).exchange(nullptr);
  // The release takes the packet with the link.
  if (io->partial_packet && rl) {
    iAP2PacketDelete(io->partial_packet);
  }
  io->partial_packet = nullptr;
  // Released before the protocol changes, so the link thread has ended when iAP1 takes over.
  // ipod_device_recv asks for the protocol on each round, so the rest of the same chunk already
  // goes to the iAP1 parser.
  if (rl) iAP2LinkRunLoopRelease(static_cast<iAP2LinkRunLoop*>(rl));
  ipod_device_set_protocol(d, 1);
  d->protocol_started = 1;
  ipod_broadcast_event(d, "protocolinuse", serialize_int(1));
  iap1_post_start(d->context, d->session, 1);
}

// Feeds the iAP2 packet parser; returns the bytes consumed.
uint32_t feed_iap2(ipod_device_session* d, const uint8_t* b, uint32_t n) {
  ipod_device_io* io = io_of(d);
  auto* rl = static_cast<iAP2LinkRunLoop*>(d->link_run_loop);
  // The largest packet accepted: the link's payload limit plus 10, or 65535 + 10 = 65545 without a
  // link.
  uint32_t max = (rl ? iAP2LinkMaxPayloadForDevice(rl->link) : 0xFFFFu) + 10;
  uint32_t used = 0, errors = 0, starts = 0;
  uint8_t detect = 0;
  if (io->partial_packet) {
    iAP2Packet* p = io->partial_packet;
    // One byte more than is missing: a packet of 100 with 60 received asks for 41, cut down to
    // what the chunk holds.
    uint32_t want = p->packetLen > p->recvLen ? p->packetLen - p->recvLen + 1u : n;
    if (want == 0 || want > n) want = n;
    used = iAP2PacketFeedBytes(b, want, p, max, &detect, &errors, &starts);
    if (errors && p->state <= kiAP2PacketParseStatePAYLOADCHK) {
      drop_packet(io);
      // Never returns 0 for a nonempty chunk, so the caller's loop moves on after a bad packet.
      return used ? used : n;
    }
  } else {
    // With a link the packet comes from the link itself, otherwise from a plain buffer. If there
    // is none to be had, the chunk is thrown away.
    iAP2Packet* p = rl ? iAP2LinkTakeRecvPacket(rl->link) : iAP2PacketCreateRecvBuffer(max);
    if (!p) return n;
    io->partial_packet = p;
    used = iAP2PacketFeedBytes(b, n, p, max, &detect, &errors, &starts);
    // A packet completed after an error in the same feed still counts; only
    // an unfinished one is dropped.
    // A lone 0xFF at the end of a chunk is a packet that has started.
    bool started = starts || p->state != kiAP2PacketParseStateSOP1;
    if ((!started || errors) && p->state <= kiAP2PacketParseStatePAYLOADCHK) {
      drop_packet(io);
      return used ? used : n;
    }
  }
  iAP2Packet* p = io->partial_packet;
  // The iAP1 answer is 8 bytes; the packet parser wants a ninth (a header
  // checksum) before it names it, which a device may never send.
  bool iap1_answer = p && p->state == kiAP2PacketParseStateCHK && p->recvLen == 8 &&
                     memcmp(p->pckData, kiAP2DetectBadAckSeq, 8) == 0;
  if (p && (p->state == kiAP2PacketParseStateDETECTBAD || iap1_answer)) {
    // The link and the partial packet are gone after this call, so p and rl must not be used
    // again; what follows reads only the count.
    switch_to_iap1(d);
  } else if (p && p->state > kiAP2PacketParseStatePAYLOADCHK) {
    // Cleared first because the packet now belongs to the run loop, or is deleted here without
    // one; a later drop_packet must not delete it again.
    io->partial_packet = nullptr;
    if (rl)
      iAP2LinkRunLoopOfferPacket(rl, p);
    else
      iAP2PacketDelete(p);
  }
  return used > n ? n : used;
}

void link_params(const ipod_device_session* d, iAP2LinkSynParams* p) {
  memset(p, 0, sizeof(*p));
  p->version = 1;
  p->maxRetransmissions = 30;
  // Tested before the transport, so a USB device in host mode gets these larger windows and not
  // the ones below.
  if (d->usb_host_mode != 0) {
    p->maxOutstanding = 64;
    p->maxCumAck = 20;
    p->maxPacketSize = 25000;
    p->retransmitTimeout = 2000;
    p->cumAckTimeout = 1000;
  } else if (d->transport == IPOD_TRANSPORT_USB) {
    p->maxOutstanding = 5;
    p->maxCumAck = 3;
    p->maxPacketSize = 4000;
    p->retransmitTimeout = 2000;
    p->cumAckTimeout = 22;
  } else {
    p->maxOutstanding = 5;
    p->maxCumAck = 10;
    p->maxPacketSize = 2048;
    p->retransmitTimeout = 1500;
    p->cumAckTimeout = 72;
  }
  // The leading numbers 1, 2 and 3 are the session numbers the data callback switches on, so both
  // places must agree. The third is offered only if the context has EAP protocols.
  p->sessions[0] = {1, 0, 2};
  p->sessions[1] = {2, 1, 1};
  p->numSessions = 2;
  if (d->context && d->context->eap_protocol_count > 0) {
    p->sessions[2] = {3, 2, 1};
    p->numSessions = 3;
  }
}

ipod_device_session* device_of(iAP2Link* link) {
  // The link's context is its run loop, which in turn holds the device. Callers must be ready for
  // null.
  if (!link || !link->context) return nullptr;
  return static_cast<ipod_device_session*>(static_cast<iAP2LinkRunLoop*>(link->context)->device);
}

// The run loop must be released first, since its thread reaches this state through its callbacks.
// The helpers take the device, so d->io stays set until they are done. It is cleared last, which
// makes a second call harmless.
void free_io(ipod_device_session* d) {
  ipod_device_io* io = d->io;
  if (!io) return;
  drop_frame(io);
  drop_packet(io);
  iap2_control_free(d);
  ipod_usb_free(d);
  ipod_write_queue_free(d);
  for (auto*& t : io->transfers) {
    if (t) iAP2FileTransferDelete(t);
    t = nullptr;
  }
  ipod_device_state& s = io->state;
  for (char* text : {s.title, s.artist, s.extra_text, s.album, s.media_library_uid,
                     s.bluetooth_connection, s.artwork_name})
    free(text);
  free(io);
  d->io = nullptr;
}

// The link thread is joined in the release hook, outside every device and
// context lock.
void release_and_free(ipod_device_session* d) { ipod_device_free(d->context, d); }

}  // namespace

extern "C" {

void ipod_device_io_release(ipod_device_session* r) {
  // The exchange gives the run loop to one taker, here or in switch_to_iap1, so it is released
  // once. The partial packet is deleted while its link still exists, and the rest goes after the
  // link thread has been joined.
  void* rl = std::atomic_ref<void*>(r->link_run_loop).exchange(nullptr);
  if (r->io) drop_packet(r->io);
  if (rl) iAP2LinkRunLoopRelease(static_cast<iAP2LinkRunLoop*>(rl));
  free_io(r);
}

ipod_device_session* ipod_device_add(ipod_daemon_context* ctx) {
  ALOGI("================= ADD IPOD\n");
  int limit = config_get_max_devices();
  // A limit of 0 or less means no limit.
  if (limit > 0 && ipod_device_count(ctx) == limit) {
    ALOGI("================= ADD IPOD FAILED: max number of devices: %d\n", limit);
    return nullptr;
  }
  // Short of memory for its record, its transport state or its write
  // queue: none is added (the transport refuses the phone).
  ipod_device_session* d = ipod_device_new(ctx);
  auto* io = d ? static_cast<ipod_device_io*>(calloc(1, sizeof(ipod_device_io))) : nullptr;
  ipod_write_queue* out = io ? ipod_write_queue_new() : nullptr;
  // Each step above runs only if the one before it succeeded, so this one test covers all three
  // failures.
  if (!out) {
    ALOGE("================= ADD IPOD FAILED: no memory for a device");
    // Not yet attached to the device, so freeing the device would not free it.
    free(io);
    if (d) ipod_device_free(ctx, d);
    return nullptr;
  }
  // The zeroes from calloc would be a valid descriptor; -1 means not open.
  io->tty_fd = io->bt_fd = io->carplay_fd = -1;
  io->out = out;
  io->role_switch_status = 0;
  d->io = io;
  d->rfcomm_id = 255;
  // Listed only when fully set up, because other threads can find it from here on. The newest
  // device becomes the head.
  pthread_mutex_lock(&ctx->mutex);
  d->next = ctx->devices;
  ctx->devices = d;
  pthread_mutex_unlock(&ctx->mutex);
  return d;
}

int ipod_device_remove(ipod_daemon_context* ctx, ipod_device_session* d) {
  ALOGI("================= REMOVE IPOD\n");
  pthread_mutex_lock(&ctx->mutex);
  bool found = false;
  // Walks the links themselves, so the head needs no special case. A pointer that is not in the
  // list is merely compared, not followed, and gives 0.
  for (ipod_device_session** pp = &ctx->devices; *pp; pp = &(*pp)->next) {
    if (*pp == d) {
      *pp = d->next;
      found = true;
      break;
    }
  }
  pthread_mutex_unlock(&ctx->mutex);
  if (!found) return 0;
  // The context mutex has been let go, so this function does not hold the two together. Being off
  // the list already, the device cannot be found by a new lookup while clients are unbound.
  pthread_mutex_lock(&d->mutex);
  client_unbind_device(ctx, d);
  pthread_mutex_unlock(&d->mutex);
  release_and_free(d);
  return 1;
}

int ipod_device_remove_all(ipod_daemon_context* ctx) {
  for (;;) {
    // Takes the head off one at a time and frees it with no lock held, since freeing waits for the
    // link thread.
    pthread_mutex_lock(&ctx->mutex);
    ipod_device_session* d = ctx->devices;
    if (d) ctx->devices = d->next;
    pthread_mutex_unlock(&ctx->mutex);
    if (!d) break;
    pthread_mutex_lock(&d->mutex);
    client_unbind_device(ctx, d);
    pthread_mutex_unlock(&d->mutex);
    release_and_free(d);
  }
  return 1;
}

int ipod_device_count(ipod_daemon_context* ctx) {
  pthread_mutex_lock(&ctx->mutex);
  int n = 0;
  for (ipod_device_session* d = ctx->devices; d; d = d->next) n++;
  pthread_mutex_unlock(&ctx->mutex);
  return n;
}

ipod_device_session* ipod_device_at(ipod_daemon_context* ctx, int position) {
  pthread_mutex_lock(&ctx->mutex);
  // Position 0 is the device added last. A negative position or one past the end gives null. The
  // result is usable only until that device is removed.
  ipod_device_session* d = position < 0 ? nullptr : ctx->devices;
  for (int i = 0; d && i < position; i++) d = d->next;
  pthread_mutex_unlock(&ctx->mutex);
  return d;
}

ipod_device_session* ipod_device_find_usb(ipod_daemon_context* ctx, int bus, int address) {
  pthread_mutex_lock(&ctx->mutex);
  ipod_device_session* d = ctx->devices;
  while (d && !(d->usb_bus == bus && d->usb_address == address)) d = d->next;
  pthread_mutex_unlock(&ctx->mutex);
  return d;
}

ipod_device_session* ipod_device_find(ipod_device_session* list, uint32_t id) {
  while (list && list->id != id) list = list->next;
  return list;
}

void ipod_string_list_free(char** list, int count) {
  if (!list) return;
  for (int i = 0; i < count; i++) free(list[i]);
  free(list);
}

int ipod_bt_write(ipod_device_session* d, const uint8_t* b, uint32_t n) {
  ipod_device_io* io = io_of(d);
  // Without io there is no queue to write to, and the result is -1.
  return io ? ipod_write_queue_write(d, &io->bt_fd, b, n) : -1;
}

int ipod_carplay_write(ipod_device_session* d, const uint8_t* b, uint32_t n) {
  ipod_device_io* io = io_of(d);
  return io ? ipod_write_queue_write(d, &io->carplay_fd, b, n) : -1;
}

int host_tty_write(ipod_device_session* d, const uint8_t* b, uint32_t n) {
  ipod_device_io* io = io_of(d);
  return io ? ipod_write_queue_write(d, &io->tty_fd, b, n) : -1;
}

void ipod_transport_write(ipod_device_session* d, const uint8_t* bytes, uint32_t length) {
  if (!d || (!bytes && length)) return;
  // Most packets fit on the stack; a larger one that finds no memory is
  // lost as on the wire (the link sends it again).
  uint8_t small[2048];
  // One byte is kept free for the prefix below: 2047 bytes still fit on the stack, 2048 go to the
  // heap.
  uint8_t* buf = length + 1 <= sizeof small ? small : static_cast<uint8_t*>(malloc(length + 1));
  if (!buf) {
    ALOGE("device %u: no memory for %u bytes to write", d->id, length);
    return;
  }
  uint32_t n = length;
  bool usb_device_mode = d->transport == IPOD_TRANSPORT_USB && d->usb_host_mode != 1;
  // Outside USB device mode, a frame beginning 55 goes out as FF 55 and one byte longer. Anything
  // else, the detect sequence with its own FF included, is copied unchanged.
  if (length && bytes[0] == 0x55 && !usb_device_mode) {
    buf[0] = 0xFF;
    memcpy(buf + 1, bytes, length);
    n++;
  } else if (length) {
    memcpy(buf, bytes, length);
  }
  switch (d->transport) {
    case IPOD_TRANSPORT_USB:
      if (d->usb_host_mode == 1)
        host_tty_write(d, buf, n);
      else
        ipod_usb_queue_hid_write(d->context, d, buf, n);
      break;
    case IPOD_TRANSPORT_BLUETOOTH:
      ipod_bt_write(d, buf, n);
      break;
    case IPOD_TRANSPORT_CARPLAY:
      ipod_carplay_write(d, buf, n);
      break;
    default:
      ALOGE("No write function defined for current transport type - %d", d->transport);
  }
  // The buffer ends with this call, so the write functions must not keep a pointer to it.
  if (buf != small) free(buf);
}

void ipod_device_recv(ipod_device_session* d, const uint8_t* bytes, uint32_t length) {
  if (!d || !d->io || !bytes) return;
  // One chunk may hold several frames or packets, or change protocol midway, so the parser is
  // chosen anew for whatever is left.
  while (length > 0) {
    uint32_t used =
        ipod_device_protocol(d) == 1 ? feed_iap1(d, bytes, length) : feed_iap2(d, bytes, length);
    if (used > length) used = length;
    bytes += used;
    length -= used;
    if (length == 0 || (d->io->partial_frame && d->io->partial_packet)) break;
    // No progress and no open frame: another round would see the same bytes and never end.
    if (used == 0 && ipod_device_protocol(d) == 1 && !d->io->partial_frame) break;
    // A short tail of zeros is taken as padding: 52 bytes used of 64 leave 12 zeros, which are
    // dropped. With 16 or more left, the parser gets them.
    if (length <= 15) {
      bool zeros = true;
      for (uint32_t i = 0; i < length; i++) zeros = zeros && bytes[i] == 0;
      if (zeros) break;
    }
  }
}

int ipod_device_create_link(ipod_device_session* d) {
  ipod_daemon_context* ctx = d->context;
  bool listed = d->usb_vendor_id == 1452 &&
                (d->usb_product_id == 0x1266 || d->usb_product_id == 0x1267 ||
                 d->usb_product_id == 0x1299);
  // These devices go straight to iAP1 without a link, which counts as success.
  if (!ctx || ctx->highest_protocol_mode < 2 || listed) {
    ipod_device_set_protocol(d, 1);
    return 1;
  }
  // Its control session's state first: a phone it cannot be made for is
  // refused whole (logged), never half served.
  if (!iap2_control_new(d)) {
    errno = ENOMEM;
    return 0;
  }
  iAP2LinkSynParams p;
  link_params(d, &p);
  iAP2LinkRunLoop* rl = iAP2LinkRunLoopOpenForDevice(
      &p, d, iap2_link_send_packet_cb, ipod_iap_transport_iap2link_data_ready_callback,
      iap2_link_state_noop, iap2_send_detect, 1, 64);
  if (!rl) {
    // Short of a thread or memory: an iAP2 phone taken as iAP1 would stay
    // listed without ever being served, so the transport refuses it.
    ALOGE("iap2 link: cannot open for device %u: %s", d->id, strerror(errno ? errno : ENOMEM));
    // The control session's state stays with the device and is freed with it by free_io.
    return 0;
  }
  iAP2LinkRunLoopSetDevice(rl, d);
  // Until this is set, feed_iap2 finds no link and deletes the packets it completes.
  d->link_run_loop = rl;
  return 1;
}

void iap2_link_send_packet_cb(iAP2Link* link, iAP2Packet* packet) {
  ipod_device_session* d = device_of(link);
  if (!d || !packet) return;
  // The link's own thread, its lock held: what the phone lets the link
  // have in flight (a retransmission of all of it included) may wait.
  const iAP2LinkSynParams& p = link->negotiatedParam;
  // Twice the negotiated window: 5 packets of 4000 bytes give 40000. The casts make the product
  // size_t wide.
  ipod_write_queue_note_window(
      d, 2 * static_cast<size_t>(p.peerMaxOutstanding) * static_cast<size_t>(p.peerMaxPacketSize));
  uint8_t* b = iAP2PacketSealHeader(packet);
  ipod_transport_write(d, b, packet->packetLen);
}

void iap2_send_detect(iAP2Link* link) {
  ipod_device_session* d = device_of(link);
  if (d) ipod_transport_write(d, kDetect, sizeof(kDetect));
}

void iap2_link_state_noop(iAP2Link*, int) {}

// Payloads are sorted by the session numbers from link_params. The answer is 1 in every case, also
// for an unknown session, a payload too short to use or a device without io.
int ipod_iap_transport_iap2link_data_ready_callback(iAP2Link* link, uint8_t* bytes,
                                                   uint32_t length, uint8_t session) {
  ipod_device_session* d = device_of(link);
  if (!d || !d->io) return 1;
  switch (session) {
    case 1:
      iap2_control_receive(link, bytes, length);
      break;
    case 2: {
      if (length < 1) break;
      // The first byte names the transfer. The reference lets the slot be emptied once the
      // transfer reports that it is done; later data for an empty slot is ignored.
      iAP2FileTransfer*& t = d->io->transfers[bytes[0]];
      if (t && iAP2FileTransferHandleRecv(t, bytes, length)) {
        iAP2FileTransferDelete(t);
        t = nullptr;
      }
      break;
    }
    case 3: {
      using DataSession = void (*)(void*, ipod_device_session*, uint8_t, uint16_t, const uint8_t*,
                                   uint16_t);
      // Index 26 is where ipod_device_install_callbacks puts ipod_set_data_session; the type here
      // must match that function exactly.
      auto fn = reinterpret_cast<DataSession>(d->io->callbacks[26]);
      if (!fn) {
        ALOGE("Cannot find ipod_set_eap_datagram !\n");
        ALOGE("  %s:%d", "ipod_iap_transport_iap2link_data_ready_callback", 165);
        break;
      }
      if (length < 2) break;
      // High byte first: 01 02 is session 258. The data follows these two bytes and may be empty.
      uint16_t id = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
      fn(reinterpret_cast<void*>(2), d, 255, id, bytes + 2, static_cast<uint16_t>(length - 2));
      break;
    }
    default:
      break;
  }
  return 1;
}

}  // extern "C"
