// Any byte string as an MJPEG frame: completion never reads or writes outside
// the frame and its destination, and its result is one of the three lengths.
// Frames up to 1 MiB (run with -max_len=1048576).
#include "v4l2tessik.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    // Exactly sized heap copies, so that the address sanitizer sees any overrun.
    std::vector<uint8_t> frame(data, data + size);
    std::vector<uint8_t> out(size + DHT_SEGMENT_SIZE);
    const uint32_t length = memcpy_picture(out.data(), frame.data(), uint32_t(size));

    if (length == size) {
        if (memcmp(out.data(), frame.data(), size) != 0) abort();
    } else if (length == size + DHT_SEGMENT_SIZE) {
        // The tables sit just before the first SOF0 marker, the frame around them unchanged.
        size_t sof = 0;
        while (!(frame[sof] == 0xFF && frame[sof + 1] == 0xC0)) ++sof;
        if (memcmp(out.data(), frame.data(), sof) != 0) abort();
        if (memcmp(out.data() + sof, dht_data.data(), DHT_SEGMENT_SIZE) != 0) abort();
        if (memcmp(out.data() + sof + DHT_SEGMENT_SIZE, frame.data() + sof, size - sof) != 0) abort();
    } else if (length != 0) {
        abort();
    }
    return 0;
}
