// Runs a shell command line for a test: fixtures made by real tools (zip,
// ImageMagick, python3) and reference values (sha256sum).
#pragma once

#include <stdio.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

// The command's standard output; throws when it exits with a failure.
inline std::string shell(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run: " + command);
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;)
        out.append(chunk, n);
    if (::pclose(pipe.release()) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// A path quoted for the shell.
inline std::string shell_quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// The file's SHA-256 as sha256sum computes it.
inline std::string sha256sum(const std::filesystem::path& path) {
    return shell("sha256sum " + shell_quoted(path)).substr(0, 64);
}

}  // namespace test_support
