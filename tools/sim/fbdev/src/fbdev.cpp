/*
 * Simulates a framebuffer on top of an anonymous memory file. The constructor registers a table of
 * callbacks for the path with itself as context, and the callbacks cast that context back to FbDev
 * and forward to its handlers. Clients map the same pages that shown() reads, so what they draw is
 * visible there at once. The mutex guards the screen information, the knobs and the post record,
 * which ioctls and test code may use at the same time.
 */
#include <husim/fbdev.h>

#include <hu/devfile.h>

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace hu::sim {
namespace {

hu_dev_ops make_ops() {
  hu_dev_ops ops{};
  // The handle is the device object itself, so all opens share one screen state.
  ops.open = [](void* ctx, const char*, int, int) -> void* {
    static_cast<FbDev*>(ctx)->on_open();
    return ctx;
  };
  ops.close = [](void* h) {
    static_cast<FbDev*>(h)->on_close();
    return 0;
  };
  ops.ioctl = [](void* h, unsigned long req, void* arg) { return static_cast<FbDev*>(h)->handle_ioctl(req, arg); };
  ops.mmap = [](void* h, void* addr, size_t len, int prot, int flags, off_t off) {
    return static_cast<FbDev*>(h)->handle_mmap(addr, len, prot, flags, off);
  };
  // Mappings come from the real mmap, so the real munmap undoes them.
  ops.munmap = [](void*, void* addr, size_t len) { return munmap(addr, len); };
  return ops;
}

const hu_dev_ops g_ops = make_ops();

}  // namespace

FbDev::FbDev(std::string path, uint32_t xres, uint32_t yres, uint32_t screens) : path_(std::move(path)) {
  strncpy(fix_.id, "simfb", sizeof fix_.id - 1);
  // Sized for four bytes per pixel whatever the starting mode: 800 x 480 with 3 screens gives
  // 4,608,000 bytes.
  fix_.smem_len = xres * 4 * yres * screens;
  fix_.type = FB_TYPE_PACKED_PIXELS;
  fix_.visual = FB_VISUAL_TRUECOLOR;
  var_.xres = var_.xres_virtual = xres;
  var_.yres = var_.yres_virtual = yres;
  var_.bits_per_pixel = 16;  // until set up
  // Each entry is bit offset, length and order flag: red fills bits 11 to 15, green 5 to 10 and
  // blue 0 to 4.
  var_.red = {11, 5, 0};
  var_.green = {5, 6, 0};
  var_.blue = {0, 5, 0};
  fix_.line_length = xres * 2;
  // Picoseconds per pixel at 60 frames a second with no blanking: 800 x 480 gives 43402.
  var_.pixclock = static_cast<uint32_t>(1000000000000000ULL / (static_cast<uint64_t>(xres) * yres * 60000));
  var_.height = var_.width = 0;  // unknown physical size
  // Rounds up, so 4097 bytes would become 8192.
  size_ = (fix_.smem_len + 4095u) / 4096u * 4096u;  // whole pages behind the memory
  memfd_ = memfd_create("sim-fb", MFD_CLOEXEC);
  if (memfd_ >= 0 && ftruncate(memfd_, static_cast<off_t>(size_)) == 0) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (p != MAP_FAILED) mem_ = static_cast<uint8_t*>(p);
  }
  // Comes last, because callbacks may arrive from here on and need the state above.
  hu_dev_register(path_.c_str(), &g_ops, this);
}

FbDev::~FbDev() {
  // Comes first, so that no new open finds the device while its memory goes away.
  hu_dev_unregister(path_.c_str());
  if (mem_) munmap(mem_, size_);
  if (memfd_ >= 0) close(memfd_);
}

void FbDev::set_flipping_allowed(bool allowed) {
  std::lock_guard<std::mutex> lk(mu_);
  flipping_ = allowed;
}

void FbDev::set_only_virtual_height(uint32_t lines) {
  std::lock_guard<std::mutex> lk(mu_);
  only_yres_virtual_ = lines;
}

// Applies the depth without the checks a client's write goes through, and clears the colour
// layout. With a virtual width of 800, 32 bits give a line of 3200 bytes.
void FbDev::set_bits_per_pixel(uint32_t bpp) {
  std::lock_guard<std::mutex> lk(mu_);
  var_.bits_per_pixel = bpp;
  var_.red = var_.green = var_.blue = var_.transp = {0, 0, 0};
  fix_.line_length = var_.xres_virtual * (bpp / 8);
}

void FbDev::set_secure_id(int32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  secure_id_ = id;
}

void FbDev::set_secure_id_fails(bool fails) {
  std::lock_guard<std::mutex> lk(mu_);
  secure_id_fails_ = fails;
}

void FbDev::set_pixclock(uint32_t pixclock) {
  std::lock_guard<std::mutex> lk(mu_);
  var_.pixclock = pixclock;
}

std::vector<FbDev::Post> FbDev::posts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return posts_.list();
}

void FbDev::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  posts_.set_limit(n);
}

fb_var_screeninfo FbDev::var() const {
  std::lock_guard<std::mutex> lk(mu_);
  return var_;
}

std::vector<uint8_t> FbDev::shown() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t screen = static_cast<size_t>(fix_.line_length) * var_.yres;
  size_t at = static_cast<size_t>(fix_.line_length) * var_.yoffset;
  // Without memory, or when the offset would carry the screen past its end, the result is empty.
  if (!mem_ || at + screen > size_) return {};
  return std::vector<uint8_t>(mem_ + at, mem_ + at + screen);
}

int FbDev::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opens_;
}

void FbDev::on_open() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_++;
}

void FbDev::on_close() {
  std::lock_guard<std::mutex> lk(mu_);
  opens_--;
}

int FbDev::handle_ioctl(unsigned long req, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  // Tested before the request is looked at, so a null argument gives EFAULT even for an unknown
  // request.
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  switch (req) {
    case FBIOGET_FSCREENINFO:
      memcpy(arg, &fix_, sizeof fix_);
      return 0;
    case FBIOGET_VSCREENINFO:
      memcpy(arg, &var_, sizeof var_);
      return 0;
    case FBIOPUT_VSCREENINFO: {
      fb_var_screeninfo v;
      memcpy(&v, arg, sizeof v);
      // The line length follows the pixel size asked for.
      const bool bpp_ok = v.bits_per_pixel == 16 || v.bits_per_pixel == 24 || v.bits_per_pixel == 32;
      const uint32_t line = v.xres_virtual * (v.bits_per_pixel / 8);
      // Computed in 64 bits so that a large virtual height cannot wrap around and appear to fit.
      uint64_t need = static_cast<uint64_t>(line) * v.yres_virtual;
      // The visible size is fixed; depth, virtual size and offset may change within the memory. At
      // 800 x 480 and 32 bits a virtual height of 1440 needs 3200 x 1440 = 4,608,000 bytes, which
      // just fits three screens. The offset may then go up to 960, since 960 + 480 = 1440.
      if (!bpp_ok || v.xres != var_.xres || v.yres != var_.yres || v.xres_virtual < v.xres ||
          v.yres_virtual < v.yres || need > size_ || (!flipping_ && v.yres_virtual > v.yres) ||
          (only_yres_virtual_ && v.yres_virtual != only_yres_virtual_) ||
          static_cast<uint64_t>(v.yoffset) + v.yres > v.yres_virtual) {
        errno = EINVAL;
        return -1;
      }
      // The caller's structure is stored whole, colour layout and pixclock included, and later
      // reads return it.
      var_ = v;
      fix_.line_length = line;
      posts_.add(Post{v.yoffset, v.activate});
      return 0;
    }
    case kSecureIdRequest:
      if (secure_id_fails_) {
        errno = ENOTTY;
        return -1;
      }
      memcpy(arg, &secure_id_, sizeof secure_id_);
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

void* FbDev::handle_mmap(void* addr, size_t len, int prot, int flags, off_t off) {
  // No lock is needed: size_ and memfd_ do not change between construction and destruction.
  if (off < 0 || static_cast<uint64_t>(off) + len > size_ || memfd_ < 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // A private mapping is turned into a shared one, since writes to private pages would never show
  // up in shown().
  return mmap(addr, len, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, memfd_, off);
}

}  // namespace hu::sim
