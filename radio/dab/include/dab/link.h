#pragma once
// Host side of the DAB chip link: pin and SPI devices, framing in both
// directions, the transmit ring the tasks queue commands into, the receive
// path feeding the message handler, and the wait for a command's reply.
// One link per process; the link thread calls SYS_Process every 100 us.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dab {

// A reply status byte: 0xF0 while awaited, then the chip's status.
using ReplyStatus = std::atomic<uint8_t>;

// Handler of chip messages: frame type (or the first byte of a raw
// message), the message bytes and their count.
using MsgHandler = void (*)(uint8_t type, const uint8_t* msg, int len);

constexpr int kRingSlots = 20;
constexpr int kSlotSize = 512;
constexpr int kMaxFrameMessage = 248;  // message bytes one host frame can carry
constexpr int kSpiBufferSize = 2048;
constexpr int kRxBufferSize = 8192;

// Opens the devices (a failure logged and left: the start goes on) and
// registers the handler.
int SYS_Open(MsgHandler handler);
// True when both devices are open; else opens what is missing, no sooner
// than a second after the last try: the chip's reset step calls it before
// each reset, so the link serves once the devices come back, and nothing is
// read from a device that is not open. A failure is logged when it starts,
// then once a minute with its count, and its end.
bool SYS_ReopenDevices();
int SYS_Register(int kind, MsgHandler handler);
void SN_Reset();
int PIN_Open();
int PIN_GetIrq(int which);
int PIN_SetCs(int level);
int SPI_Open();
int SPI_Write(const uint8_t* bytes, int n);
int SPI_Read(uint8_t* dest, int n);
int MsgSend(const uint8_t* msg, int n);
int MsgRcv(uint8_t* buffer, int size, int* out_len);
int SYS_SendMessage(int n, const uint8_t* message);
void SYS_Process();
int SYS_WaitReply(ReplyStatus* status, int seconds);

// One command and its reply: arms the reply slot, sends with `send` (0 when
// queued) and waits. A reply that lands before the wait begins is kept.
// False when the send or the reply fails.
constexpr int kReplySeconds = 2;
template <typename Send>
bool SYS_Command(Send send, ReplyStatus* status, int seconds = kReplySeconds) {
  if (!status) return false;
  status->store(0xF0);
  if (send() != 0) return false;
  return SYS_WaitReply(status, seconds) == 0;
}
int set_dab_ant_power(int value);

// Closes the devices and forgets the registration and queued messages
// (engine restart and tests).
void SYS_Close();
// Number of messages waiting in the transmit ring.
int SYS_QueuedMessages();

}  // namespace dab
