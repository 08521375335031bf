// JPEG header parser on arbitrary bytes.  First byte: bit 0 ring-buffer
// mode, bit 1 the data ends before the parse offset, bit 2 thumbnails,
// bits 3-7 the skip count; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hukernel_test.h"
#include "vpu_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Refused pictures are logged: the capture would grow without end.
    hu_klog_clear();
    static vpu_jpeg_state_t j;
    memset(&j, 0, sizeof j);
    j.ringMode = data[0] & 1;
    j.wrapped = (data[0] >> 1) & 1;
    j.thumbEnable = (data[0] >> 2) & 1;
    j.skipCount = data[0] >> 3;
    // A copy of exactly the input, so reads past it are caught.
    std::vector<uint8_t> buf(data + 1, data + size);
    int ret = JpegDecodeHeader(&j, buf.data(), static_cast<s32>(buf.size()));
    if (ret < -2 || ret > 1)
        __builtin_trap();
    // A parsed header has a picture to decode: a frame header with a size.
    if (ret == 1 && (j.picWidth < 1 || j.picHeight < 1 || j.picWidth > 8192 || j.picHeight > 8192 ||
                     j.format < 0 || j.format > 4))
        __builtin_trap();
    return 0;
}
