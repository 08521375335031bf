/*
 * The constructor creates a uniquely named file under /tmp, fills it with generated bytes and
 * keeps the same bytes in memory, so a test can compare data() with what other code reads from
 * path(), or with read_back(); the destructor removes the file.
 */
#pragma once
// Temporary files with known contents for the media tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace mediatest {

class TempFile {
 public:
  explicit TempFile(size_t size = 0, uint32_t seed = 1) {
    char tmpl[] = "/tmp/hu-media-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    data_.resize(size);
    std::mt19937 rng(seed);
    // A given seed and size repeat the same bytes: each is the low 8 bits of one draw.
    for (auto& b : data_) b = (uint8_t)rng();
    if (size) {
      EXPECT_EQ(write(fd, data_.data(), size), (ssize_t)size);
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t> read_back() const {
    std::vector<uint8_t> out;
    int fd = open(path_.c_str(), O_RDONLY);
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
  }

 private:
  std::string path_;
  std::vector<uint8_t> data_;
};

}  // namespace mediatest
