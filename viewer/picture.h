// One decoded picture as it travels from the decoder to the window.
#pragma once

#include <memory>

extern "C" {
struct AVFrame;
}

namespace viewer {

struct Picture {
    int width = 0;  // in pixels
    int height = 0;
    // The decoder's frame (planar 4:2:0, 8 bits); empty for pictures made by
    // tests.
    std::shared_ptr<const AVFrame> frame;
};

}  // namespace viewer
