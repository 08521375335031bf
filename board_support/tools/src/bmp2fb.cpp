// Converts a BMP picture (8-bit indexed/grey or 24-bit RGB) into a raw 8-bit
// image file beside it: "<name>.bmp" becomes "<name>.raw".
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <hu/tmpfile.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The 14 bytes of the file header and the 40 of the info header.
constexpr size_t kHeaderBytes = 54;
// Counts the whole output path as given, folders included. ".raw" is as long as ".bmp", so the
// input's length decides.
constexpr size_t kMaxOutputName = 76;

// Filled field by field from the raw bytes, never read over in one piece: the compiler aligns
// bfSize after the 2-byte bfType, so the struct is larger than the 14 bytes in the file.
struct FileHeader {
  uint16_t bfType;
  uint32_t bfSize;
  uint16_t bfReserved1, bfReserved2;
  uint32_t bfOffBits;
};

struct InfoHeader {
  uint32_t biSize;
  // Signed, so that a negative size is seen as one and refused rather than taken for a huge
  // picture.
  int32_t biWidth, biHeight;
  uint16_t biPlanes, biBitCount;
  uint32_t biCompression, biSizeImage;
  int32_t biXPelsPerMeter, biYPelsPerMeter;
  uint32_t biClrUsed, biClrImportant;
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since a top byte of 0x80 or more shifted as an int would
// reach the sign bit. Bytes 36 04 00 00 give 0x436 = 1078 on a host of either byte order.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The output is written beside its name and renamed over it once it is on
// the medium: a picture there before stays whole until the new one is, and
// a failed conversion leaves nothing behind. The new file is locked while
// it is written, so one left by a run killed on the way is removed by the
// next run (hu/tmpfile.h).
struct Output {
  // tmp stays empty until the new file exists, which tells the destructor that there is nothing to
  // remove.
  std::string name, tmp;
  FILE* f = nullptr;
  int lock = -1;  // holds the new file's lock from its close to the rename
  bool done = false;
  // The new file goes into the output's own folder because rename cannot cross file systems.
  // "logo.raw" gives ".", "/logo.raw" gives "/", "a/logo.raw" gives "a".
  std::string folder() const {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  }
  bool open() {
    size_t slash = name.rfind('/');
    std::string prefix = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".new.";
    std::vector<char> path(name.size() + 64);
    int fd = hu_tmpfile_open(folder().c_str(), prefix.c_str(), 0644, path.data(), path.size());
    if (fd < 0) return false;
    tmp = path.data();
    // The duplicate refers to the same open file, so a lock tied to that open file outlives the
    // fclose in finish, which closes fd alone.
    lock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0 || !(f = fdopen(fd, "wb"))) {
      // fdopen takes over fd only when it succeeds, so fd is closed here. lock and tmp are already
      // set and are left to the destructor.
      close(fd);
      return false;
    }
    return true;
  }
  // "successfully" is printed after this: the picture and its name are durable.
  bool finish(const std::vector<uint8_t>& bytes) {
    // The order matters: fwrite fills the stream's buffer, fflush hands it to the kernel and fsync
    // waits for the medium. A failed step skips the rest.
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fflush(f) == 0 && fsync(fileno(f)) == 0;
    FILE* closing = f;
    // Cleared before the close, so the destructor does not close the stream a second time.
    f = nullptr;
    // fclose stands first in the condition so that it runs even after a failed write.
    ok = fclose(closing) == 0 && ok;
    if (!ok || rename(tmp.c_str(), name.c_str()) != 0) return false;
    // Set before the folder is synced: the temporary name is gone after the rename. A failure
    // further down returns false with the new picture already in place.
    done = true;
    // Syncing the folder makes the rename itself durable; the fsync above covered just the file's
    // contents.
    int dfd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = dfd < 0 ? errno : fsync(dfd) != 0 ? errno : 0;
    if (dfd >= 0) close(dfd);
    return err == 0 || err == EINVAL;  // EINVAL: folders cannot be synced there
  }
  // The lock goes last, so an unfinished file is removed while it still counts as being written.
  ~Output() {
    if (f) fclose(f);
    if (!done && !tmp.empty()) unlink(tmp.c_str());
    if (lock >= 0) close(lock);
  }
};

int fail_short(const char* in) {
  printf("BMP image %s is shorter than its header says.\n", in);
  return 7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("Arguments Error.\n");
    printf("Usage:\n");
    printf("\t\t%s <inputBMP.bmp>\n", argv[0]);
    return 0;
  }
  const char* in = argv[1];
  FILE* fin = fopen(in, "rb");
  if (!fin) {
    printf("Cannot open file %s.\n", in);
    return 7;
  }
  // Closes the input on each return of main from here on.
  struct Closer {
    FILE* f;
    ~Closer() { fclose(f); }
  } closer{fin};
  struct stat st {};
  fstat(fileno(fin), &st);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  uint8_t h[kHeaderBytes];
  if (fread(h, 1, sizeof h, fin) != sizeof h) return fail_short(in);
  FileHeader fh{le16(h), le32(h + 2), le16(h + 6), le16(h + 8), le32(h + 10)};
  InfoHeader ih{le32(h + 14), static_cast<int32_t>(le32(h + 18)), static_cast<int32_t>(le32(h + 22)),
                le16(h + 26),  le16(h + 28),
                le32(h + 30),  le32(h + 34),
                static_cast<int32_t>(le32(h + 38)), static_cast<int32_t>(le32(h + 42)),
                le32(h + 46),  le32(h + 50)};
  printf("+--------------------+\n");
  printf("| bfType: %d\n", fh.bfType);
  printf("| bfSize: %ld\n", static_cast<long>(fh.bfSize));
  printf("| bfReserved1: %d\n", fh.bfReserved1);
  printf("| bfReserved2: %d\n", fh.bfReserved2);
  printf("| bfOffBits: %ld\n", static_cast<long>(fh.bfOffBits));
  printf("| biSize: %ld\n", static_cast<long>(ih.biSize));
  printf("| biWidth: %ld\n", static_cast<long>(ih.biWidth));
  printf("| biHeight: %ld\n", static_cast<long>(ih.biHeight));
  printf("| biPlanes: %d\n", ih.biPlanes);
  printf("| biBitCount: %d\n", ih.biBitCount);
  printf("| biCompression: %ld\n", static_cast<long>(ih.biCompression));
  printf("| biSizeImage: %ld\n", static_cast<long>(ih.biSizeImage));
  printf("| biXPelsPerMeter: %ld\n", static_cast<long>(ih.biXPelsPerMeter));
  printf("| biYPelsPerMeter: %ld\n", static_cast<long>(ih.biYPelsPerMeter));
  printf("| biClrUsed: %ld\n", static_cast<long>(ih.biClrUsed));
  printf("| biClrImportant: %ld\n", static_cast<long>(ih.biClrImportant));
  printf("+--------------------+\n");
  printf("1111111111111111111111\n");

  // The header decides how much is read and allocated: it has to fit the file.
  if (ih.biWidth <= 0 || ih.biHeight <= 0) {
    printf("BMP image %s has no pixels (%ld x %ld).\n", in, static_cast<long>(ih.biWidth),
           static_cast<long>(ih.biHeight));
    return 7;
  }
  // Both are positive here and at most 2^31 - 1, so their product stays below 2^62 and cannot
  // wrap.
  const uint64_t width = static_cast<uint64_t>(ih.biWidth), height = static_cast<uint64_t>(ih.biHeight);
  const uint64_t pixels = width * height;
  // Both branches below read at least one byte per pixel, so more pixels than file bytes cannot be
  // right. This bounds the allocation: 100000 x 100000 is refused before the vector is made.
  if (pixels > file_size) return fail_short(in);
  std::vector<uint8_t> picture(pixels, 0);
  printf("2222222222222222222222\n");
  printf("3333333333333333333333333\n");

  // From here on, a return before finish has renamed the new file lets the destructor remove it.
  Output out;
  out.name = in;
  // Replaces each ".bmp" and steps past it: "a.bmp.bmp" becomes "a.raw.raw". The search minds
  // case, so "picture.BMP" stays unchanged and is refused below, as the output would replace the
  // input.
  for (size_t at = 0; (at = out.name.find(".bmp", at)) != std::string::npos; at += 4) out.name.replace(at, 4, ".raw");
  if (out.name == in || out.name.size() > kMaxOutputName) {
    printf("BMP image %s: cannot name the output (needs \".bmp\" and at most %zu characters).\n", in,
           kMaxOutputName);
    return 7;
  }
  if (!out.open()) {
    printf("Cannot open file %s.\n", out.name.c_str());
    return 7;
  }

  if (ih.biBitCount == 1 || ih.biBitCount == 8) {
    // The 54 header bytes leave 2 when divided by 4, and palette entries of 4 bytes keep it so: 54
    // + 256 * 4 = 1078 passes, 1080 does not.
    if (fh.bfOffBits % 4 != 2) {
      printf("BMP image %s bmfhdr.bfOffBits = %ld Error.\n", in, static_cast<long>(fh.bfOffBits));
      return 77;
    }
    // An offset of 50 passes the test above but lies inside the header. The sum is made in 64 bits
    // and cannot wrap.
    if (fh.bfOffBits < kHeaderBytes || fh.bfOffBits + pixels > file_size) return fail_short(in);
    if (fseek(fin, static_cast<long>(fh.bfOffBits), SEEK_SET) != 0) return fail_short(in);
    for (uint64_t row = 0; row < height; row++) {
      // The file holds the bottom row first and the output the top row first, so file row 0 goes
      // to the last row of the picture.
      if (fread(&picture[(height - 1 - row) * width], 1, width, fin) != width) return fail_short(in);
    }
    printf("It's Binary, Gray-Level or Indexed BitMaP image.\n");
  } else if (ih.biBitCount == 24) {
    printf("4444444444444444444444444\n");
    // Pixels are read on from byte 54, where the header read stopped.
    if (kHeaderBytes + 3 * pixels > file_size) return fail_short(in);
    std::vector<uint8_t> row_bytes(3 * width);
    for (uint64_t row = 0; row < height; row++) {
      if (fread(row_bytes.data(), 1, row_bytes.size(), fin) != row_bytes.size()) return fail_short(in);
      uint8_t* dst = &picture[(height - 1 - row) * width];
      for (uint64_t x = 0; x < width; x++) {
        double blue = row_bytes[3 * x], green = row_bytes[3 * x + 1], red = row_bytes[3 * x + 2];
        // The bytes come as blue, green, red, and the cast drops the fraction: pure red is 0.3 *
        // 255 = 76.5, stored as 76.
        dst[x] = static_cast<uint8_t>(0.3 * red + 0.59 * green + 0.11 * blue);
      }
    }
    printf("55555555555555555555555555\n");
    printf("6666666666666666666666666\n");
    printf("It's RGB BitMaP image.\n");
  } else {
    printf("BMP image %s bmihdr.biBitCount = %d Error.\n", in, ih.biBitCount);
    return 7;
  }
  if (!out.finish(picture)) {
    printf("Cannot write file %s.\n", out.name.c_str());
    return 7;
  }
  printf("BitMaP image %s is converted to %s successfully.\n", in, out.name.c_str());
  return 0;
}
