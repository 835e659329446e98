// The extension-unit mapping request of current kernels (UVCIOC_CTRL_MAP of
// linux/uvcvideo.h). Kept apart from dynctrl.h, whose first-interface records
// carry the same names as that header's.
#pragma once

#include <cstdint>

// One row of the mapping table in the fields the current request takes.
struct xu_mapping_fields {
    uint32_t id;
    const uint8_t *name;    // 32 bytes, NUL-terminated
    const uint8_t *entity;  // the unit's 16-byte GUID
    uint8_t selector;
    uint8_t size;    // bits
    uint8_t offset;  // bits
    uint32_t v4l2_type;
    uint32_t data_type;
};

// The current request's number (its struct is 96 bytes on 64-bit systems, 88 on 32-bit ARM).
extern const unsigned long XU_CURRENT_CTRL_MAP;

// Sends the current mapping request for one row, without a menu, through xioctl: 0, or -1
// with errno as the driver answered.
int map_xu_control(int fd, const xu_mapping_fields &row);
