/*
 * Paints a test picture that describes itself, and gets its numbers back out of a luma plane.
 * `draw` layers background, band, corners and cells through `fill`, later layers covering earlier
 * ones. `bit` fixes which bit each cell shows, and `read` must walk the cells in that same order
 * to rebuild the values. Nothing is kept between calls.
 */
#include "marks.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace phone::marks {
namespace {

struct Colour {
    uint8_t y, u, v;
};

// Fills the part of the rectangle that lies inside the picture.
void fill(AVFrame* p, int x0, int y0, int w, int h, Colour c) {
    const int left = std::max(0, x0), top = std::max(0, y0);
    const int right = std::min(p->width, x0 + w), bottom = std::min(p->height, y0 + h);
    if (left >= right || top >= bottom) return;
    for (int y = top; y < bottom; ++y) std::memset(p->data[0] + y * p->linesize[0] + left, c.y, right - left);
    // Chroma samples cover two pixels each way; a half-covered one is filled too.
    const int chroma_left = left / 2, chroma_width = (right + 1) / 2 - chroma_left;
    for (int y = top / 2; y < (bottom + 1) / 2; ++y) {
        std::memset(p->data[1] + y * p->linesize[1] + chroma_left, c.u, chroma_width);
        std::memset(p->data[2] + y * p->linesize[2] + chroma_left, c.v, chroma_width);
    }
}

constexpr Colour kBackground{80, 128, 128};
constexpr Colour kBand{160, 128, 128};
// Luma 235 and 16 lie 107 above and 112 below the threshold of 128 in `read`, which leaves room
// for coding noise either way.
constexpr Colour kOne{235, 128, 128};
constexpr Colour kZero{16, 128, 128};

// Cell 0 shows bit 31 of the counter, cell 32 bit 39 of the time and cell 71 its bit 0.
bool bit(const Marks& m, int index) {
    if (index < kCounterBits) return (m.counter >> (kCounterBits - 1 - index)) & 1;
    int t = index - kCounterBits;
    return (m.time_us >> (kTimeBits - 1 - t)) & 1;
}

}  // namespace

// The mask makes the value wrap after about 12.7 days, so differences must be taken modulo 2^40.
uint64_t wall_time_us() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) &
           ((uint64_t{1} << kTimeBits) - 1);
}

void draw(AVFrame* p, const Marks& m) {
    fill(p, 0, 0, p->width, p->height, kBackground);
    const int band = 32;
    const int span = std::max(1, p->height - band);
    // Six rows down per frame, then round again: at height 720 the span is 688, so counter 115
    // gives 690 % 688 = 2. Clearing the low bit starts the band on a whole chroma row.
    fill(p, 0, static_cast<int>((m.counter * 6u) % static_cast<uint32_t>(span)) & ~1, p->width, band, kBand);
    // A mark that does not fit whole is left out: the corners when they would
    // overlap, the cells when the picture cannot hold all of them.
    if (p->width >= 2 * kCell && p->height >= 2 * kCell) {
        fill(p, 0, 0, kCell, kCell, {81, 90, 240});                                  // red
        fill(p, p->width - kCell, 0, kCell, kCell, {145, 54, 34});                   // green
        fill(p, 0, p->height - kCell, kCell, kCell, {41, 240, 110});                 // blue
        fill(p, p->width - kCell, p->height - kCell, kCell, kCell, {210, 16, 146});  // yellow
    }
    if (p->width < kMinWidth || p->height < kMinHeight) return;
    // Drawn last so that neither the band nor a corner hides a bit.
    for (int i = 0; i < kColumns * kRows; ++i)
        fill(p, kOrigin + (i % kColumns) * kCell, kOrigin + (i / kColumns) * kCell, kCell, kCell,
             bit(m, i) ? kOne : kZero);
}

std::optional<Marks> read(const uint8_t* luma, int linesize, int width, int height) {
    if (width < kMinWidth || height < kMinHeight) return std::nullopt;
    Marks m{0, 0};
    for (int i = 0; i < kColumns * kRows; ++i) {
        // Only the middle 4 by 4 pixels count, away from the blurred cell edges: cell 0 is sampled
        // at x and y 30 to 33.
        const int cx = kOrigin + (i % kColumns) * kCell + kCell / 2 - 2;
        const int cy = kOrigin + (i / kColumns) * kCell + kCell / 2 - 2;
        int sum = 0;
        for (int y = cy; y < cy + 4; ++y)
            for (int x = cx; x < cx + 4; ++x) sum += luma[y * linesize + x];
        const bool one = sum / 16 > 128;
        if (i < kCounterBits)
            m.counter = (m.counter << 1) | (one ? 1u : 0u);
        else
            m.time_us = (m.time_us << 1) | (one ? 1u : 0u);
    }
    return m;
}

}  // namespace phone::marks
