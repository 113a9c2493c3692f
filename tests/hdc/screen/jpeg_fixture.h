// JPEG images of a chosen size made by cjpeg, for the simulated agent's capture.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "shell.h"

namespace screen_test {

// A `width` × `height` JPEG in `folder`. With `noise` the picture is random
// (large files); otherwise a smooth gradient (small ones).
inline std::filesystem::path make_jpeg(const std::filesystem::path& folder, std::uint32_t width,
                                       std::uint32_t height, bool noise = false,
                                       int quality = 80) {
    const std::string stem = std::to_string(width) + "x" + std::to_string(height) +
                             (noise ? "-noise" : "") + "-q" + std::to_string(quality);
    const auto ppm = folder / (stem + ".ppm");
    const auto jpeg = folder / (stem + ".jpg");
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        std::minstd_rand random(width * 7919 + height);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                unsigned char pixel[3] = {static_cast<unsigned char>(x * 255 / width),
                                          static_cast<unsigned char>(y * 255 / height),
                                          static_cast<unsigned char>((x + y) & 0xFF)};
                if (noise)
                    for (auto& c : pixel) c = static_cast<unsigned char>(random());
                out.write(reinterpret_cast<const char*>(pixel), 3);
            }
    }
    test_support::shell("cjpeg -quality " + std::to_string(quality) + " -outfile " +
                        test_support::shell_quoted(jpeg) + " " + test_support::shell_quoted(ppm));
    std::filesystem::remove(ppm);
    return jpeg;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A frame saved as the program publishes it: the agent's bytes, readable by
// this user only, a JPEG that djpeg decodes.
inline void expect_saved_frame(const std::filesystem::path& path, const std::filesystem::path& image) {
    EXPECT_EQ(file_bytes(path), file_bytes(image));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    test_support::shell("djpeg " + test_support::shell_quoted(path) + " > /dev/null");
}

}  // namespace screen_test
