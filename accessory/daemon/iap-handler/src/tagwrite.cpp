// Tag files (songs heard on the radio) handed to the device through the
// storage lingo: open a file on the device, write the tag file in chunks,
// close it, and delete the tag file once the device has it.
#define LOG_TAG "appledevd"
#include <appledevd/config.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <log/log.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <iap1/iap1_host.h>

#include "exec.h"

namespace {

const char* const kKey = "write_tag";

enum tag_step { TAG_SIZE = 1, TAG_OPEN, TAG_WRITE, TAG_CLOSE };

// The largest chunk the device may take, and the largest that fits one
// frame beside the offset, the handle and a transaction id.
constexpr uint32_t kChunkCap = 0xFFF9;
constexpr uint32_t kChunkRoom = IAP1_BUFFER_SIZE - 6 - 2 - 2 - 5;

// Chooses the tag file of this transfer: the first regular file of the
// radio tag directory whose name does not begin with ".".
int choose_tag(iap1_work* w) {
  char dir[DAEMON_CONFIG_VALUE_MAX];
  if (!config_get_radio_tag_file_path(dir)) dir[0] = 0;
  std::string host = hu::path(dir);
  DIR* d = opendir(host.c_str());
  if (!d) {
    IPOD_LOGE_TAG(LOG_TAG, "TAGING DIR OPEN: %s\n", host.c_str());
    IPOD_LOGE_TAG(LOG_TAG, "  %s:%d", "readtag", __LINE__);
    return -1;
  }
  int r = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = host + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      IPOD_LOGE_TAG(LOG_TAG, "STAT FILE NAME: %s\n", path.c_str());
      break;
    }
    // The folder is the producer's, others write it: a link (a file with
    // another name too) is no tag file, and is never sent to the device.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) continue;
    if (path.size() >= sizeof w->tag_path) continue;
    snprintf(w->tag_path, sizeof w->tag_path, "%s", path.c_str());
    r = 0;
    break;
  }
  closedir(d);
  return r;
}

// Reads the next chunk of the transfer's tag file at its offset.
int readtag(iap1_work* w, uint8_t* buffer) {
  if (!w->tag_path[0] && choose_tag(w) != 0) return -1;
  // Opened again for each chunk: only while it is still a regular file with
  // one name (of any user: the producer's), never through a link put there.
  int fd = hu_fixed_open(w->tag_path, O_RDONLY, 0, HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (st.st_size < static_cast<off_t>(w->tag_offset)) {
    IPOD_LOGE_TAG(LOG_TAG, "SIZE: %d > %d\n", static_cast<int>(w->tag_offset), static_cast<int>(st.st_size));
    close(fd);
    return -1;
  }
  ssize_t n = pread(fd, buffer, w->tag_max, w->tag_offset);
  close(fd);
  if (n <= 0) return -1;
  w->tag_offset += static_cast<uint32_t>(n);
  w->tag_size = static_cast<uint32_t>(st.st_size);
  return static_cast<int>(n);
}

int writeiPodFileData(iap1_context* c, iap1_work* w) {
  static uint8_t chunk[5 + kChunkCap];
  uint32_t at = w->tag_offset;
  int n = readtag(w, chunk + 5);
  if (n < 0) return -1;
  iap1_put32(chunk, at);
  chunk[4] = w->tag_handle;
  return iap1_send(c, IAP1_LINGO_STORAGE, 0x07, chunk, 5 + static_cast<uint32_t>(n));
}

int close_file(iap1_context* c) {
  iap1_send(c, IAP1_LINGO_STORAGE, 0x08, &c->work.tag_handle, 1);
  c->step = TAG_CLOSE;
  return IAP1_OK;
}

int failed(iap1_context* c) { return iap1_done(c, kKey, 0, nullptr, IAP1_FAIL); }

int ex_write_tag(iap1_context* c) {
  iap1_work& w = c->work;
  iap1_frame f;
  uint32_t n = 0;
  switch (c->step) {
    case 0:
      w.tag_path[0] = 0;
      w.tag_handle = 0;
      w.tag_failed = 0;
      w.tag_size = 0;
      w.tag_offset = 0;
      w.tag_max = 0;
      w.v[0] = 0;  // file handle received
      iap1_send(c, IAP1_LINGO_STORAGE, 0x01);
      c->step = TAG_SIZE;
      return IAP1_OK;
    case TAG_SIZE: {
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_STORAGE, 0x02, &n);
      if (!p || n < 6) {
        IPOD_LOGE_TAG(LOG_TAG, "iPodWriteTag1 status = %d\n", IAP1_FAIL);
        IPOD_LOGE_TAG(LOG_TAG, "  %s:%d", "iPodWriteTag1", __LINE__);
        return failed(c);
      }
      uint32_t max = iap1_be16(p + 4);
      if (max > kChunkCap) max = kChunkCap;
      if (max > kChunkRoom) max = kChunkRoom;
      w.tag_max = static_cast<uint16_t>(max);
      iap1_send(c, IAP1_LINGO_STORAGE, 0x10);
      c->step = TAG_OPEN;
      return IAP1_OK;
    }
    case TAG_OPEN: {
      if (!iap1_answer(c, &f, IAP1_LINGO_STORAGE, 0x11, &n)) return failed(c);
      const uint8_t open = 0x01;
      iap1_send(c, IAP1_LINGO_STORAGE, 0x12, &open, 1);
      c->step = TAG_WRITE;
      return IAP1_OK;
    }
    case TAG_WRITE: {
      if (!w.v[0]) {
        const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_STORAGE, 0x04, &n);
        if (!p || n < 1) {
          IPOD_LOGE_TAG(LOG_TAG, "CmdRetiPodFileHandle, status=%d\n", IAP1_FAIL);
          IPOD_LOGE_TAG(LOG_TAG, "  %s:%d", "iPodWriteTag3", __LINE__);
          return failed(c);
        }
        w.tag_handle = p[0];
        w.v[0] = 1;
      } else {
        int r = CmdiPodAck(c, 0x07);
        if (r != IAP1_OK) {
          IPOD_LOGE_TAG(LOG_TAG, "CmdiPodAck, status=%d\n", r);
          IPOD_LOGE_TAG(LOG_TAG, "  %s:%d", "iPodWriteTag3", __LINE__);
          w.tag_failed = 1;
          return close_file(c);
        }
      }
      if (w.tag_offset == 0 || w.tag_offset < w.tag_size) {
        int r = writeiPodFileData(c, &w);
        printf("CmdWriteiPodFileData  %d\n", r);
        if (r != 0) {
          IPOD_LOGE_TAG(LOG_TAG, "writeiPodFileData  %d\n", r);
          w.tag_failed = 1;
          return close_file(c);
        }
        return IAP1_OK;
      }
      return close_file(c);
    }
    default: {
      int r = CmdiPodAck(c, 0x08);
      if (r != IAP1_OK || w.tag_failed) return failed(c);
      // The device has the whole file: only now is the tag file let go.
      if (unlink(w.tag_path) != 0) ALOGW("iap1: tag file %s not deleted: %s", w.tag_path, strerror(errno));
      return iap1_done(c, kKey, 1);
    }
  }
}

}  // namespace

iap1_executor iap1_tag_executor(uint32_t type) { return type == 63 ? ex_write_tag : nullptr; }
