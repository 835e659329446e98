// Writes frames into the output side of a v4l2loopback node from a thread of
// its own, at a fixed rate, as a camera application would; it can be frozen
// (the node stays open, nothing is written) and let go on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackProducer {
  public:
    LoopbackProducer(std::string node, uint32_t fourcc, int width, int height, uint32_t sizeimage,
                     std::vector<std::vector<unsigned char>> frames, int fps);
    ~LoopbackProducer();
    LoopbackProducer(const LoopbackProducer &) = delete;
    LoopbackProducer &operator=(const LoopbackProducer &) = delete;

    // Sets the output format and writes the first frame, so that the capture
    // side lists the format; then keeps writing. Empty on success, else why not.
    std::string start();
    uint32_t sizeimage() const { return granted_sizeimage_; }
    // Frozen: the frame being written is the last until freeze(false). Returns
    // the frames written so far.
    uint64_t freeze(bool frozen);

  private:
    void loop();

    std::string node_;
    uint32_t fourcc_;
    int width_, height_;
    uint32_t sizeimage_, granted_sizeimage_ = 0;
    std::vector<std::vector<unsigned char>> frames_;
    int fps_;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false, frozen_ = false;  // under mutex_
    uint64_t written_ = 0;                // under mutex_
    std::thread thread_;
};
