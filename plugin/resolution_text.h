// The frame size an -r text names, read the way the plugin reads it at start-up.
// Header-only, so that a host can check an input's -r before the plugin runs.
#pragma once

#include <cstdlib>
#include <cstring>

struct resolution_name {
    const char *name;
    int width;
    int height;
};

inline constexpr resolution_name resolutions[] = {
    {"QSIF", 160, 120}, {"QCIF", 176, 144}, {"CGA", 320, 200},  {"QVGA", 320, 240},   {"CIF", 352, 288},
    {"VGA", 640, 480},  {"SVGA", 800, 600}, {"XGA", 1024, 768}, {"SXGA", 1280, 1024},
};

// A name of the table (exact, case-sensitive), else the custom form: the width
// as a decimal integer (0 without digits), one separator character of any
// kind, and the height. A text that ends after the width has no height.
inline void parse_resolution(const char *text, int &width, int &height) {
    width = -1;
    height = -1;
    for (const auto &row : resolutions) {
        if (strcmp(row.name, text) == 0) {
            width = row.width;
            height = row.height;
            return;
        }
    }
    char *end = nullptr;
    width = int(strtol(text, &end, 10));
    height = *end != '\0' ? int(strtol(end + 1, nullptr, 10)) : 0;
}
