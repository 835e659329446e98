#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

    fuzz/make_seeds.py FRAME.jpg [SMALL_ODD.jpg]

FRAME.jpg is a 160x120 baseline JPEG (any encoder), SMALL_ODD.jpg one of
97x63. The targets that read their input with FuzzedDataProvider take
integers from the end of the input and byte strings from the front; Answers
lays the two out in that way.
"""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def strip_dht(jpeg):
    out, i = bytearray(jpeg[:2]), 2
    while i + 4 <= len(jpeg) and jpeg[i] == 0xFF and jpeg[i + 1] != 0xDA:
        n = jpeg[i + 2] << 8 | jpeg[i + 3]
        if jpeg[i + 1] != 0xC4:
            out += jpeg[i:i + 2 + n]
        i += 2 + n
    return bytes(out + jpeg[i:])


class Answers:
    """Bytes for FuzzedDataProvider: strings from the front, integers from the back."""

    def __init__(self):
        self.front, self.back = bytearray(), bytearray()

    def bytes(self, data):
        self.front += data

    def integral(self, value, size):  # ConsumeIntegral of `size` bytes: high byte first
        for k in reversed(range(size)):
            self.back.append((value >> (8 * k)) & 0xFF)

    def in_range(self, value, lo, hi):
        span, n = hi - lo, 0
        while n < 8 and span >> (8 * n):
            n += 1
        self.integral(value - lo, n)

    def boolean(self, value):
        self.integral(1 if value else 0, 1)

    def data(self):
        return bytes(self.front + bytes(reversed(self.back)))


def grab_seed(mode, quality, frames):
    """frames: (payload, flags, bytesused) per grab."""
    a = Answers()
    for payload, flags, bytesused in frames:
        a.integral(len(payload), 2)
        a.bytes(payload)
        a.in_range(0, 0, 6)                # buffer index
        a.integral(flags, 4)
        a.boolean(True)
        a.integral(bytesused, 4)
        a.integral(0, 4)                   # length
        a.integral(1, 2)                   # time stamp
        a.in_range(1, 0, 3)                # no EAGAIN
        a.boolean(True)                    # QBUF succeeds
    return bytes([mode, quality]) + a.data()


def discovery_seed(format_index, menu_max, jpegcomp):
    a = Answers()
    for _ in ("TRY_FMT", "S_FMT"):
        a.in_range(0, 0, 15)
        a.boolean(False)                   # the size asked for
        a.boolean(False)                   # the format asked for
    fourcc = [b"MJPG", b"YUYV", b"YU12"][format_index]
    a.in_range(0, 0, 15)                   # ENUM_FMT 0
    a.bytes(struct.pack("<III32sI4I", 0, 1, 0, b"Format", struct.unpack("<I", fourcc)[0], 0, 0, 0, 0))
    a.in_range(0, 0, 15)                   # ENUM_FRAMESIZES 0: 640x480
    a.bytes(struct.pack("<III6I2I", 0, struct.unpack("<I", fourcc)[0], 1, 640, 480, 0, 0, 0, 0, 0, 0))
    a.in_range(12, 0, 15)                  # no more sizes
    a.in_range(12, 0, 15)                  # no more formats
    # One menu control and one integer control, then the end of the walk.
    a.in_range(0, 0, 15)
    a.bytes(struct.pack("<II32siiiiI2I", 0x00980918, 3, b"Power Line Frequency", 0, menu_max, 1, 1, 0, 0, 0))
    a.boolean(False)
    a.boolean(False)
    for k in range(min(menu_max, 1023) + 1):
        a.in_range(0, 0, 15)
        a.bytes(b"Item %d" % k + bytes(32 - len(b"Item %d" % k)))
    a.in_range(0, 0, 15)                   # G_CTRL
    a.integral(1, 4)
    a.in_range(0, 0, 15)
    a.bytes(struct.pack("<II32siiiiI2I", 0x009A0902, 1, b"Exposure Time, Absolute", 3, 2047, 1, 250, 0, 0, 0))
    a.boolean(False)
    a.boolean(False)
    a.in_range(0, 0, 15)                   # G_EXT_CTRLS
    a.integral(250, 8)
    a.in_range(12, 0, 15)                  # end of the walk
    if jpegcomp:
        a.in_range(0, 0, 15)
        a.bytes(struct.pack("<i", 80) + bytes(136))
    else:
        a.in_range(12, 0, 15)
    return bytes([format_index, 4, 0]) + a.data()


def raw_seed(width, height, planar, quality, capacity, pattern):
    w, h = width - 1, height - 1
    return bytes([w >> 8, w & 0xFF, h >> 8, h & 0xFF, planar, quality,
                  capacity >> 16 & 0xFF, capacity >> 8 & 0xFF, capacity & 0xFF]) + pattern


def main():
    frame = open(sys.argv[1], "rb").read()
    odd = open(sys.argv[2], "rb").read() if len(sys.argv) > 2 else frame
    bare = strip_dht(frame)

    write("fuzz_mjpeg_completion", "with_tables.jpg", frame)
    write("fuzz_mjpeg_completion", "without_tables.jpg", bare)

    stripes = bytes(range(0, 256, 8)) * 4
    write("fuzz_raw_compression", "yuyv_160x120", raw_seed(160, 120, 0, 80, 60000, stripes))
    write("fuzz_raw_compression", "yu12_97x63", raw_seed(97, 63, 1, 50, 20000, stripes))
    write("fuzz_raw_compression", "yu12_1920x1080_short", raw_seed(1920, 1080, 1, 90, 3000, stripes))

    image_yuyv, image_yu12 = 160 * 120 * 2, 160 * 120 * 3 // 2
    write("fuzz_grab", "mjpeg_frames", grab_seed(0, 80, [
        (bare, 0, len(bare)),                       # completed
        (frame, 0, len(frame) + 3000),              # padded after its end of image
        (bare[:len(bare) // 2], 0, len(bare) // 2), # cut: no end of image
        (frame, 0x40, len(frame)),                  # flagged as corrupt
    ]))
    write("fuzz_grab", "mjpeg_odd", grab_seed(3, 80, [(strip_dht(odd), 0, len(strip_dht(odd)))]))
    write("fuzz_grab", "yuyv_frames", grab_seed(1, 75, [(stripes, 0, image_yuyv), (stripes, 0, image_yuyv - 1)]))
    write("fuzz_grab", "yu12_frames", grab_seed(2, 60, [(stripes, 0, image_yu12), (b"", 0, 0)]))

    write("fuzz_discovery", "mjpeg_menu", discovery_seed(0, 2, True))
    write("fuzz_discovery", "yuyv_long_menu", discovery_seed(1, 1500, False))

    write("fuzz_options", "defaults", b"")
    write("fuzz_options", "all_words", b"\0".join([b"-d", b"/dev/video2", b"-r", b"1280x720", b"-f", b"15",
                                                   b"-q", b"70", b"-m", b"4096", b"-n", b"-l", b"auto"]))
    write("fuzz_options", "long_words", b"\0".join([b"--device", b"/dev/video1", b"--resolution", b"VGA",
                                                    b"--fps", b"0", b"--yuv", b"--minimum_size", b"-3"]))
    write("fuzz_options", "help", b"--help")


if __name__ == "__main__":
    main()
