// The agent stream decoder over a capture stream of 200 KB JPEG images
// arriving in 64 KiB reads, against scanning the same bytes for 0xFF with
// memchr (goal: at least 0.5 of memchr's rate). Prints MB/s of both, medians
// of several rounds, and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hdc/screen/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kImage = 200 * 1000;
constexpr std::size_t kImages = 250;  // 50 MB a round
constexpr std::size_t kRead = 64 * 1024;
constexpr int kRounds = 7;

// A JPEG-shaped image: header segments, then entropy-coded data of random
// bytes in which every FF is stuffed, as an encoder writes it, then EOI.
std::string image(std::mt19937& random) {
    std::string bytes = "\xFF\xD8\xFF\xE0";
    bytes += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
    bytes += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    while (bytes.size() < kImage - 2) {
        auto byte = static_cast<char>(random() & 0xFF);
        bytes.push_back(byte);
        if (byte == '\xFF') bytes.push_back('\x00');
    }
    return bytes + "\xFF\xD9";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    std::mt19937 random(7);
    std::string stream;
    for (std::size_t i = 0; i < kImages; ++i) stream += image(random);
    const double megabytes = static_cast<double>(stream.size()) / 1e6;

    std::vector<double> decoder_rates, memchr_rates;
    std::size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto started = Clock::now();
        hdc::screen_protocol::Decoder decoder;
        std::size_t images = 0;
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            decoder.append(std::string_view(stream).substr(at, kRead));
            for (;;) {
                auto packet = decoder.next();
                if (!packet) {
                    std::fprintf(stderr, "decoder fault: %s\n", packet.error().text().c_str());
                    return 1;
                }
                if (!*packet) break;
                ++images;
            }
        }
        decoder_rates.push_back(megabytes / std::chrono::duration<double>(Clock::now() - started).count());
        if (images != kImages) {
            std::fprintf(stderr, "decoded %zu images of %zu\n", images, kImages);
            return 1;
        }

        started = Clock::now();
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            const char* p = stream.data() + at;
            const char* end = p + std::min(kRead, stream.size() - at);
            while ((p = static_cast<const char*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p))))) {
                ++sink;
                ++p;
            }
        }
        memchr_rates.push_back(megabytes / std::chrono::duration<double>(Clock::now() - started).count());
    }
    const double decoder = median(decoder_rates), scan = median(memchr_rates);
    std::printf("stream: %zu images of %zu bytes, %.1f MB in %zu-byte reads (%zu FF bytes)\n", kImages,
                kImage, megabytes, kRead, sink / kRounds);
    std::printf("Decoder::next  %8.1f MB/s\n", decoder);
    std::printf("memchr scan    %8.1f MB/s\n", scan);
    std::printf("ratio          %8.2f (goal: at least 0.50)\n", decoder / scan);
    return 0;
}
