// The current kernels' mapping request, with the struct of linux/uvcvideo.h.
#include "xu_mapping.h"

#include "v4l2tessik.h"

#include <linux/uvcvideo.h>

#include <cstddef>
#include <cstring>

// The layout the driver reads: a menu pointer and its count after the first interface's 64
// bytes, then four reserved words.
static_assert(offsetof(struct uvc_xu_control_mapping, v4l2_type) == 56);
static_assert(offsetof(struct uvc_xu_control_mapping, data_type) == 60);
static_assert(offsetof(struct uvc_xu_control_mapping, menu_info) == 64);
static_assert(offsetof(struct uvc_xu_control_mapping, menu_count) == 64 + sizeof(void *));
static_assert(sizeof(struct uvc_xu_control_mapping) == (sizeof(void *) == 8 ? 96 : 88));

const unsigned long XU_CURRENT_CTRL_MAP = UVCIOC_CTRL_MAP;

int map_xu_control(int fd, const xu_mapping_fields &row) {
    struct uvc_xu_control_mapping mapping;
    memset(&mapping, 0, sizeof mapping);
    mapping.id = row.id;
    memcpy(mapping.name, row.name, sizeof mapping.name);
    mapping.name[sizeof mapping.name - 1] = 0;
    memcpy(mapping.entity, row.entity, sizeof mapping.entity);
    mapping.selector = row.selector;
    mapping.size = row.size;
    mapping.offset = row.offset;
    mapping.v4l2_type = row.v4l2_type;
    mapping.data_type = row.data_type;
    mapping.menu_info = nullptr;
    mapping.menu_count = 0;
    return xioctl(fd, UVCIOC_CTRL_MAP, &mapping) == 0 ? 0 : -1;
}
