// MJPEG completion: whether a frame is a whole JPEG image, whether it carries its
// Huffman tables, and the insertion of the standard tables into frames that lack them.
#pragma once

#include "host_interface.h"

#include <array>
#include <cstdint>

#define TESSIK_EXPORT TESSIK_API

inline constexpr uint32_t DHT_SEGMENT_SIZE = 420;  // bytes of dht_data

// Why a grab ignored a frame, each with a rate-limited message of its own.
enum class frame_fault { none, corrupt, no_start_of_image, no_end_of_image, short_raw, count };

extern "C" {
// 1 when a DHT marker comes before the start of scan within the first 2051 bytes.
TESSIK_EXPORT int is_huffman(const unsigned char *buf);
// Copies an MJPEG frame of `size` bytes to out, with dht_data in front of its SOF0 marker
// when it has no tables; the length written, 0 when there is no SOF0 to complete.
TESSIK_EXPORT uint32_t memcpy_picture(unsigned char *out, const unsigned char *buf, uint32_t size);
}

// Internal to the plugin (not exported), reachable by the unit tests.

// Huffman-table check that never looks past the frame's own length.
bool has_huffman_tables(const unsigned char *buf, uint32_t length);
// What keeps an MJPEG frame of `length` bytes from being a whole JPEG image, if anything.
frame_fault jpeg_frame_fault(const unsigned char *frame, uint32_t length);

// The standard Huffman tables as one DHT segment, inserted into MJPEG frames that lack them.
extern const std::array<unsigned char, DHT_SEGMENT_SIZE> dht_data;
