// Fuzzer-chosen answers of VIDIOC_DQBUF (index, bytesused, flags, length) and
// bytes in the mapped buffer, through uvcGrab and the frame production, in
// each pixel format on the simulated camera. A grab that fails is no finding
// (the capture thread ends the process by design); a published frame must be
// a JPEG image that fits the slot's buffer.
#include "input_tessik.h"
#include "simcam.h"
#include "v4l2tessik.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Mode {
    uint32_t pixelformat;
    int width;
    int height;
};

constexpr Mode MODES[] = {
    {V4L2_PIX_FMT_MJPEG, 160, 120}, {V4L2_PIX_FMT_YUYV, 160, 120}, {V4L2_PIX_FMT_YUV420, 160, 120},
    {V4L2_PIX_FMT_MJPEG, 97, 63},   {V4L2_PIX_FMT_YUYV, 97, 63},
};
constexpr size_t MODE_COUNT = sizeof MODES / sizeof MODES[0];

// One opened device per mode, kept (and never released) for the whole run; its stream is
// driven by the answers.
struct Camera {
    host_globals *host = new host_globals{};
    videoIn vd;
    std::vector<unsigned char> frame;  // the slot's frame buffer, as input_run allocates it
};

// The answers of the current input; DQBUF and QBUF never reach the model's queue.
FuzzedDataProvider *answers = nullptr;

std::optional<int> answer(unsigned long code, void *arg) {
    if (!answers) return std::nullopt;
    if (code == VIDIOC_QBUF) return answers->ConsumeBool() ? 0 : EIO;
    if (code != VIDIOC_DQBUF) return std::nullopt;
    if (answers->remaining_bytes() == 0) return EIO;
    auto *buffer = static_cast<v4l2_buffer *>(arg);
    buffer->index = answers->ConsumeIntegralInRange<uint32_t>(0, CAPTURE_BUFFER_COUNT + 1);
    buffer->flags = answers->ConsumeIntegral<uint32_t>();
    buffer->bytesused = answers->ConsumeBool() ? answers->ConsumeIntegral<uint32_t>()
                                               : answers->ConsumeIntegralInRange<uint32_t>(0, 1 << 16);
    buffer->length = answers->ConsumeIntegral<uint32_t>();
    buffer->timestamp.tv_sec = answers->ConsumeIntegral<uint16_t>();
    return answers->ConsumeIntegralInRange<int>(0, 3) == 0 ? EAGAIN : 0;
}

void fill_buffer(void *buffer, size_t length, const std::vector<uint8_t> &bytes) {
    auto *out = static_cast<uint8_t *>(buffer);
    if (bytes.empty()) {
        memset(out, 0, length);
        return;
    }
    size_t done = std::min(length, bytes.size());
    memcpy(out, bytes.data(), done);
    while (done < length) {  // doubling copies of what is already there
        const size_t chunk = std::min(done, length - done);
        memcpy(out + done, out, chunk);
        done += chunk;
    }
}

std::string path_of(size_t mode) { return "/dev/video" + std::to_string(mode); }

Camera &camera(size_t mode) {
    static Camera *cameras[MODE_COUNT] = {};
    static const bool configured = [] {
        std::vector<simcam::camera_config> devices;
        for (size_t k = 0; k < MODE_COUNT; ++k) {
            simcam::camera_config config = simcam::webcam(path_of(k));
            config.formats = {
                simcam::format(MODES[k].pixelformat, {{uint32_t(MODES[k].width), uint32_t(MODES[k].height)}})};
            devices.push_back(config);
        }
        simcam::configure(devices);
        simcam::set_responder(answer);
        return true;
    }();
    (void)configured;
    if (!cameras[mode]) {
        const Mode &m = MODES[mode];
        auto *cam = new Camera;
        if (init_videoIn(&cam->vd, path_of(mode).c_str(), m.width, m.height, 30, m.pixelformat, IO_METHOD_MMAP,
                         cam->host, 0) != 0)
            abort();
        cam->frame.resize(cam->vd.frame_size + DHT_SEGMENT_SIZE);
        cameras[mode] = cam;
    }
    return *cameras[mode];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t mode = data[0] % MODE_COUNT;
    gquality = data[1] % 101;
    Camera &cam = camera(mode);
    videoIn &vd = cam.vd;
    memset(vd.ignored, 0, sizeof vd.ignored);

    FuzzedDataProvider input(data + 2, size - 2);
    answers = &input;
    while (input.remaining_bytes() > 0) {
        // The bytes the driver left in every buffer: a chunk of the input, repeated.
        const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint16_t>());
        for (int i = 0; i < vd.buffer_count; ++i) fill_buffer(vd.mapped[i], vd.mapped_length[i], bytes);
        if (uvcGrab(&vd) != GRAB_FRAME) continue;

        const uint32_t capacity = uint32_t(cam.frame.size());
        const uint32_t length = produce_frame(&vd, cam.frame.data(), capacity, nullptr);
        if (length > capacity) abort();
        if (length > 0 && (cam.frame[0] != 0xFF || cam.frame[1] != 0xD8)) abort();
        if (length > 0 && vd.pixel_format != V4L2_PIX_FMT_MJPEG &&
            (cam.frame[length - 2] != 0xFF || cam.frame[length - 1] != 0xD9))
            abort();
    }
    answers = nullptr;
    return 0;
}
