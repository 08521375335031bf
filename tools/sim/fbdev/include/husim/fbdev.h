#pragma once
// Simulated framebuffer ("/dev/graphics/fb0") reached through the device-file
// seam: fixed and variable screen information (16 bits per pixel until a mode
// is set; the line length follows the pixel size), any virtual height that
// fits its memory (or only the one a knob names, or none above the visible
// height), mmap of its memory, the framebuffer's secure-id request, and a
// record of every variable-information write (a post) with its y offset and
// activation. A refused write changes nothing.
#include <husim/record.h>
#include <linux/fb.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hu::sim {

class FbDev {
 public:
  static constexpr unsigned long kSecureIdRequest = 0x80044737;

  struct Post {
    uint32_t yoffset;
    uint32_t activate;
  };

  // Memory for `screens` whole screens of 32-bit pixels; the display starts
  // in 16 bits per pixel (RGB 5:6:5).
  explicit FbDev(std::string path = "/dev/graphics/fb0", uint32_t xres = 800, uint32_t yres = 480,
                 uint32_t screens = 3);
  ~FbDev();
  FbDev(const FbDev&) = delete;
  FbDev& operator=(const FbDev&) = delete;

  const std::string& path() const { return path_; }
  // Refused, the variable-information write fails when it asks for a
  // virtual height above the visible one (no page flipping).
  void set_flipping_allowed(bool allowed);
  // A driver that accepts only this virtual height (in lines; 0: any that
  // fits): a variable-information write asking for another is refused.
  void set_only_virtual_height(uint32_t lines);
  // The mode the display is in before anyone sets one (8, 16, 24 or 32
  // bits per pixel; the line length follows).
  void set_bits_per_pixel(uint32_t bpp);
  // Answer of the secure-id request (-1: none); or the request fails.
  void set_secure_id(int32_t id);
  void set_secure_id_fails(bool fails);
  void set_pixclock(uint32_t pixclock);

  // The newest posts (see set_record_limit), oldest first.
  std::vector<Post> posts() const;
  void set_record_limit(size_t n);  // 0 keeps none
  fb_var_screeninfo var() const;
  // The visible screen: one screen of bytes from the current y offset.
  std::vector<uint8_t> shown() const;
  uint8_t* memory() const { return mem_; }
  size_t memory_size() const { return size_; }
  int open_count() const;

  // Device-file seam entry points.
  int handle_ioctl(unsigned long req, void* arg);
  void* handle_mmap(void* addr, size_t len, int prot, int flags, off_t off);
  void on_open();
  void on_close();

 private:
  std::string path_;
  mutable std::mutex mu_;
  fb_fix_screeninfo fix_{};
  fb_var_screeninfo var_{};
  int memfd_ = -1;
  uint8_t* mem_ = nullptr;
  size_t size_ = 0;
  bool flipping_ = true;
  uint32_t only_yres_virtual_ = 0;
  int32_t secure_id_ = -1;
  bool secure_id_fails_ = false;
  Record<Post> posts_;
  int opens_ = 0;
};

}  // namespace hu::sim
