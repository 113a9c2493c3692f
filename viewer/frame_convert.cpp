#include "frame_convert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace frame_convert {

namespace {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::unexpected<viewer::Error> unsupported(const char* what, int pixelFormat) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(pixelFormat));
    return std::unexpected(viewer::Error{viewer::Error::Kind::unsupported,
                                         std::string(what) + " " + (name ? name : "unknown")});
}

}  // namespace

bool drawable(int pixelFormat) {
    return pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_YUVJ420P;
}

Converter::~Converter() {
    sws_freeContext(scaler_);
}

std::expected<Frame, viewer::Error> Converter::drawable(Frame frame) {
    if (frame_convert::drawable(frame->format)) return frame;
    const int width = frame->width, height = frame->height;
    const Source source{frame->format, width, height, frame->color_range == AVCOL_RANGE_JPEG};
    if (!scaler_ || source != source_) {
        sws_freeContext(scaler_);
        source_ = source;
        scaler_ =
            sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height,
                           AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_) return unsupported("no conversion from", frame->format);
        // The range stays as the stream has it (the window draws either);
        // only the chroma planes and the depth change.
        int *inverse = nullptr, *table = nullptr;
        int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
        const int full = source.fullRange ? 1 : 0;
        if (sws_getColorspaceDetails(scaler_, &inverse, &sourceRange, &table, &targetRange,
                                     &brightness, &contrast, &saturation) < 0 ||
            sws_setColorspaceDetails(scaler_, inverse, full, table, full, brightness, contrast,
                                     saturation) < 0) {
            sws_freeContext(scaler_);
            scaler_ = nullptr;
            return unsupported("no range-keeping conversion from", frame->format);
        }
    }

    std::unique_ptr<AVFrame, FrameDeleter> converted(av_frame_alloc());
    if (!converted)
        return std::unexpected(viewer::Error{viewer::Error::Kind::unsupported, "out of memory"});
    converted->format = AV_PIX_FMT_YUV420P;
    converted->width = width;
    converted->height = height;
    if (av_frame_get_buffer(converted.get(), 0) < 0 ||
        av_frame_copy_props(converted.get(), frame.get()) < 0)
        return std::unexpected(viewer::Error{viewer::Error::Kind::unsupported, "out of memory"});
    if (sws_scale(scaler_, frame->data, frame->linesize, 0, height, converted->data,
                  converted->linesize) != height)
        return unsupported("conversion failed from", frame->format);
    return Frame(converted.release(), FrameDeleter{});
}

}  // namespace frame_convert
