// Vendor extension-unit controls registered with the UVC driver at start-up.
#pragma once

#include "v4l2tessik.h"

#include <cstdint>

// The driver's first extension-unit interface, with its fixed numbers and layouts.
struct uvc_xu_control_info {
    uint8_t entity[16];
    uint8_t index;
    uint8_t selector;
    uint16_t size;
    uint32_t flags;
};

struct uvc_xu_control_mapping {
    uint32_t id;
    uint8_t name[32];
    uint8_t entity[16];
    uint8_t selector;
    uint8_t size;
    uint8_t offset;
    uint8_t alignment;
    uint32_t v4l2_type;
    uint32_t data_type;
};

static_assert(sizeof(uvc_xu_control_info) == 24);
static_assert(offsetof(uvc_xu_control_info, flags) == 20);
static_assert(sizeof(uvc_xu_control_mapping) == 64);
static_assert(offsetof(uvc_xu_control_mapping, entity) == 36);
static_assert(offsetof(uvc_xu_control_mapping, selector) == 52);
static_assert(offsetof(uvc_xu_control_mapping, v4l2_type) == 56);
static_assert(offsetof(uvc_xu_control_mapping, data_type) == 60);

inline constexpr unsigned long UVCIOC_CTRL_ADD = 0x40185501UL;
inline constexpr unsigned long UVCIOC_CTRL_MAP = 0xC0405502UL;

inline constexpr int XU_CONTROL_COUNT = 6;
inline constexpr int XU_MAPPING_COUNT = 10;

// Writable: the mapping request hands each record back to the caller.
extern uvc_xu_control_info xu_ctrls[XU_CONTROL_COUNT];
extern uvc_xu_control_mapping xu_mappings[XU_MAPPING_COUNT];

extern "C" TESSIK_EXPORT int initDynCtrls(int fd);
