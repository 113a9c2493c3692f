// Brings decoded pictures into the one layout the window draws: planar 4:2:0
// with 8 bits per sample. Streams in other chroma formats or bit depths (High
// 4:4:4, High 4:2:2, High 10) are converted with libswscale, keeping their
// range; pictures already in that layout pass through without a copy.
#pragma once

#include <expected>
#include <memory>

#include "error.h"

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace frame_convert {

using Frame = std::shared_ptr<const AVFrame>;

// Whether a picture of this pixel format (an AVPixelFormat) can be drawn as is.
bool drawable(int pixelFormat);

// One per decoding thread: keeps the scaler of the last format and size.
class Converter {
  public:
    Converter() = default;
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    std::expected<Frame, viewer::Error> drawable(Frame frame);

  private:
    // What the scaler was made for.
    struct Source {
        int format = -1;
        int width = 0;
        int height = 0;
        bool fullRange = false;
        bool operator==(const Source&) const = default;
    };
    SwsContext* scaler_ = nullptr;
    Source source_;
};

}  // namespace frame_convert
