#pragma once
// Frames on the vehicle micro-controller's UART: 16 bytes, group, id, twelve
// data bytes, 0xFE, CRC-8 of the first 15 bytes.

enum MicomGroup {
  MICOM_GRP_RVM = 0xF6,
  MICOM_GRP_AVM = 0xF8,
  MICOM_GRP_STATUS = 0xF9,
  MICOM_GRP_SOD_CLIMATE = 0xFA,
  MICOM_GRP_SOD_UPDATE = 0xFB,
  MICOM_GRP_SOD_SEND_BIN = 0xFC,
  MICOM_GRP_SOD_ALIVE = 0xFD,
  MICOM_GRP_MIC = 0xFE,
};

enum MicomNotifyMask {
  MICOM_NOTIFY_CLIMATE = 1,
  MICOM_NOTIFY_CAR_STATUS = 2,
  MICOM_NOTIFY_CLIMATE_SHOW = 4,
  MICOM_NOTIFY_USB_STATUS = 8,
  MICOM_NOTIFY_PROGRESS = 16,
  MICOM_NOTIFY_CLIMATE_SUPPORT = 32,
  MICOM_NOTIFY_SWC_KEY = 64,
  MICOM_NOTIFY_HW_KEY = 128,
  MICOM_NOTIFY_KNOB_KEY = 256,
  MICOM_NOTIFY_AVM = 512,
  MICOM_NOTIFY_RVM = 4096,
  MICOM_NOTIFY_DRIVE_MODE = 8192,
  MICOM_NOTIFY_TEMPERATURE = 16384,
  MICOM_NOTIFY_SDCARD_STATUS = 32768,
  MICOM_NOTIFY_IRDA = 65536,
  MICOM_NOTIFY_IOPIN = 131072,
};

constexpr int MICOM_FRAME_SIZE = 16;
constexpr unsigned char MICOM_FRAME_END = 0xFE;
constexpr unsigned char MICOM_CRC_SEED = 9;

// Reflected CRC-8, polynomial 0x4D; a count of 0 gives the seed back.
unsigned char calcCrc8(unsigned char seed, const unsigned char* bytes, int count);
// True when byte 15 holds the CRC-8 of bytes 0-14.
bool checkCrc8(const unsigned char* frame);
// Cuts the frames out of `fill` received bytes: a position counts when its
// CRC is right and, once out of step (*slipping), its end mark too; other
// positions are skipped a byte at a time. Calls onFrame for each frame and
// returns the bytes used; the rest is the start of a frame still arriving.
int micomScanFrames(const unsigned char* bytes, int fill, bool* slipping,
                    void (*onFrame)(const unsigned char* frame, void* ctx), void* ctx);
