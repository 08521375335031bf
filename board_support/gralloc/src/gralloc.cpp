// Graphics memory allocator module: picture buffers from the unified memory
// provider, shared between processes by secure id, and framebuffer slots for
// page flipping.
#define LOG_TAG "gralloc"
#include <gralloc_priv.h>
#include <hardware/fb.h>
#include <hardware/gralloc.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <ump.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <map>
#include <mutex>
#include <new>
#include <vector>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// Implements the module that hw_get_module loads: gpu0 hands out buffers and fb0 shows them. An
// ordinary buffer is UMP memory; another process registers the handle, which maps the memory again
// from the secure id inside it. A framebuffer buffer is a slot of the mapped display, and posting
// it pans the display there, while an ordinary buffer is copied in. The display is set up by the
// first framebuffer allocation or fb0 open, whichever comes first. Handles carry their lock state,
// and process-wide tables hold the UMP handles and the live allocations.
#define GE(...) __android_log_print(ANDROID_LOG_ERROR, "[Gralloc-ERROR]", __VA_ARGS__)
#define GW(...) __android_log_print(ANDROID_LOG_WARN, "[Gralloc-Warning]", __VA_ARGS__)
#define GI(...) __android_log_print(ANDROID_LOG_INFO, "[Gralloc]", __VA_ARGS__)
#define GD(...) __android_log_print(ANDROID_LOG_DEBUG, "[Gralloc]", __VA_ARGS__)

constexpr unsigned long kFbSecureId = 0x80044737;
constexpr uint32_t kMaxSlots = 8;

// base has to stay the first member: functions get a pointer to the module's public part and cast
// it to this type. The members are also filled by position in HMI at the end, so a new one needs
// its value there in the same place.
struct private_module_t {
  gralloc_module_t base;
  private_handle_t* framebuffer;
  uint32_t flags;  // 1: page flipping
  uint32_t numBuffers;
  // Bit n is set while slot n is handed out: slots 0 and 2 in use give 5.
  uint32_t bufferMask;
  // Held while the display is set up and while a slot is taken or given back. The single-buffer
  // fallback calls gralloc_alloc_buffer under it, so that function must not take it.
  pthread_mutex_t lock;
  // The slot fb_post left locked because the display is showing it, or null. The next post unlocks
  // it, and alloc_device_free clears it when that buffer is freed.
  buffer_handle_t currentBuffer;
  fb_var_screeninfo info;
  fb_fix_screeninfo finfo;
  float xdpi;
  float ydpi;
  float fps;
  int fbFd;      // the framebuffer device, open for the module's life
  size_t slotSize;
};

namespace {

// device comes first so that the pointers given out can be cast back to this record. gpu is an
// allocator device opened for this one and closed with it.
struct fb_context_t {
  framebuffer_device_t device;
  alloc_device_t* gpu;
  int swapInterval;
};

// Where both are needed, this mutex is taken before g_ump_table_mu; the reverse order could
// deadlock with registration. It is not recursive, so code holding it must not call the module's
// lock or unlock.
std::mutex g_lock_state;  // lock states of every handle in this process
std::once_flag g_ump_once;
bool g_ump_open = false;

// UMP handles of this process, by the small number kept in the handle (the
// handle's word is 32 bits on the board).
std::mutex g_ump_table_mu;
std::map<int, ump_handle> g_ump_table;
// Numbers start at 1 and restart at 1, so 0 in a handle's ump_mem_handle means that it has no UMP
// handle here.
int g_ump_next = 1;

int ump_put(ump_handle h) {
  std::lock_guard<std::mutex> lk(g_ump_table_mu);
  int id = g_ump_next++;
  if (g_ump_next == INT_MAX) g_ump_next = 1;
  g_ump_table[id] = h;
  return id;
}
ump_handle ump_get(int id) {
  std::lock_guard<std::mutex> lk(g_ump_table_mu);
  auto it = g_ump_table.find(id);
  return it == g_ump_table.end() ? UMP_INVALID_MEMORY_HANDLE : it->second;
}
void ump_drop(int id) {
  std::lock_guard<std::mutex> lk(g_ump_table_mu);
  g_ump_table.erase(id);
}

// Mappings a creator's second registration replaced: still valid for
// whoever holds their address, given back with the buffer.
std::map<const private_handle_t*, std::vector<int>> g_superseded;  // guarded by g_ump_table_mu

// Releases the mappings kept back for one buffer. The ids are moved out under the mutex and worked
// through after it is let go, because ump_get and ump_drop take the same mutex.
void release_superseded(const private_handle_t* hnd) {
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> lk(g_ump_table_mu);
    auto it = g_superseded.find(hnd);
    if (it == g_superseded.end()) return;
    ids = std::move(it->second);
    g_superseded.erase(it);
  }
  for (int id : ids) {
    ump_handle u = ump_get(id);
    if (u == UMP_INVALID_MEMORY_HANDLE) continue;
    ump_mapped_pointer_release(u);
    ump_reference_release(u);
    ump_drop(id);
  }
}

// Handles this process allocated and has not freed, with the framebuffer
// slot each holds (-1: none). A free is checked here before the handle's
// memory is read: a second free finds nothing and touches nothing.
std::mutex g_live_mu;
std::map<const private_handle_t*, int> g_live;

void live_add(const private_handle_t* hnd, int slot) {
  std::lock_guard<std::mutex> lk(g_live_mu);
  g_live[hnd] = slot;
}

// Takes the handle out of the table: false when it was not there.
bool live_take(const private_handle_t* hnd, int* slot) {
  std::lock_guard<std::mutex> lk(g_live_mu);
  auto it = g_live.find(hnd);
  if (it == g_live.end()) return false;
  *slot = it->second;
  g_live.erase(it);
  return true;
}

size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

int validate_private_handle(buffer_handle_t h) {
  const auto* hnd = reinterpret_cast<const private_handle_t*>(h);
  // The order of the tests matters: null first, then the header's size and counts, and the magic
  // word last, since it lies beyond the header and is there to read when the counts match.
  if (!h || h->version != static_cast<int>(sizeof(native_handle_t)) || h->numInts != PRIV_HANDLE_NUM_INTS ||
      h->numFds != 0 || hnd->magic != PRIV_HANDLE_MAGIC)
    return -EINVAL;
  return 0;
}

// Makes a zeroed handle with its header filled in, or returns null when memory is short. The
// caller owns it and fills in the UMP fields afterwards. pid records the creator, which
// registration compares to tell this process's own handles from received ones.
private_handle_t* new_handle(int flags, int size, uintptr_t base, int lock_state) {
  auto* h = new (std::nothrow) private_handle_t{};
  if (!h) return nullptr;
  h->nativeHandle.version = sizeof(native_handle_t);
  h->nativeHandle.numFds = 0;
  h->nativeHandle.numInts = PRIV_HANDLE_NUM_INTS;
  h->fd = -1;
  h->magic = PRIV_HANDLE_MAGIC;
  h->flags = flags;
  h->size = size;
  h->base = base;
  h->lockState = lock_state;
  h->pid = getpid();
  h->ump_id = static_cast<int>(UMP_INVALID_SECURE_ID);
  return h;
}

// Gives back what this process mapped for the buffer, at once on unregister or later from the
// unlock. Both callers hold g_lock_state. Afterwards base is 0, so gralloc_lock refuses the
// handle, and for UMP memory ump_mem_handle is 0, so a second call finds nothing to release.
void unmap_buffer(private_handle_t* hnd) {
  if (hnd->flags & PRIV_FLAGS_USES_UMP) {
    release_superseded(hnd);
    ump_handle u = ump_get(hnd->ump_mem_handle);
    if (u != UMP_INVALID_MEMORY_HANDLE) {
      ump_mapped_pointer_release(u);
      ump_reference_release(u);
      ump_drop(hnd->ump_mem_handle);
    }
    hnd->ump_mem_handle = 0;
  } else if (hnd->flags & PRIV_FLAGS_USES_ION) {
    GE("%s:%d Can't unregister DMA_BUF buffer for hnd %p. Not supported", __PRETTY_FUNCTION__, __LINE__, hnd);
  } else {
    GE("%s:%d Unregistering unknown buffer is not supported. Flags = %d", __PRETTY_FUNCTION__, __LINE__,
       hnd->flags);
  }
  hnd->base = 0;
  // Still unregistered after a deferred unmap: a later lock is refused.
  hnd->lockState &= static_cast<int>(PRIV_LOCK_UNREGISTERED);
  hnd->writeOwner = 0;
}

// The pixel format of the display's mode, or 0 when it is none the module
// can describe.
int display_format(const fb_var_screeninfo& v) {
  switch (v.bits_per_pixel) {
    case 16:
      return HAL_PIXEL_FORMAT_RGB_565;
    case 24:
      return HAL_PIXEL_FORMAT_RGB_888;
    case 32:
      // Offsets are bit positions in a little-endian word, so blue at 0 is the first byte in
      // memory: red at 16 and blue at 0 means B, G, R, A.
      if (v.red.offset == 16 && v.blue.offset == 0) return HAL_PIXEL_FORMAT_BGRA_8888;
      if (v.red.offset == 0 && v.blue.offset == 16)
        return v.transp.length ? HAL_PIXEL_FORMAT_RGBA_8888 : HAL_PIXEL_FORMAT_RGBX_8888;
      return 0;
    default:
      return 0;
  }
}

// ---- Framebuffer

int init_frame_buffer_locked(private_module_t* m) {
  // Sets the display up once; later calls return here. The caller holds m->lock. framebuffer is
  // assigned after the last step that can fail, so a failed try leaves it null and the next call
  // starts over.
  if (m->framebuffer) return 0;
  int fd = -1;
  char name[64];
  for (const char* fmt : {"/dev/graphics/fb%u", "/dev/fb%u"}) {
    snprintf(name, sizeof name, fmt, 0u);
    fd = hu_dev_open(name, O_RDWR);
    if (fd >= 0) break;
  }
  if (fd < 0) return -errno;

  fb_fix_screeninfo finfo{};
  fb_var_screeninfo info{};
  if (hu_dev_ioctl(fd, FBIOGET_FSCREENINFO, &finfo) == -1 || hu_dev_ioctl(fd, FBIOGET_VSCREENINFO, &info) == -1) {
    int err = errno;
    hu_dev_close(fd);
    return -err;
  }
  info.reserved[0] = info.reserved[1] = info.reserved[2] = 0;
  info.xoffset = info.yoffset = 0;
  info.activate = FB_ACTIVATE_NOW;
  info.bits_per_pixel = 32;
  info.red = {16, 8, 0};
  info.green = {8, 8, 0};
  info.blue = {0, 8, 0};
  info.transp = {0, 0, 0};
  // Asks for three screens of height so that slots can be flipped: 480 lines become 1440.
  info.yres_virtual = info.yres * 3;
  uint32_t flags = 1;
  if (hu_dev_ioctl(fd, FBIOPUT_VSCREENINFO, &info) == -1) {
    info.yres_virtual = info.yres;
    flags = 0;
    GW("%s:%d FBIOPUT_VSCREENINFO failed, page flipping not supported fd: %d", __PRETTY_FUNCTION__, __LINE__, fd);
  }
  // True after the refusal above, which put the height back to one screen, and also when the
  // driver takes the call but trims the height, say to 480 of the 1440 lines.
  if (info.yres_virtual < info.yres * 2) {
    flags = 0;
    GW("%s:%d page flipping not supported (yres_virtual=%d, requested=%d)", __PRETTY_FUNCTION__, __LINE__,
       info.yres_virtual, info.yres * 2);
    info.yres_virtual = info.yres;
    // The refused request set nothing: the pixel format is asked for again
    // with one screen, else the display keeps its own mode (read back below
    // and reported as it is).
    if (hu_dev_ioctl(fd, FBIOPUT_VSCREENINFO, &info) == -1)
      GW("%s:%d FBIOPUT_VSCREENINFO failed without page flipping too, keeping the display's mode fd: %d",
         __PRETTY_FUNCTION__, __LINE__, fd);
  }
  if (hu_dev_ioctl(fd, FBIOGET_VSCREENINFO, &info) == -1) {
    int err = errno;
    hu_dev_close(fd);
    return -err;
  }
  if (info.xres == 0 || info.yres == 0 || display_format(info) == 0) {
    GE("%s:%d framebuffer mode %ux%u, %u bits per pixel (red at %u) is not one the module can show fd: %d",
       __PRETTY_FUNCTION__, __LINE__, info.xres, info.yres, info.bits_per_pixel, info.red.offset, fd);
    hu_dev_close(fd);
    return -EINVAL;
  }
  uint64_t refresh_quot = static_cast<uint64_t>(info.upper_margin + info.lower_margin + info.yres + info.hsync_len) *
                          (info.left_margin + info.right_margin + info.xres + info.vsync_len) * info.pixclock;
  // With pixclock in picoseconds, 10^15 over the product gives thousandths of a hertz:
  // 20,000,000,000 gives 50000, later 50.0 fps. A zero product must not be divided by and takes
  // 60000, as does a product so large that the quotient is 0.
  int refresh_rate = refresh_quot ? static_cast<int>(1000000000000000ULL / refresh_quot) : 60000;
  if (refresh_rate == 0) refresh_rate = 60000;
  if (info.pixclock == 0) {
    GW("%s:%d fbdev pixclock is zero for fd: %d", __PRETTY_FUNCTION__, __LINE__, fd);
    refresh_rate = 60000;
  }
  // The size may come as 0 or as -1, hence the signed test. 800 pixels become 127 mm, which gives
  // 160 dpi again; 480 lines round to 76 mm and give about 160.4 dpi. With a width or height of 0
  // the dpi below would divide by zero.
  if (static_cast<int>(info.width) <= 0 || static_cast<int>(info.height) <= 0) {
    // The driver does not know the panel's size: assume 160 dpi.
    info.width = static_cast<uint32_t>(info.xres * 25.4f / 160.0f + 0.5f);
    info.height = static_cast<uint32_t>(info.yres * 25.4f / 160.0f + 0.5f);
  }
  float xdpi = info.xres * 25.4f / info.width;
  float ydpi = info.yres * 25.4f / info.height;
  float fps = refresh_rate / 1000.0f;
  GI("using (fd=%d)\nid           = %s\nxres         = %d px\nyres         = %d px\nxres_virtual = %d px\n"
     "yres_virtual = %d px\nbpp          = %d\nr            = %2u:%u\ng            = %2u:%u\n"
     "b            = %2u:%u\n",
     fd, finfo.id, info.xres, info.yres, info.xres_virtual, info.yres_virtual, info.bits_per_pixel, info.red.offset,
     info.red.length, info.green.offset, info.green.length, info.blue.offset, info.blue.length);
  GI("width        = %d mm (%f dpi)\nheight       = %d mm (%f dpi)\nrefresh rate = %.2f Hz\n", info.width,
     static_cast<double>(xdpi), info.height, static_cast<double>(ydpi), static_cast<double>(fps));

  // The fixed record is read again because line_length can change with the mode just set. Lines
  // shorter than the visible pixels would let one row run into the next, so such a display is
  // refused.
  if (hu_dev_ioctl(fd, FBIOGET_FSCREENINFO, &finfo) == -1 || finfo.smem_len == 0 ||
      finfo.line_length < info.xres * (info.bits_per_pixel / 8)) {
    int err = errno ? errno : EINVAL;
    hu_dev_close(fd);
    return -err;
  }
  m->flags = flags;
  m->info = info;
  m->finfo = finfo;
  m->xdpi = xdpi;
  m->ydpi = ydpi;
  m->fps = fps;

  size_t fb_size = align_up(finfo.smem_len, 4096);
  void* vaddr = hu_dev_mmap(nullptr, fb_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (vaddr == MAP_FAILED) {
    int err = errno;
    GE("%s:%d Error mapping the framebuffer (%s)", __PRETTY_FUNCTION__, __LINE__, strerror(err));
    hu_dev_close(fd);
    return -err;
  }
  memset(vaddr, 0, fb_size);

  private_handle_t* fb =
      new_handle(PRIV_FLAGS_FRAMEBUFFER, static_cast<int>(fb_size), reinterpret_cast<uintptr_t>(vaddr), 0);
  if (!fb) {
    hu_dev_munmap(vaddr, fb_size);
    hu_dev_close(fd);
    return -ENOMEM;
  }
  fb->fb_fd = dup(fd);
  if (fb->fb_fd < 0) {
    // Short of descriptors: no framebuffer whose handle lacks its own.
    int err = errno;
    delete fb;
    hu_dev_munmap(vaddr, fb_size);
    hu_dev_close(fd);
    return -err;
  }
  int secure_id = static_cast<int>(UMP_INVALID_SECURE_ID);
  if (hu_dev_ioctl(fd, kFbSecureId, &secure_id) != 0) secure_id = static_cast<int>(UMP_INVALID_SECURE_ID);
  fb->ump_id = secure_id;
  if (static_cast<ump_secure_id>(secure_id) != UMP_INVALID_SECURE_ID)
    GI("framebuffer accessed with UMP secure ID %i\n", secure_id);
  m->framebuffer = fb;
  m->fbFd = fd;
  // Only slots the display can show: inside the virtual height the driver
  // took (a post pans to them) and inside the mapping. Without page
  // flipping that is the one screen.
  m->slotSize = static_cast<size_t>(finfo.line_length) * info.yres;
  size_t slots = 1;
  if (flags) {
    slots = std::min<size_t>({kMaxSlots, info.yres_virtual / info.yres, fb_size / m->slotSize});
    if (slots < 2) {
      GW("%s:%d page flipping not supported (yres_virtual=%d, memory for %zu screens)", __PRETTY_FUNCTION__,
         __LINE__, info.yres_virtual, fb_size / m->slotSize);
      slots = 1;
      m->flags = 0;
    }
  }
  m->numBuffers = static_cast<uint32_t>(slots);
  m->bufferMask = 0;
  return 0;
}

int gralloc_alloc_buffer(alloc_device_t* dev, size_t size, int usage, buffer_handle_t* pHandle);

// A framebuffer buffer's layout: the display's own lines and pixels.
struct FbLayout {
  int format;
  int bpp;     // bytes per pixel
  int stride;  // pixels
};

// Hands out the lowest free slot, setting the display up on first use. The caller holds m->lock,
// so finding a free bit and setting it are one step. On failure no slot is taken.
int gralloc_alloc_framebuffer_locked(alloc_device_t* dev, int w, int h, int usage, buffer_handle_t* pHandle,
                                     FbLayout* layout) {
  auto* m = reinterpret_cast<private_module_t*>(dev->common.module);
  int err = init_frame_buffer_locked(m);
  if (err < 0) return err;
  const size_t slot_size = m->slotSize;
  layout->format = display_format(m->info);
  layout->bpp = static_cast<int>(m->info.bits_per_pixel / 8);
  layout->stride = static_cast<int>(m->finfo.line_length) / layout->bpp;
  // Rows of the framebuffer's line length, so a buffer of the screen's size
  // is one slot. Whoever locks the buffer may write all of it: it has to
  // stay inside its slot.
  const size_t size = static_cast<size_t>(m->finfo.line_length) * static_cast<size_t>(h);
  if (w > layout->stride || static_cast<uint32_t>(h) > m->info.yres) {
    GE("%s:%d framebuffer buffer of %dx%d does not fit a framebuffer slot of %dx%u", __PRETTY_FUNCTION__, __LINE__,
       w, h, layout->stride, m->info.yres);
    return -EINVAL;
  }
  if (m->numBuffers == 1) {
    GW("%s:%d fallback to single buffering. Virtual Y-res too small %d", __PRETTY_FUNCTION__, __LINE__,
       m->info.yres);
    // The request goes to ordinary memory of slot_size, a full screen of the display's lines,
    // which is what fb_post demands of a buffer it copies. The layout filled in above still
    // describes the display.
    int new_usage = (usage & ~GRALLOC_USAGE_HW_FB & ~GRALLOC_USAGE_HW_2D) | GRALLOC_USAGE_HW_2D;
    return gralloc_alloc_buffer(dev, slot_size, new_usage, pHandle);
  }
  const uint32_t all = m->numBuffers >= 32 ? 0xffffffffu : (1u << m->numBuffers) - 1;
  if (m->bufferMask >= all) {
    GE("Run out of Buffers for FrameBuffer bufferMask = 0x%x", m->bufferMask);
    return -ENOMEM;
  }
  // Finds the lowest clear bit: mask 5 gives slot 1. The loop ends because the test above has
  // shown that a bit below numBuffers is clear.
  uint32_t slot = 0;
  while (m->bufferMask & (1u << slot)) slot++;
  uintptr_t vaddr = m->framebuffer->base + slot * slot_size;
  private_handle_t* hnd = new_handle(PRIV_FLAGS_FRAMEBUFFER, static_cast<int>(size), vaddr, 0);
  if (!hnd) return -ENOMEM;
  m->bufferMask |= 1u << slot;
  live_add(hnd, static_cast<int>(slot));
  hnd->offset = static_cast<int>(vaddr - m->framebuffer->base);
  hnd->fb_fd = dup(m->fbFd);
  hnd->ump_id = m->framebuffer->ump_id;
  if (static_cast<ump_secure_id>(hnd->ump_id) != UMP_INVALID_SECURE_ID) {
    ump_handle u = ump_handle_create_from_secure_id(static_cast<ump_secure_id>(hnd->ump_id));
    if (u == UMP_INVALID_MEMORY_HANDLE)
      GW("warning: unable to create UMP handle from secure ID %i\n", hnd->ump_id);
    else
      hnd->ump_mem_handle = ump_put(u);
  }
  GD("Alloc bufferMask 0x%x, vaddr 0x%x / 0x%x, len = 0x%x, offset = 0x%x", m->bufferMask,
     static_cast<unsigned>(vaddr), static_cast<unsigned>(m->framebuffer->base), static_cast<unsigned>(size),
     static_cast<unsigned>(hnd->offset));
  *pHandle = &hnd->nativeHandle;
  return 0;
}

int gralloc_alloc_buffer(alloc_device_t*, size_t size, int usage, buffer_handle_t* pHandle) {
  size = align_up(size, 4096);
  int constraints;
  // Compared under the whole mask and not tested as a bit, because the value for rare reads shares
  // a bit with the one for frequent reads. Frequent reads are tested first, so they win over
  // external display use.
  if ((usage & GRALLOC_USAGE_SW_READ_MASK) == GRALLOC_USAGE_SW_READ_OFTEN)
    constraints = UMP_REF_DRV_CONSTRAINT_USE_CACHE;
  else if (usage & GRALLOC_USAGE_EXTERNAL_DISP)
    constraints = (usage & 0x40000000) ? 2 : 1;
  else
    constraints = usage & GRALLOC_USAGE_HW_VIDEO_ENCODER;
  if (usage & GRALLOC_USAGE_PROTECTED) {
    GE("%s:%d gralloc_alloc_buffer() does not support to allocate protected UMP memory.", __PRETTY_FUNCTION__,
       __LINE__);
    return -1;
  }
  ump_handle u = UMP_INVALID_MEMORY_HANDLE;
  // Ten tries with a 100 ms pause after a failed one hold the caller for about a second before
  // giving up. In the framebuffer fallback m->lock is held for that time.
  for (int attempt = 0; attempt < 10; attempt++) {
    u = ump_ref_drv_allocate(size, constraints);
    if (u != UMP_INVALID_MEMORY_HANDLE) break;
    hu_msleep(100);
    GD("retry ump allocation");
  }
  if (u == UMP_INVALID_MEMORY_HANDLE) {
    GE("%s:%d gralloc_alloc_buffer() failed to allocate UMP memory. size:%d constraints: %d", __PRETTY_FUNCTION__,
       __LINE__, static_cast<int>(size), constraints);
    return -1;
  }
  void* cpu = ump_mapped_pointer_get(u);
  if (!cpu) {
    GE("%s:%d gralloc_alloc_buffer() failed to map UMP memory. ump_handle = %p", __PRETTY_FUNCTION__, __LINE__,
       static_cast<void*>(u));
    ump_reference_release(u);
    return -1;
  }
  ump_secure_id id = ump_secure_id_get(u);
  if (id == UMP_INVALID_SECURE_ID) {
    GE("%s:%d gralloc_alloc_buffer() failed to retrieve valid secure id. ump_handle = %p", __PRETTY_FUNCTION__,
       __LINE__, static_cast<void*>(u));
    ump_mapped_pointer_release(u);
    ump_reference_release(u);
    return -1;
  }
  private_handle_t* hnd =
      new_handle(PRIV_FLAGS_USES_UMP, static_cast<int>(size), reinterpret_cast<uintptr_t>(cpu), PRIV_LOCK_MAPPED);
  if (!hnd) {
    ump_mapped_pointer_release(u);
    ump_reference_release(u);
    return -ENOMEM;
  }
  // Two different numbers: ump_id can be used by other processes, while ump_mem_handle is a key
  // into this process's table.
  hnd->ump_id = static_cast<int>(id);
  hnd->ump_mem_handle = ump_put(u);
  hnd->ump_phys = static_cast<int>(ump_phys_addr_get(u));
  live_add(hnd, -1);
  *pHandle = &hnd->nativeHandle;
  return 0;
}

// ---- Allocation device

int alloc_device_alloc(alloc_device_t* dev, int w, int h, int format, int usage, buffer_handle_t* pHandle,
                       int* pStride) {
  // The size is worked out from the format first, then the memory is taken, and then the handle's
  // descriptive fields are filled. Once the memory is there no later step fails, so no clean-up
  // path is needed below.
  if (!pHandle || !pStride) return -EINVAL;
  int extra = 0;
  if (usage & GRALLOC_USAGE_PRIVATE_0) {
    w = h = 1;
    usage &= ~GRALLOC_USAGE_PRIVATE_0;
    extra = static_cast<int>(static_cast<uint32_t>(format) >> 28);
  }
  // Sizes are computed wide and must fit the handle's 32-bit words.
  if (w <= 0 || h <= 0) return -EINVAL;
  const uint64_t W = static_cast<uint64_t>(w), H = static_cast<uint64_t>(h);
  auto A = [](uint64_t v, uint64_t a) { return (v + a - 1) / a * a; };
  uint64_t size = 0, stride = 0;
  int bpp = 0;
  switch (format) {
    case 1: case 2: case 5:
      bpp = 4;
      // Rows are padded to 64 bytes and the stride is counted in pixels: width 100 is 400 bytes,
      // padded to 448, so the stride is 112.
      stride = A(W * 4, 64) / 4;
      size = H * A(W * 4, 64);
      break;
    case 3:
      bpp = 3;
      stride = A(W * 3, 64) / 3;
      size = H * A(W * 3, 64);
      break;
    case 4:
      bpp = 2;
      stride = A(W * 2, 64) / 2;
      size = H * A(W * 2, 64);
      break;
    case HAL_PIXEL_FORMAT_YCbCr_420_SP:
    case HAL_PIXEL_FORMAT_NV12: {
      uint64_t s = A(W, 16);
      stride = s;
      // Luma rows padded to 16 pixels, half as much again for chroma, and 120 bytes more: 1280 x
      // 720 gives 720 * 1920 + 120 = 1,382,520.
      size = H * (s + s / 2) + 120;
      break;
    }
    case HAL_PIXEL_FORMAT_YCbCr_420_P: {
      uint64_t s = A(W, 16);
      stride = s;
      size = A(H * s, 64) + 2 * A(H * A(s / 2, 16), 64) + 120;
      break;
    }
    case HAL_PIXEL_FORMAT_YV12: {
      uint64_t s = A(W, 16);
      stride = s;
      // Adding 126 and masking rounds the two chroma planes together to 128 bytes, the same as
      // rounding each to 64. For 1280 x 720 the sum is 921,600 + 460,800 + 120 = 1,382,520.
      size = A(H * s, 64) + ((H * A(s / 2, 16) + 126) & ~static_cast<uint64_t>(0x7F)) + 120;
      break;
    }
    default:
      return -EINVAL;
  }
  // Leaves room for the later rounding to 4096, so the rounded size still fits an int. The 64-bit
  // product does not wrap before this test: the largest sides at 4 bytes a pixel stay just under
  // 2^64.
  if (size > INT_MAX - 4096) return -EINVAL;

  int err;
  if (usage & GRALLOC_USAGE_HW_FB) {
    auto* m = reinterpret_cast<private_module_t*>(dev->common.module);
    // For the framebuffer the display decides: the requested format has to be one the switch
    // knows, but the format, pixel size and stride stored in the handle are those of the display.
    FbLayout fb{};
    pthread_mutex_lock(&m->lock);
    err = gralloc_alloc_framebuffer_locked(dev, w, h, usage, pHandle, &fb);
    pthread_mutex_unlock(&m->lock);
    format = fb.format;
    bpp = fb.bpp;
    stride = static_cast<uint64_t>(fb.stride);
  } else {
    err = gralloc_alloc_buffer(dev, size, usage, pHandle);
  }
  if (err < 0) return err;
  auto* hnd = reinterpret_cast<private_handle_t*>(const_cast<native_handle_t*>(*pHandle));
  int yuv_mode = static_cast<int>(static_cast<uint32_t>(usage) >> 28);
  // The top four bits of usage choose the value: 2 gives 2, 0 leaves it to the format (YV12 gives
  // 2), and other values give 1.
  hnd->yuv_info = (yuv_mode == 2 || (yuv_mode == 0 && format == HAL_PIXEL_FORMAT_YV12)) ? 2 : 1;
  if ((hnd->flags & PRIV_FLAGS_USES_UMP) && (usage & GRALLOC_USAGE_EXTERNAL_DISP || usage & GRALLOC_USAGE_HW_VIDEO_ENCODER)) {
    bool yuv = format == HAL_PIXEL_FORMAT_YCbCr_420_SP || format == HAL_PIXEL_FORMAT_YCbCr_420_P ||
               format == HAL_PIXEL_FORMAT_YV12 || format == HAL_PIXEL_FORMAT_NV12;
    if ((usage & GRALLOC_USAGE_HW_VIDEO_ENCODER) || yuv) {
      // Black: luma 0, chroma 128.
      size_t luma = static_cast<size_t>(A(H * stride, 64));
      // Keeps the length of the second fill from going below zero, which as a size_t would be
      // huge. For 1280 x 720 NV12 the first 921,600 bytes become 0 and the other 462,848 of the
      // rounded 1,384,448 become 128.
      if (luma > static_cast<size_t>(hnd->size)) luma = static_cast<size_t>(hnd->size);
      auto* p = reinterpret_cast<uint8_t*>(hnd->base);
      memset(p, 0, luma);
      memset(p + luma, 128, static_cast<size_t>(hnd->size) - luma);
    }
  }
  hnd->usage = usage;
  hnd->req_width = w;
  hnd->req_height = h;
  hnd->req_format = format;
  hnd->bpp = bpp;
  hnd->extra = extra;
  hnd->width = w;
  hnd->height = h;
  hnd->format = format;
  hnd->stride = static_cast<int>(stride);
  *pStride = static_cast<int>(stride);
  return 0;
}

// Gives back what the handle holds according to its kind: slot bit and descriptor for the
// framebuffer, mapping and reference for UMP memory. On success the handle itself is deleted, so
// the pointer must not be used afterwards.
int alloc_device_free(alloc_device_t* dev, buffer_handle_t handle) {
  const auto* held = reinterpret_cast<const private_handle_t*>(handle);
  int slot = -1;
  // Only handles this allocator holds: a freed one (or one it never made)
  // is refused before anything of it is read.
  if (!live_take(held, &slot)) {
    GE("%s:%d freeing buffer 0x%p that this allocator does not hold (freed already?), returning error",
       __PRETTY_FUNCTION__, __LINE__, handle);
    return -EINVAL;
  }
  if (validate_private_handle(handle) < 0) return -EINVAL;
  auto* hnd = reinterpret_cast<private_handle_t*>(const_cast<native_handle_t*>(handle));
  if (hnd->flags & PRIV_FLAGS_FRAMEBUFFER) {
    auto* m = reinterpret_cast<private_module_t*>(dev->common.module);
    pthread_mutex_lock(&m->lock);
    // The next post must not unlock a buffer that is gone.
    if (m->currentBuffer == handle) m->currentBuffer = nullptr;
    // The slot is the one handed out with the handle, whatever its words
    // say now.
    if (slot >= 0 && static_cast<uint32_t>(slot) < m->numBuffers) {
      m->bufferMask &= ~(1u << slot);
      GD("2 Free bufferMask 0x%x, vaddr 0x%x, len = 0x%x", m->bufferMask, static_cast<unsigned>(slot),
         static_cast<unsigned>(hnd->size));
    }
    pthread_mutex_unlock(&m->lock);
    if (hnd->fb_fd > 0) close(hnd->fb_fd);
    // A slot took a UMP reference but no UMP mapping, so just the reference is released; its
    // pixels are reached through the framebuffer mapping.
    if (hnd->ump_mem_handle) {
      ump_handle u = ump_get(hnd->ump_mem_handle);
      if (u != UMP_INVALID_MEMORY_HANDLE) ump_reference_release(u);
      ump_drop(hnd->ump_mem_handle);
    }
  } else if (hnd->flags & PRIV_FLAGS_USES_UMP) {
    release_superseded(hnd);
    // After an unregister by the creator the number is 0 and finds nothing here, so the memory is
    // not released twice.
    ump_handle u = ump_get(hnd->ump_mem_handle);
    if (u != UMP_INVALID_MEMORY_HANDLE) {
      ump_mapped_pointer_release(u);
      ump_reference_release(u);
      ump_drop(hnd->ump_mem_handle);
    }
  } else if (hnd->flags & PRIV_FLAGS_USES_ION) {
    GE("%s:%d Can't free dma_buf memory for handle:0x%x. Not supported.", __PRETTY_FUNCTION__, __LINE__,
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(hnd)));
  }
  hnd->magic = 0;
  delete hnd;
  return 0;
}

// ump_close pairs with the ump_open in alloc_device_open, so a device must be closed exactly once.
// free can take this pointer because common is the first member of the allocated record.
int alloc_device_close(hw_device_t* device) {
  free(device);
  ump_close();
  return 0;
}

int alloc_device_open(const hw_module_t* module, hw_device_t** device) {
  if (ump_open() != UMP_OK) {
    GE("%s:%d UMP open failed with %d", __PRETTY_FUNCTION__, __LINE__, UMP_ERROR);
    return -1;
  }
  auto* dev = static_cast<alloc_device_t*>(calloc(1, sizeof(alloc_device_t)));
  if (!dev) {
    ump_close();
    return -ENOMEM;
  }
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = 0;
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->common.close = alloc_device_close;
  dev->alloc = alloc_device_alloc;
  dev->free = alloc_device_free;
  *device = &dev->common;
  return 0;
}

// ---- Buffer mapping

int gralloc_register_buffer(const gralloc_module_t*, buffer_handle_t handle) {
  if (validate_private_handle(handle) < 0) {
    GE("%s:%d Registering invalid buffer 0x%p, returning error", __PRETTY_FUNCTION__, __LINE__, handle);
    return -EINVAL;
  }
  auto* hnd = reinterpret_cast<private_handle_t*>(const_cast<native_handle_t*>(handle));
  std::lock_guard<std::mutex> lk(g_lock_state);
  std::call_once(g_ump_once, [] { g_ump_open = ump_open() == UMP_OK; });
  if (!g_ump_open) {
    GE("%s:%d Failed to open UMP library with res=%d", __PRETTY_FUNCTION__, __LINE__, UMP_ERROR);
    return -EINVAL;
  }
  // Registered or created here before: its UMP handle number is ours.
  const bool ours = hnd->pid == getpid();
  // Overwritten after the comparison above, which needs the old pid. A received handle brings its
  // creator's UMP number, say 1, which in this process could name an unrelated entry, so it must
  // not be looked up here.
  hnd->pid = getpid();
  if (hnd->flags & PRIV_FLAGS_FRAMEBUFFER) {
    GE("%s:%d Can't register buffer 0x%p as it is a framebuffer", __PRETTY_FUNCTION__, __LINE__, handle);
    return -EINVAL;
  }
  if (hnd->flags & PRIV_FLAGS_USES_UMP) {
    ump_handle u = ump_handle_create_from_secure_id(static_cast<ump_secure_id>(hnd->ump_id));
    if (u == UMP_INVALID_MEMORY_HANDLE) {
      GE("%s:%d Failed to create UMP handle 0x%x", __PRETTY_FUNCTION__, __LINE__,
         static_cast<unsigned>(hnd->ump_id));
      return -EINVAL;
    }
    void* cpu = ump_mapped_pointer_get(u);
    if (!cpu) {
      GE("%s:%d Failed to map UMP handle 0x%x", __PRETTY_FUNCTION__, __LINE__, static_cast<unsigned>(hnd->ump_id));
      ump_reference_release(u);
      return -EINVAL;
    }
    if (ours && hnd->ump_mem_handle && ump_get(hnd->ump_mem_handle) != UMP_INVALID_MEMORY_HANDLE) {
      // Locked after the condition, since ump_get takes this mutex too. The block ends before
      // ump_put, which does the same.
      std::lock_guard<std::mutex> tl(g_ump_table_mu);
      g_superseded[hnd].push_back(hnd->ump_mem_handle);
    }
    hnd->base = reinterpret_cast<uintptr_t>(cpu);
    hnd->ump_mem_handle = ump_put(u);
    hnd->writeOwner = 0;
    hnd->lockState &= ~static_cast<int>(PRIV_LOCK_UNREGISTERED);
    return 0;
  }
  if (hnd->flags & PRIV_FLAGS_USES_ION) return -EINVAL;
  GE("%s:%d registering non-UMP buffer not supported. flags = %d", __PRETTY_FUNCTION__, __LINE__, hnd->flags);
  return -EINVAL;
}

int gralloc_unregister_buffer(const gralloc_module_t*, buffer_handle_t handle) {
  if (validate_private_handle(handle) < 0) {
    GE("%s:%d unregistering invalid buffer 0x%p, returning error", __PRETTY_FUNCTION__, __LINE__, handle);
    return -EINVAL;
  }
  auto* hnd = reinterpret_cast<private_handle_t*>(const_cast<native_handle_t*>(handle));
  if (hnd->lockState & 0x3FFFFFFF)
    GE("%s:%d [unregister] handle %p still locked (state=%08x)", __PRETTY_FUNCTION__, __LINE__, hnd,
       static_cast<unsigned>(hnd->lockState));
  if (hnd->flags & PRIV_FLAGS_FRAMEBUFFER) {
    GE("%s:%d Can't unregister buffer 0x%p as it is a framebuffer", __PRETTY_FUNCTION__, __LINE__, handle);
    return 0;
  }
  // Registering sets pid, so a handle that was received but not registered here is left alone: its
  // UMP number belongs to another process's table.
  if (hnd->pid != getpid()) {
    GE("%s:%d Trying to unregister buffer 0x%p from process %d that was not created in current process: %d",
       __PRETTY_FUNCTION__, __LINE__, hnd, hnd->pid, getpid());
    return 0;
  }
  std::lock_guard<std::mutex> lk(g_lock_state);
  hnd->lockState &= ~static_cast<int>(PRIV_LOCK_MAPPED);
  // A write-locked buffer is unmapped by its unlock.
  if (!(hnd->lockState & static_cast<int>(PRIV_LOCK_WRITE))) unmap_buffer(hnd);
  // Set after unmap_buffer, which clears the other lock bits. When the unmap is put off, this bit
  // tells gralloc_unlock to do it.
  hnd->lockState |= static_cast<int>(PRIV_LOCK_UNREGISTERED);
  return 0;
}

// Marks the buffer as in use and gives its address. The rectangle is ignored, so the whole buffer
// counts as locked. It does not wait for another holder: the state is one bit and not a count.
int gralloc_lock(const gralloc_module_t*, buffer_handle_t handle, int usage, int, int, int, int, void** vaddr) {
  if (validate_private_handle(handle) < 0) {
    GE("%s:%d Locking invalid buffer 0x%p, returning error", __PRETTY_FUNCTION__, __LINE__, handle);
    return -EINVAL;
  }
  auto* hnd = reinterpret_cast<private_handle_t*>(const_cast<native_handle_t*>(handle));
  std::lock_guard<std::mutex> lk(g_lock_state);
  if (hnd->lockState & static_cast<int>(PRIV_LOCK_UNREGISTERED)) {
    GE("%s:%d Locking on an unregistered buffer 0x%p, returning error", __PRETTY_FUNCTION__, __LINE__, hnd);
    return -EINVAL;
  }
  // Its mapping is gone (unmapped here, or never made in this process): no
  // address to give.
  if (!hnd->base) {
    GE("%s:%d Locking on an unmapped buffer 0x%p, returning error", __PRETTY_FUNCTION__, __LINE__, hnd);
    return -EINVAL;
  }
  // Set for reads as well, so an unregister also leaves the unmapping to a reader's unlock.
  hnd->lockState |= static_cast<int>(PRIV_LOCK_WRITE);
  // A non-zero value makes the unlock of UMP memory flush the CPU caches; a lock for reading
  // stores 0 and saves that.
  if (hnd->flags & (PRIV_FLAGS_USES_UMP | PRIV_FLAGS_USES_ION)) hnd->writeOwner = usage & GRALLOC_USAGE_SW_WRITE_MASK;
  if (vaddr) {
    // Software users get the mapped address, and a renderer gets the address of the ump_phys word
    // in the handle. With neither usage *vaddr stays as the caller set it.
    if (usage & (GRALLOC_USAGE_SW_READ_MASK | GRALLOC_USAGE_SW_WRITE_MASK))
      *vaddr = reinterpret_cast<void*>(hnd->base);
    else if (usage & GRALLOC_USAGE_HW_RENDER)
      *vaddr = &hnd->ump_phys;
  }
  return 0;
}

int gralloc_unlock(const gralloc_module_t*, buffer_handle_t handle) {
  if (validate_private_handle(handle) < 0) {
    GE("%s:%d Unlocking invalid buffer 0x%p, returning error", __PRETTY_FUNCTION__, __LINE__, handle);
    return -EINVAL;
  }
  auto* hnd = reinterpret_cast<private_handle_t*>(const_cast<native_handle_t*>(handle));
  // The flush needs the mapping, so it comes before the unmap that a pending unregister asks for.
  if ((hnd->flags & PRIV_FLAGS_USES_UMP) && hnd->writeOwner) {
    ump_handle u = ump_get(hnd->ump_mem_handle);
    if (u != UMP_INVALID_MEMORY_HANDLE)
      ump_cpu_msync_now(u, UMP_MSYNC_CLEAN_AND_INVALIDATE, reinterpret_cast<void*>(hnd->base), hnd->size);
  }
  std::lock_guard<std::mutex> lk(g_lock_state);
  hnd->lockState &= ~static_cast<int>(PRIV_LOCK_WRITE);
  if (hnd->lockState & static_cast<int>(PRIV_LOCK_UNREGISTERED)) unmap_buffer(hnd);
  return 0;
}

// ---- Framebuffer device

int fb_set_swap_interval(framebuffer_device_t* dev, int interval) {
  auto* ctx = reinterpret_cast<fb_context_t*>(dev);
  if (interval < dev->minSwapInterval) interval = dev->minSwapInterval;
  if (interval > dev->maxSwapInterval) interval = dev->maxSwapInterval;
  ctx->swapInterval = interval;
  return 0;
}

// Shows a buffer in one of two ways. A slot is panned to without copying and stays locked while
// shown; another buffer is copied to the start of the framebuffer mapping and unlocked at once.
// The slot shown before is unlocked first, even if this post then fails.
int fb_post(framebuffer_device_t* dev, buffer_handle_t buffer) {
  if (validate_private_handle(buffer) < 0) return -EINVAL;
  auto* hnd = reinterpret_cast<const private_handle_t*>(buffer);
  auto* m = reinterpret_cast<private_module_t*>(dev->common.module);
  gralloc_module_t* gm = &m->base;
  if (m->currentBuffer) {
    gm->unlock(gm, m->currentBuffer);
    m->currentBuffer = nullptr;
  }
  if (hnd->flags & PRIV_FLAGS_FRAMEBUFFER) {
    gm->lock(gm, buffer, static_cast<int>(0x80000000u), 0, 0, static_cast<int>(m->info.xres),
             static_cast<int>(m->info.yres), nullptr);
    m->info.activate = FB_ACTIVATE_VBL;
    // The slot's distance in bytes, divided by the line length, is the row to pan to: slot 2 lies
    // 3,072,000 bytes in, and with 3200-byte lines that is row 960.
    m->info.yoffset = static_cast<uint32_t>((hnd->base - m->framebuffer->base) / m->finfo.line_length);
    if (hu_dev_ioctl(m->fbFd, FBIOPUT_VSCREENINFO, &m->info) == -1) {
      int err = errno;
      GE("%s:%d FBIOPUT_VSCREENINFO failed for fd: %d", __PRETTY_FUNCTION__, __LINE__, m->fbFd);
      // currentBuffer is null at this point, so the lock has to be undone here; the next post
      // would not do it.
      gm->unlock(gm, buffer);
      return -err;
    }
    m->currentBuffer = buffer;
    return 0;
  }
  // An ordinary buffer is copied in; it has to hold a whole screen.
  size_t screen = static_cast<size_t>(m->finfo.line_length) * m->info.yres;
  if (hnd->size < 0 || static_cast<size_t>(hnd->size) < screen || !hnd->base) {
    GE("%s:%d buffer %p of %d bytes is smaller than the screen (%zu bytes)", __PRETTY_FUNCTION__, __LINE__, hnd,
       hnd->size, screen);
    return -EINVAL;
  }
  void* fb_vaddr = nullptr;
  void* buffer_vaddr = nullptr;
  gm->lock(gm, &m->framebuffer->nativeHandle, GRALLOC_USAGE_SW_WRITE_RARELY, 0, 0, static_cast<int>(m->info.xres),
           static_cast<int>(m->info.yres), &fb_vaddr);
  gm->lock(gm, buffer, GRALLOC_USAGE_SW_READ_RARELY, 0, 0, static_cast<int>(m->info.xres),
           static_cast<int>(m->info.yres), &buffer_vaddr);
  if (fb_vaddr && buffer_vaddr) memcpy(fb_vaddr, buffer_vaddr, screen);
  gm->unlock(gm, buffer);
  gm->unlock(gm, &m->framebuffer->nativeHandle);
  return 0;
}

int fb_composition_complete(framebuffer_device_t*) {
  glFinish();
  return 0;
}

// gpu is the allocator that framebuffer_device_open opened for this device, not one a client
// opened, so it is closed here together with its UMP open.
int fb_close(hw_device_t* device) {
  auto* ctx = reinterpret_cast<fb_context_t*>(device);
  if (ctx->gpu) ctx->gpu->common.close(&ctx->gpu->common);
  free(ctx);
  return 0;
}

int gralloc_device_open(const hw_module_t* module, const char* name, hw_device_t** device);

int framebuffer_device_open(const hw_module_t* module, hw_device_t** device) {
  hw_device_t* gpu = nullptr;
  int err = gralloc_device_open(module, GRALLOC_HARDWARE_GPU0, &gpu);
  if (err < 0) return err;
  auto* m = reinterpret_cast<private_module_t*>(const_cast<hw_module_t*>(module));
  // The record before the framebuffer: an open refused for want of it sets
  // nothing of the display up.
  auto* ctx = static_cast<fb_context_t*>(calloc(1, sizeof(fb_context_t)));
  if (!ctx) {
    gpu->close(gpu);
    return -ENOMEM;
  }
  // An allocation with framebuffer usage can set the display up from another thread at the same
  // time, hence the mutex.
  pthread_mutex_lock(&m->lock);
  err = init_frame_buffer_locked(m);
  pthread_mutex_unlock(&m->lock);
  if (err < 0) {
    free(ctx);
    gpu->close(gpu);
    return err;
  }
  ctx->gpu = reinterpret_cast<alloc_device_t*>(gpu);
  framebuffer_device_t* dev = &ctx->device;
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = 0;
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->common.close = fb_close;
  dev->setSwapInterval = fb_set_swap_interval;
  dev->post = fb_post;
  dev->compositionComplete = fb_composition_complete;
  int stride = m->info.bits_per_pixel >= 8 ? static_cast<int>(m->finfo.line_length / (m->info.bits_per_pixel / 8))
                                           : -1;
  const_cast<uint32_t&>(dev->flags) = 0;
  const_cast<uint32_t&>(dev->width) = m->info.xres;
  const_cast<uint32_t&>(dev->height) = m->info.yres;
  const_cast<int&>(dev->stride) = stride;
  // The mode the display is in: the one set, or the display's own when it
  // refused that.
  const_cast<int&>(dev->format) = display_format(m->info);
  const_cast<float&>(dev->xdpi) = m->xdpi;
  const_cast<float&>(dev->ydpi) = m->ydpi;
  const_cast<float&>(dev->fps) = m->fps;
  const_cast<int&>(dev->minSwapInterval) = 0;
  const_cast<int&>(dev->maxSwapInterval) = 1;
  *device = &dev->common;
  return 0;
}

int gralloc_device_open(const hw_module_t* module, const char* name, hw_device_t** device) {
  if (!name || !device) return -EINVAL;
  if (strncmp(name, GRALLOC_HARDWARE_GPU0, 8) == 0) return alloc_device_open(module, device);
  if (strcmp(name, GRALLOC_HARDWARE_FB0) == 0) return framebuffer_device_open(module, device);
  return -EINVAL;
}

hw_module_methods_t g_methods = {gralloc_device_open};

}  // namespace

extern "C" {
// hw_get_module finds the module by the symbol HMI, so the name and the visibility have to stay.
// The values follow the member order of private_module_t: framebuffer starts as null, which makes
// the first use set the display up, and fbFd starts as -1.
__attribute__((visibility("default"))) private_module_t HMI = {
    {
        {HARDWARE_MODULE_TAG, 1, 0, GRALLOC_HARDWARE_MODULE_ID, "Graphics Memory Allocator Module",
         "board support", &g_methods, nullptr, {}},
        gralloc_register_buffer,
        gralloc_unregister_buffer,
        gralloc_lock,
        gralloc_unlock,
        nullptr,
        {},
    },
    nullptr, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER, nullptr, {}, {}, 0, 0, 0, -1, 0};
}
