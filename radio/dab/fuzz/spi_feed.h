// The chip's side of the SPI link for the fuzz targets: the interrupt pin
// says a message waits while input is left, and every transfer shifts out
// the next input bytes (zeros once it is used up). Register the two devices
// once, then point `data`/`left` at each input.
#pragma once
#include <hu/simdevice.h>
#include <linux/spi/spidev.h>

#include <cstdint>
#include <cstring>

namespace dabfuzz {

struct SpiFeed {
  struct PinRecord {
    char name[16];
    int32_t value;
    int32_t result;
  };
  struct Pins {
    SpiFeed* feed;
    int ioctl(unsigned long, void* arg) {
      auto* r = static_cast<PinRecord*>(arg);
      r->result = strcmp(r->name, "SN_SPI_IRQ") == 0 ? (feed->left ? 0x11 : 0) : 0;
      return 0;
    }
  };
  struct Spi {
    SpiFeed* feed;
    int ioctl(unsigned long req, void* arg) {
      if (req != SPI_IOC_MESSAGE(1)) return 0;
      auto* t = static_cast<spi_ioc_transfer*>(arg);
      auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t->rx_buf));
      size_t n = t->len < feed->left ? t->len : feed->left;
      memset(rx, 0, t->len);
      memcpy(rx, feed->data, n);
      feed->data += n;
      feed->left -= n;
      return (int)t->len;
    }
  };

  const uint8_t* data = nullptr;
  size_t left = 0;
  Pins pins{this};
  Spi spi{this};

  void install() {
    hu_dev_register("/dev/pinctl", hu::ioctl_device_ops<Pins, &Pins::ioctl>(), &pins);
    hu_dev_register("/dev/spidev2.0", hu::ioctl_device_ops<Spi, &Spi::ioctl>(), &spi);
  }
};

}  // namespace dabfuzz
