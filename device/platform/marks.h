// The self-describing picture of the synthetic screen: a grid of 16-pixel
// cells near the top left holds the frame counter (32 bits) and the wall-clock
// render time in microseconds modulo 2^40, most significant bit first, bright
// for 1 and dark for 0; the four corners carry distinct colours. The cells
// survive H.264 encoding, so the values read back from decoded pictures. On a
// picture too small for a mark (all the cells, or four corners apart) that
// mark is left out.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <optional>

namespace phone::marks {

constexpr int kCell = 16;
constexpr int kOrigin = 24;
constexpr int kColumns = 9;
constexpr int kRows = 8;
constexpr int kCounterBits = 32;
constexpr int kTimeBits = 40;
static_assert(kCounterBits + kTimeBits == kColumns * kRows);
constexpr int kMinWidth = kOrigin + kColumns * kCell;
constexpr int kMinHeight = kOrigin + kRows * kCell;

struct Marks {
    uint32_t counter;
    uint64_t time_us;  // wall clock modulo 2^40
};

uint64_t wall_time_us();

// Draws a whole YUV 4:2:0 picture: background, moving band, corners, marks.
void draw(AVFrame* picture, const Marks& marks);
// Reads the marks from a luma plane; none when the picture is too small.
std::optional<Marks> read(const uint8_t* luma, int linesize, int width, int height);

}  // namespace phone::marks
