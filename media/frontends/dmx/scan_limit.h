#pragma once
// How far a demuxer front end reads to find the key frame of a seek in a
// file it seeks by reading (no index: a transport or program stream, an AVI
// without its legacy index, an FLV): past this many bytes the seek answers
// its error rather than land elsewhere.
#include <cstdint>

namespace dmxio {

constexpr int64_t kSeekScanBytes = 64 * 1024 * 1024;

}  // namespace dmxio
