// The camera behind the USB/IP server: descriptors, the answers to control
// transfers on endpoint 0 (standard requests, UVC unit and terminal
// controls, the streaming probe and commit) and the frames it streams.
// Not thread-safe: the connection calls it under its lock; the switches
// (error frames, stall, counters) have a lock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace usbcam {

// A unit's or terminal's control: a number of `size` bytes, little-endian.
struct Control {
    const char *name;
    uint8_t entity, selector, size;
    bool is_signed;
    int32_t min, max, res, def;
    int governor = -1;         // index of the auto control that governs this one
    int32_t manual_value = 0;  // the governor's value that leaves this one writable
    int32_t cur = 0;
};

// An extension unit's control: raw bytes of the row's size.
struct XuControl {
    const char *unit_name;
    uint8_t entity, selector;
    uint8_t info;  // GET_INFO: bit 0 GET_CUR, bit 1 SET_CUR, bit 3 auto-update
    std::vector<uint8_t> min, max, res, def, cur;
};

struct FrameSize {
    uint16_t width, height;
};

class Device {
  public:
    explicit Device(std::string set_log);

    const std::vector<uint8_t> &device_descriptor() const { return device_; }
    // A control transfer: `setup` is the 8-byte setup packet, `out` the data
    // sent, `in` receives the answer; false means a stall.
    bool control(const uint8_t *setup, const std::vector<uint8_t> &out, std::vector<uint8_t> &in);
    // Back to the state of a camera just plugged in.
    void reset();

    bool streaming() const { return alt_setting_ != 0; }
    std::chrono::nanoseconds frame_interval() const;
    // The next frame of the committed format and size (the error variant is solid red).
    const std::vector<uint8_t> &frame(bool error);

    // Switches and counters, safe from any thread.
    bool stalled();
    void set_stalled(bool on);
    void set_error_frames(int n);
    bool take_error_frame();
    void count_frame(bool error);
    std::string status();
    int imports();

  private:
    bool standard_request(const uint8_t *setup, std::vector<uint8_t> &in);
    bool unit_request(uint8_t request, uint8_t entity, uint8_t selector, const std::vector<uint8_t> &out,
                      std::vector<uint8_t> &in);
    bool xu_request(uint8_t request, uint8_t entity, uint8_t selector, const std::vector<uint8_t> &out,
                    std::vector<uint8_t> &in);
    bool streaming_request(uint8_t request, uint8_t selector, const std::vector<uint8_t> &out,
                           std::vector<uint8_t> &in);
    void normalise(std::vector<uint8_t> &probe) const;
    void log_set(const std::string &line) const;
    void update_stream_state();

    std::string set_log_;
    std::vector<uint8_t> device_, configuration_;
    std::vector<Control> controls_;
    std::vector<XuControl> xu_;
    std::vector<uint8_t> probe_, commit_;
    uint8_t alt_setting_ = 0;
    uint8_t request_error_ = 0;
    std::map<int, std::vector<std::vector<uint8_t>>> frames_;  // (format, frame, error) -> variants
    unsigned next_variant_ = 0;

    std::mutex switch_mutex_;
    bool stalled_ = false;
    int error_frames_left_ = 0;
    long frames_sent_ = 0, error_frames_sent_ = 0;
    int imports_ = 0;
    std::string stream_state_ = "streaming=0";  // for status(), set when the stream starts or stops
};

}  // namespace usbcam
