/* The PipeWire parameters of the portal's video stream, built with SPA's
   C macros (compound literals, which C++ does not have). Include only inside
   platform/portal. */
#pragma once

#include <spa/pod/pod.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a negotiated format's bytes stand in memory. */
enum qm_pixel_layout {
    QM_LAYOUT_UNUSABLE = 0,
    QM_LAYOUT_BGRX = 1, /* blue, green, red, fourth byte: taken as it is */
    QM_LAYOUT_XRGB = 2  /* fourth byte, red, green, blue: reordered */
};

/* The formats this stream takes, in order of preference (BGRx, BGRA, xRGB,
   in plain memory, any size and rate), written into `buffer`. */
const struct spa_pod* qm_video_format_param(uint8_t* buffer, uint32_t size);

/* Buffers in memory the process can map (no GPU buffers). */
const struct spa_pod* qm_video_buffers_param(uint8_t* buffer, uint32_t size);

/* Reads a negotiated format; 0 on success, -1 when it is not raw video. */
int qm_video_format_parse(const struct spa_pod* param, enum qm_pixel_layout* layout, uint32_t* width,
                          uint32_t* height);

#ifdef __cplusplus
}
#endif
