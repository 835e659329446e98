// The in-memory destination: counts, block hand-offs, the capacity bound, reuse.
#include "jpeg_support.h"
#include "test_cases.h"
#include "jpeg_utils.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks the libjpeg destination that dest_buffer installs, which places a compressed stream in a
// caller's area and reports the bytes placed through an int pointer. GreyCompressor compresses an
// image into that area, and a second compressor sends the same image to libjpeg's memory
// destination for the bytes to compare with. GuardedArea puts pattern bytes behind the area, so
// that a write past the capacity shows. A destination has to be installed before compress runs,
// because jpeg_start_compress initialises it. One test compresses nothing and calls the
// destination's hooks by hand, to decide itself when a full block is handed over.
constexpr uint8_t GUARD = 0xA5;
constexpr size_t GUARD_BYTES = 256;

// A grey image to compress, taken from the test scene.
std::vector<uint8_t> grey_image(int width, int height) {
    const testframes::rgb_image img = testframes::scene(width, height, 7);
    std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
    // Takes the second of each pixel's three bytes as its grey value.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = img.pixels[3 * i + 1];
    return grey;
}

// Compresses a grey image on one compressor, either into an area through dest_buffer
// or, for the expected bytes, into libjpeg's own memory destination. `comment` bytes
// of COM segment pad the stream to a chosen length.
class GreyCompressor {
  public:
    GreyCompressor(int width, int height) : width_(width), height_(height), grey_(grey_image(width, height)) {
        // The error manager has to be in place before jpeg_create_compress, which already reports
        // failures through it. cinfo_ keeps a pointer to jerr_, so both live in the same object.
        cinfo_.err = jpeg_std_error(&jerr_);
        jpeg_create_compress(&cinfo_);
    }
    ~GreyCompressor() { jpeg_destroy_compress(&cinfo_); }

    j_compress_ptr cinfo() { return &cinfo_; }

    // Can run again on the same object: jpeg_finish_compress leaves it idle, and every setting is
    // made afresh here.
    void compress(size_t comment) {
        cinfo_.image_width = static_cast<JDIMENSION>(width_);
        cinfo_.image_height = static_cast<JDIMENSION>(height_);
        cinfo_.input_components = 1;
        cinfo_.in_color_space = JCS_GRAYSCALE;
        // Picks its defaults from in_color_space, so that field must be set first.
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, 80, TRUE);
        jpeg_start_compress(&cinfo_, TRUE);
        // libjpeg accepts extra markers only after jpeg_start_compress and before the first
        // scanline. With 0 no segment is written at all, not an empty one.
        if (comment > 0) {
            const std::vector<JOCTET> text(comment, 'c');
            jpeg_write_marker(&cinfo_, JPEG_COM, text.data(), static_cast<unsigned>(comment));
        }
        while (cinfo_.next_scanline < cinfo_.image_height) {
            // next_scanline is advanced by jpeg_write_scanlines, so it serves as both the loop
            // counter and the row index.
            JSAMPROW row = &grey_[static_cast<size_t>(cinfo_.next_scanline) * width_];
            jpeg_write_scanlines(&cinfo_, &row, 1);
        }
        jpeg_finish_compress(&cinfo_);
    }

    // The bytes libjpeg itself produces for the same image.
    std::vector<uint8_t> expected(size_t comment) {
        // A separate compressor leaves the destination installed on this one untouched.
        GreyCompressor other(width_, height_);
        unsigned char *out = nullptr;
        unsigned long size = 0;
        // Given a null buffer and size 0, libjpeg allocates the memory itself. The pointer and
        // size are final only once compress has finished, and the caller must free the buffer.
        jpeg_mem_dest(other.cinfo(), &out, &size);
        other.compress(comment);
        std::vector<uint8_t> bytes(out, out + size);
        free(out);
        return bytes;
    }

    // The cast holds only while dest is the record dest_buffer installed, so call this after
    // dest_buffer.
    bool overflowed() { return reinterpret_cast<mem_destination *>(cinfo_.dest)->overflowed; }

  private:
    int width_, height_;
    std::vector<uint8_t> grey_;
    jpeg_compress_struct cinfo_;
    jpeg_error_mgr jerr_;
};

// An output area followed by a guard region of a known pattern.
struct GuardedArea {
    explicit GuardedArea(size_t size) : capacity(size), bytes(size + GUARD_BYTES, 0x00) {
        std::memset(bytes.data() + size, GUARD, GUARD_BYTES);
    }
    // Scans from capacity to the end of bytes, which is GUARD_BYTES longer than the usable area.
    bool guard_intact() const {
        for (size_t i = capacity; i < bytes.size(); ++i)
            if (bytes[i] != GUARD) return false;
        return true;
    }
    std::vector<uint8_t> placed(size_t n) const { return {bytes.begin(), bytes.begin() + n}; }
    size_t capacity;
    std::vector<uint8_t> bytes;
};

struct CountCase {
    const char *name;
    int width, height;
    bool pad_to_block;  // pad the stream to an exact multiple of the 4096-byte block
};

class DestinationCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(DestinationCount, CountIsTheStreamLengthWhateverItHeldBefore) {
    const CountCase &c = GetParam();
    GreyCompressor compressor(c.width, c.height);
    size_t comment = 0;
    if (c.pad_to_block) {
        const size_t bare = compressor.expected(0).size();
        // Rounds up to whole blocks after reserving the segment's 4 bytes. With 4096-byte blocks
        // and a bare length of 1000, target is 4096 and comment 3092, and 1000 + 4 + 3092 = 4096.
        const size_t target = (bare + 4 + JPEG_SCRATCH_SIZE - 1) / JPEG_SCRATCH_SIZE * JPEG_SCRATCH_SIZE;
        comment = target - bare - 4;  // a COM segment adds 4 bytes besides its text
    }
    const std::vector<uint8_t> expected = compressor.expected(comment);
    if (c.pad_to_block) {
        ASSERT_EQ(expected.size() % JPEG_SCRATCH_SIZE, 0u);
    }

    // Three times the stream length, so capacity plays no part in this test.
    GuardedArea area(3 * expected.size());
    int count = 0x5A5A5A;  // left from an earlier frame
    dest_buffer(compressor.cinfo(), area.bytes.data(), static_cast<int>(area.capacity), &count);
    compressor.compress(comment);

    EXPECT_EQ(count, static_cast<int>(expected.size()));
    EXPECT_EQ(area.placed(expected.size()), expected);
    EXPECT_EQ(jpegtest::stream_length(area.bytes.data(), area.capacity), expected.size());
    EXPECT_FALSE(compressor.overflowed());
    EXPECT_TRUE(area.guard_intact());
}

INSTANTIATE_TEST_SUITE_P(Lengths, DestinationCount,
                         ::testing::Values(CountCase{"ShorterThanOneBlock", 16, 16, false},
                                           CountCase{"ExactMultipleOfTheBlock", 96, 96, true},
                                           CountCase{"SeveralBlocksAndARest", 320, 240, false}),
                         testsupport::CaseName());

// libjpeg may hand the last full block to empty_output_buffer or leave it for
// term_destination; both must count it once.
class DestinationLastBlock : public ::testing::TestWithParam<bool> {};

TEST_P(DestinationLastBlock, FullLastBlockCountsOnce) {
    const bool handed_to_empty = GetParam();
    GreyCompressor compressor(8, 8);
    j_compress_ptr cinfo = compressor.cinfo();
    GuardedArea area(3 * JPEG_SCRATCH_SIZE);
    int count = 777;
    dest_buffer(cinfo, area.bytes.data(), static_cast<int>(area.capacity), &count);

    jpeg_destination_mgr *dest = cinfo->dest;
    dest->init_destination(cinfo);
    // The 777 must be gone before any block is handed over, otherwise it would be added to the
    // total.
    EXPECT_EQ(count, 0);
    std::vector<uint8_t> expected;
    for (uint8_t fill : {uint8_t{0x11}, uint8_t{0x22}}) {
        ASSERT_EQ(dest->free_in_buffer, static_cast<size_t>(JPEG_SCRATCH_SIZE));
        // Stands in for libjpeg filling the buffer: write the bytes, advance the pointer, and
        // bring the free count to 0.
        std::memset(dest->next_output_byte, fill, JPEG_SCRATCH_SIZE);
        dest->next_output_byte += JPEG_SCRATCH_SIZE;
        dest->free_in_buffer = 0;
        expected.insert(expected.end(), JPEG_SCRATCH_SIZE, fill);
        // The first block is always handed over, since the second needs the room. If the second is
        // not, term_destination has to place its 4096 bytes; if it is, term_destination must add
        // nothing. Both ways give 8192.
        if (fill == 0x11 || handed_to_empty) {
            EXPECT_TRUE(dest->empty_output_buffer(cinfo));
        }
    }
    dest->term_destination(cinfo);

    EXPECT_EQ(count, 2 * JPEG_SCRATCH_SIZE);
    EXPECT_EQ(area.placed(expected.size()), expected);
    EXPECT_EQ(area.bytes[expected.size()], 0x00);
    EXPECT_TRUE(area.guard_intact());
}

INSTANTIATE_TEST_SUITE_P(HandOff, DestinationLastBlock, ::testing::Bool(),
                         [](const auto &p) { return std::string(p.param ? "HandedToEmpty" : "LeftForTerm"); });

// An area too small: everything that fits is placed, nothing beyond it is touched, and
// the count is what was placed.
struct CapacityCase {
    const char *name;
    // Signed, because a relative case can be negative: -1 means one byte less than the image.
    long bytes;
    bool relative;  // bytes is added to the image's length
};

class DestinationCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(DestinationCapacity, NeverWritesPastTheArea) {
    GreyCompressor compressor(640, 480);
    const std::vector<uint8_t> full = compressor.expected(0);
    // Ensures that the fixed capacities, 4097 at most, are all too small for the image.
    ASSERT_GT(full.size(), 2u * JPEG_SCRATCH_SIZE);
    const CapacityCase &c = GetParam();
    // The sum is made in long so that a negative offset works. For a 20000-byte image, -1 gives
    // 19999.
    const size_t capacity = static_cast<size_t>(c.relative ? static_cast<long>(full.size()) + c.bytes : c.bytes);
    const bool fits = capacity >= full.size();

    GuardedArea area(capacity);
    // Starting from -1 shows that the count is written even at capacity 0, where it must become 0.
    int count = -1;
    dest_buffer(compressor.cinfo(), area.bytes.data(), static_cast<int>(capacity), &count);
    compressor.compress(0);

    EXPECT_TRUE(area.guard_intact());
    EXPECT_EQ(compressor.overflowed(), !fits);
    const size_t placed = fits ? full.size() : capacity;
    EXPECT_EQ(count, static_cast<int>(placed));
    EXPECT_EQ(area.placed(placed), std::vector<uint8_t>(full.begin(), full.begin() + placed));
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, DestinationCapacity,
    ::testing::Values(CapacityCase{"Nothing", 0, false}, CapacityCase{"OneByte", 1, false},
                      CapacityCase{"OneByteShortOfABlock", 4095, false}, CapacityCase{"OneBlock", 4096, false},
                      CapacityCase{"OneBlockAndAByte", 4097, false}, CapacityCase{"OneByteShortOfTheImage", -1, true},
                      CapacityCase{"ExactlyTheImage", 0, true}, CapacityCase{"MoreThanTheImage", 1, true}),
    testsupport::CaseName());

TEST(DestinationReuse, SecondCallKeepsTheRecordAndStartsAfresh) {
    GreyCompressor compressor(320, 240);
    const std::vector<uint8_t> full = compressor.expected(0);

    GuardedArea first(100);
    int first_count = -1;
    dest_buffer(compressor.cinfo(), first.bytes.data(), static_cast<int>(first.capacity), &first_count);
    jpeg_destination_mgr *record = compressor.cinfo()->dest;
    compressor.compress(0);
    ASSERT_TRUE(compressor.overflowed());
    // Copies the guard too, so the last comparison covers every byte of the first area.
    const std::vector<uint8_t> first_after = first.bytes;

    // Exactly the image's length, so a position or overflow flag kept from the first run would
    // make the checks below fail.
    GuardedArea second(full.size());
    int second_count = -1;
    dest_buffer(compressor.cinfo(), second.bytes.data(), static_cast<int>(second.capacity), &second_count);
    EXPECT_EQ(compressor.cinfo()->dest, record);
    compressor.compress(0);

    EXPECT_FALSE(compressor.overflowed());
    EXPECT_EQ(second_count, static_cast<int>(full.size()));
    EXPECT_EQ(second.placed(full.size()), full);
    EXPECT_TRUE(second.guard_intact());
    // The second run must report through its own pointer only, leaving this count at the 100 bytes
    // that fitted.
    EXPECT_EQ(first_count, 100);
    EXPECT_EQ(first.bytes, first_after);
}

}  // namespace
