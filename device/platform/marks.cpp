#include "marks.h"

#include <chrono>
#include <cstring>

namespace phone::marks {
namespace {

struct Colour {
    uint8_t y, u, v;
};

void fill(AVFrame* p, int x0, int y0, int w, int h, Colour c) {
    const int x1 = std::min(p->width, x0 + w), y1 = std::min(p->height, y0 + h);
    for (int y = std::max(0, y0); y < y1; ++y) std::memset(p->data[0] + y * p->linesize[0] + x0, c.y, x1 - x0);
    for (int y = std::max(0, y0) / 2; y < y1 / 2; ++y) {
        std::memset(p->data[1] + y * p->linesize[1] + x0 / 2, c.u, (x1 - x0) / 2);
        std::memset(p->data[2] + y * p->linesize[2] + x0 / 2, c.v, (x1 - x0) / 2);
    }
}

constexpr Colour kBackground{80, 128, 128};
constexpr Colour kBand{160, 128, 128};
constexpr Colour kOne{235, 128, 128};
constexpr Colour kZero{16, 128, 128};

bool bit(const Marks& m, int index) {
    if (index < kCounterBits) return (m.counter >> (kCounterBits - 1 - index)) & 1;
    int t = index - kCounterBits;
    return (m.time_us >> (kTimeBits - 1 - t)) & 1;
}

}  // namespace

uint64_t wall_time_us() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) &
           ((uint64_t{1} << kTimeBits) - 1);
}

void draw(AVFrame* p, const Marks& m) {
    fill(p, 0, 0, p->width, p->height, kBackground);
    const int band = 32;
    const int span = std::max(1, p->height - band);
    fill(p, 0, static_cast<int>((m.counter * 6u) % static_cast<uint32_t>(span)) & ~1, p->width, band, kBand);
    fill(p, 0, 0, kCell, kCell, {81, 90, 240});                                   // red
    fill(p, p->width - kCell, 0, kCell, kCell, {145, 54, 34});                    // green
    fill(p, 0, p->height - kCell, kCell, kCell, {41, 240, 110});                  // blue
    fill(p, p->width - kCell, p->height - kCell, kCell, kCell, {210, 16, 146});   // yellow
    for (int i = 0; i < kColumns * kRows; ++i)
        fill(p, kOrigin + (i % kColumns) * kCell, kOrigin + (i / kColumns) * kCell, kCell, kCell,
             bit(m, i) ? kOne : kZero);
}

std::optional<Marks> read(const uint8_t* luma, int linesize, int width, int height) {
    if (width < kMinWidth || height < kMinHeight) return std::nullopt;
    Marks m{0, 0};
    for (int i = 0; i < kColumns * kRows; ++i) {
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
