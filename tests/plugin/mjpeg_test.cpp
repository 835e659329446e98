// MJPEG completion: the Huffman-table scan, the insertion of the standard
// tables before SOF0, and the inserted segment checked byte for byte against
// the tables libjpeg writes with its default settings.
#include "device_fixture.h"
#include "jpeg_decode.h"
#include "jpeg_encode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A heap buffer of exactly `size` bytes, zero except for the marker pairs placed in it,
// so that a scan past its end is caught by the address sanitizer.
Bytes frame_with(size_t size, std::initializer_list<std::pair<size_t, unsigned char>> markers) {
    Bytes out(size, 0);
    for (auto [offset, code] : markers) {
        out.at(offset) = 0xFF;
        out.at(offset + 1) = code;
    }
    return out;
}

constexpr unsigned char SOF0 = 0xC0, DHT = 0xC4, SOS = 0xDA;

struct ScanCase {
    const char *name;
    std::vector<std::pair<size_t, unsigned char>> markers;
    int expected;
};

class IsHuffmanTest : public ::testing::TestWithParam<ScanCase> {};

// The exported scan reads exactly the first 2051 bytes.
TEST_P(IsHuffmanTest, FindsDhtBeforeSosWithin2051Bytes) {
    Bytes frame(2051, 0);
    for (auto [offset, code] : GetParam().markers) {
        frame.at(offset) = 0xFF;
        frame.at(offset + 1) = code;
    }
    EXPECT_EQ(is_huffman(frame.data()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scan, IsHuffmanTest,
    ::testing::Values(ScanCase{"DhtAtStart", {{0, DHT}}, 1}, ScanCase{"SosAtStart", {{0, SOS}}, 0},
                      ScanCase{"Nothing", {}, 0}, ScanCase{"DhtBeforeSos", {{300, DHT}, {700, SOS}}, 1},
                      ScanCase{"DhtAfterSos", {{300, SOS}, {700, DHT}}, 0}, ScanCase{"DhtAt2048", {{2048, DHT}}, 1},
                      ScanCase{"DhtAt2049", {{2049, DHT}}, 0}, ScanCase{"SosAt2049", {{2049, SOS}}, 0},
                      // Raw byte pairs: FF FF C4 has a DHT pair at offset 1.
                      ScanCase{"PairAtOddOffset", {{0, 0xFF}, {1, DHT}}, 1}),
    unit::CaseName());

// Within a frame, only the frame's own bytes count: leftovers of a longer frame do not.
TEST(HuffmanTables, OnlyTheFramesOwnBytesCount) {
    Bytes buffer = frame_with(2051, {{10, SOF0}, {400, DHT}});
    EXPECT_EQ(is_huffman(buffer.data()), 1);
    EXPECT_FALSE(has_huffman_tables(buffer.data(), 300));
    EXPECT_TRUE(has_huffman_tables(buffer.data(), 402));
    EXPECT_FALSE(has_huffman_tables(buffer.data(), 401)) << "a marker cut by the frame's end";
    // So a 300-byte frame in that buffer gets the tables although a DHT lies beyond it.
    Bytes out(300 + 420, 0);
    EXPECT_EQ(memcpy_picture(out.data(), buffer.data(), 300), 720u);

    // A short frame in a buffer of its own length is scanned without reading beyond it.
    Bytes tiny = frame_with(3, {{1, DHT}});
    EXPECT_TRUE(has_huffman_tables(tiny.data(), 3));
    Bytes none(1, 0xFF);
    EXPECT_FALSE(has_huffman_tables(none.data(), 1));
}

// The segment the completion inserts: DHT marker, length 418, then the four
// tables (DC and AC of luminance and chrominance) as the standard gives them.
TEST(StandardTables, InsertedSegmentIsTheStandardOneBeforeSof0) {
    const Bytes expected = testjpeg::libjpeg_dht_segment();
    ASSERT_EQ(expected.size(), 420u) << "libjpeg wrote all four tables";

    Bytes frame = frame_with(600, {{0, 0xD8}, {2, 0xDB}, {158, SOF0}, {200, SOS}, {598, 0xD9}});
    Bytes out(600 + 420, 0xEE);
    ASSERT_EQ(memcpy_picture(out.data(), frame.data(), 600), 1020u);
    EXPECT_EQ(Bytes(out.begin() + 158, out.begin() + 578), expected);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 158), Bytes(frame.begin(), frame.begin() + 158));
    EXPECT_EQ(Bytes(out.begin() + 578, out.end()), Bytes(frame.begin() + 158, frame.end()));
}

struct CompletionCase {
    const char *name;
    size_t length;
    std::vector<std::pair<size_t, unsigned char>> markers;
    uint32_t result;
    long inserted_at;  // -1: copied unchanged (or nothing written when result is 0)
};

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTest, InsertsTablesImmediatelyBeforeTheFirstSof0) {
    const CompletionCase &c = GetParam();
    Bytes frame(c.length, 0);
    for (size_t i = 0; i < c.length; ++i) frame[i] = static_cast<unsigned char>(i % 251 & 0x7F);
    for (auto [offset, code] : c.markers) {
        frame.at(offset) = 0xFF;
        frame.at(offset + 1) = code;
    }
    Bytes out(c.length + 420, 0xEE);
    ASSERT_EQ(memcpy_picture(out.data(), frame.data(), uint32_t(c.length)), c.result);
    if (c.result == 0) {
        EXPECT_EQ(out, Bytes(c.length + 420, 0xEE)) << "nothing is written";
    } else if (c.inserted_at < 0) {
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.length)), frame);
    } else {
        Bytes expected(frame.begin(), frame.begin() + c.inserted_at);
        expected.insert(expected.end(), dht_data.begin(), dht_data.end());
        expected.insert(expected.end(), frame.begin() + c.inserted_at, frame.end());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.result)), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Completion, CompletionTest,
    ::testing::Values(
        CompletionCase{"Sof0AtStart", 300, {{0, SOF0}}, 720, 0},
        CompletionCase{"Sof0At158", 600, {{0, 0xD8}, {158, SOF0}}, 1020, 158},
        CompletionCase{"OwnTables", 600, {{0, 0xD8}, {20, DHT}, {158, SOF0}, {300, SOS}}, 600, -1},
        CompletionCase{"TablesOnlyAfterSos", 600, {{0, 0xD8}, {158, SOF0}, {300, SOS}, {400, DHT}}, 1020, 158},
        CompletionCase{"NoSof0", 600, {{0, 0xD8}, {158, 0xC2}, {300, SOS}}, 0, -1},
        // The scan does not follow segment lengths: a pair inside a payload counts.
        CompletionCase{"Sof0PairInsidePayload", 600, {{0, 0xD8}, {2, 0xE0}, {9, SOF0}, {158, SOF0}}, 1020, 9},
        CompletionCase{"Sof0InLastTwoBytes", 400, {{398, SOF0}}, 820, 398}, CompletionCase{"TooShort", 1, {}, 0, -1},
        // Larger than the exported scan's reach: a DHT past 2048 does not count.
        CompletionCase{"DhtBeyondTheScan", 4000, {{0, 0xD8}, {100, SOF0}, {2049, DHT}, {3000, SOS}}, 4420, 100}),
    unit::CaseName());

TEST(Completion, MarkerCutByTheFrameEndIsNotFound) {
    Bytes frame(400, 0);
    frame[399] = 0xFF;
    Bytes buffer = frame;
    buffer.push_back(SOF0);  // beyond the frame's length
    Bytes out(400 + 420, 0xEE);
    EXPECT_EQ(memcpy_picture(out.data(), buffer.data(), 400), 0u);
}

// A frame from the camera comes out complete: tables in front of SOF0, and it decodes.
TEST_F(DeviceTest, GrabbedFrameIsCompletedAndDecodes) {
    ASSERT_EQ(open(V4L2_PIX_FMT_MJPEG, 320, 240), 0);
    ASSERT_EQ(uvcGrab(&vd), GRAB_FRAME);
    const uint32_t bytes = vd.last_buffer.bytesused;
    ASSERT_FALSE(has_huffman_tables(vd.jpeg_staging, bytes)) << "webcam frames come without tables";
    Bytes out(bytes + 420);
    ASSERT_EQ(memcpy_picture(out.data(), vd.jpeg_staging, bytes), bytes + 420);
    const unsigned char *sof = nullptr;
    for (uint32_t k = 0; k + 1 < bytes && !sof; ++k)
        if (vd.jpeg_staging[k] == 0xFF && vd.jpeg_staging[k + 1] == SOF0) sof = vd.jpeg_staging + k;
    ASSERT_NE(sof, nullptr);
    const size_t at = size_t(sof - vd.jpeg_staging);
    EXPECT_EQ(Bytes(out.begin() + long(at), out.begin() + long(at + 420)), Bytes(dht_data.begin(), dht_data.end()));
    EXPECT_EQ(out[at + 420], 0xFF);
    EXPECT_EQ(out[at + 421], SOF0);

    const testjpeg::Decoded decoded = testjpeg::decode(out.data(), out.size());
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 240);
}

}  // namespace
