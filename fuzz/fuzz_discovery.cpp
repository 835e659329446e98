// Fuzzer-chosen answers to everything start-up asks the device: the format
// negotiation (TRY_FMT, S_FMT), the buffer grant, the format and frame-size
// lists, the controls with their ranges, flags, classes and menus, their
// values and the JPEG compression parameters; through init_videoIn and
// enumerateControls on the simulated camera. Afterwards the slot's lists are
// read whole, as a host reads them.
#include "controls.h"
#include "dynctrl.h"
#include "simcam.h"
#include "v4l2tessik.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

FuzzedDataProvider *answers = nullptr;

// The outcome of one request: mostly success, sometimes a final or a transient failure.
int verdict() {
    if (answers->remaining_bytes() == 0) return EINVAL;  // every list ends with the input
    switch (answers->ConsumeIntegralInRange<int>(0, 15)) {
    case 12:
        return EINVAL;
    case 13:
        return EINTR;
    case 14:
        return EAGAIN;
    case 15:
        return EIO;
    default:
        return 0;
    }
}

template <typename T>
void fill(T &record) {
    const auto bytes = answers->ConsumeBytes<uint8_t>(sizeof record);
    if (!bytes.empty()) memcpy(&record, bytes.data(), bytes.size());
}

int32_t value32() { return answers->ConsumeIntegral<int32_t>(); }

std::optional<int> answer(unsigned long code, void *arg) {
    if (!answers) return std::nullopt;
    switch (code) {
    case VIDIOC_ENUM_FMT:
    case VIDIOC_ENUM_FRAMESIZES:
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_G_JPEGCOMP:
        break;
    default:
        return std::nullopt;  // capabilities, input, stream parameters, buffers: the model's
    }
    const int error = verdict();
    if (error) return error;
    switch (code) {
    case VIDIOC_ENUM_FMT:
        fill(*static_cast<v4l2_fmtdesc *>(arg));
        break;
    case VIDIOC_ENUM_FRAMESIZES:
        fill(*static_cast<v4l2_frmsizeenum *>(arg));
        break;
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        v4l2_pix_format &pix = static_cast<v4l2_format *>(arg)->fmt.pix;
        // Sizes of 16 bits, as UVC descriptors carry them; sometimes the size asked for.
        if (answers->ConsumeBool()) {
            pix.width = answers->ConsumeIntegral<uint16_t>();
            pix.height = answers->ConsumeIntegral<uint16_t>();
        }
        if (answers->ConsumeBool()) pix.pixelformat = answers->ConsumeIntegral<uint32_t>();
        break;
    }
    case VIDIOC_QUERYCTRL: {
        auto &query = *static_cast<v4l2_queryctrl *>(arg);
        const uint32_t asked = query.id;
        fill(query);
        if (answers->ConsumeBool()) query.id = (asked & ~V4L2_CTRL_FLAG_NEXT_CTRL) + 1;  // the usual walk
        if (answers->ConsumeBool()) query.type = answers->ConsumeIntegralInRange<uint32_t>(1, 9);
        break;
    }
    case VIDIOC_QUERYMENU: {
        auto &item = *static_cast<v4l2_querymenu *>(arg);
        fill(item.name);
        break;
    }
    case VIDIOC_G_CTRL:
        static_cast<v4l2_control *>(arg)->value = value32();
        break;
    case VIDIOC_G_EXT_CTRLS: {
        auto &controls = *static_cast<v4l2_ext_controls *>(arg);
        if (controls.count == 1 && controls.controls)
            controls.controls[0].value64 = answers->ConsumeIntegral<int64_t>();
        break;
    }
    case VIDIOC_G_JPEGCOMP:
        fill(*static_cast<v4l2_jpegcompression *>(arg));
        break;
    }
    return 0;
}

void release_lists(input_slot &slot) {
    for (int i = 0; i < slot.control_count; ++i) free(slot.controls[i].menu);
    free(slot.controls);
    for (int i = 0; i < slot.format_count; ++i) free(slot.formats[i].resolutions);
    free(slot.formats);
}

// Reads every list entry as a host would: menus hold maximum + 1 items.
void read_lists(const input_slot &slot) {
    volatile uint32_t sum = 0;
    for (int i = 0; i < slot.format_count; ++i) {
        const format_entry &format = slot.formats[i];
        for (int k = 0; k < format.resolution_count; ++k) sum = sum + format.resolutions[k].width;
    }
    for (int i = 0; i < slot.control_count; ++i) {
        const control_entry &entry = slot.controls[i];
        if (!entry.menu) continue;
        if (entry.query.maximum >= MENU_ITEM_LIMIT) abort();
        for (int32_t k = 0; k <= entry.query.maximum; ++k) sum = sum + entry.menu[k].index;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    static const uint32_t formats[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV420};
    const uint32_t format = formats[data[0] % 3];
    simcam::camera_config camera = simcam::webcam();
    camera.granted_buffers = data[1] % 9;
    camera.minimum_buffers = data[2] % 9;
    camera.xu_errno = data[0] & 0x10 ? 0 : ENOTTY;
    simcam::configure({camera});
    simcam::set_responder(answer);

    FuzzedDataProvider input(data + 3, size - 3);
    answers = &input;
    auto host = std::make_unique<host_globals>();
    videoIn vd;
    if (init_videoIn(&vd, "/dev/video0", 640, 480, 30, format, IO_METHOD_MMAP, host.get(), 0) == 0) {
        if (data[0] & 0x08) initDynCtrls(vd.fd);
        enumerateControls(&vd, host.get(), 0);
        if (vd.buffer_count < MIN_CAPTURE_BUFFERS || vd.buffer_count > CAPTURE_BUFFER_COUNT) abort();
        read_lists(host->inputs[0]);
        close_v4l2(&vd);
    }
    answers = nullptr;
    release_lists(host->inputs[0]);
    if (simcam::open_handles() != 0) abort();
    return 0;
}
