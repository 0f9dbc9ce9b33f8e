/*
 * Builds and reads the SPA objects that a PipeWire video stream negotiates with. The first offers
 * the raw video formats and size and rate ranges, the second limits buffers to mappable memory,
 * and the parser turns the format both sides agreed on into a pixel layout and a size. Both
 * builders write into the caller's `buffer` and return a pod that lies inside it, so that buffer
 * must stay alive for as long as the pod is used.
 */
#include "platform/portal/video_params.h"

#include <spa/buffer/buffer.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

const struct spa_pod* qm_video_format_param(uint8_t* buffer, uint32_t size) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, size);
    const struct spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    const struct spa_rectangle preferred = SPA_RECTANGLE(1280, 720);
    const struct spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
    const struct spa_fraction no_rate = SPA_FRACTION(0, 1);
    const struct spa_fraction usual_rate = SPA_FRACTION(30, 1);
    const struct spa_fraction top_rate = SPA_FRACTION(1000, 1);
    /* In an enum choice the first value is the default, so BGRx appears twice: the count 4 covers
       the default plus three alternatives. Size ranges from 1x1 to 16384x16384 with 1280x720
       preferred, and rate from 0/1 to 1000/1 with 30/1 preferred. */
    return spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_xRGB),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&usual_rate, &no_rate, &top_rate));
}

/* A flags choice in which each set bit names one accepted spa_data_type, here only MemFd and
   MemPtr. */
const struct spa_pod* qm_video_buffers_param(uint8_t* buffer, uint32_t size) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, size);
    return spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
}

/* Returns -1 for a null pod, a pod that is not raw video, or one SPA cannot parse. Any other raw
   format still returns 0 with QM_LAYOUT_UNUSABLE, so callers must check the layout. BGRA shares
   the BGRX layout. */
int qm_video_format_parse(const struct spa_pod* param, enum qm_pixel_layout* layout, uint32_t* width,
                          uint32_t* height) {
    uint32_t media_type = 0, media_subtype = 0;
    if (param == NULL || spa_format_parse(param, &media_type, &media_subtype) < 0) return -1;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return -1;
    struct spa_video_info_raw info;
    if (spa_format_video_raw_parse(param, &info) < 0) return -1;
    switch (info.format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA: *layout = QM_LAYOUT_BGRX; break;
    case SPA_VIDEO_FORMAT_xRGB: *layout = QM_LAYOUT_XRGB; break;
    default: *layout = QM_LAYOUT_UNUSABLE; break;
    }
    *width = info.size.width;
    *height = info.size.height;
    return 0;
}
