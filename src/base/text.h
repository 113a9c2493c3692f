// Unicode text helpers over UTF-8 strings (ICU underneath).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

bool valid_utf8(std::string_view bytes);

// Bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full lower-casing of the root locale ("ΣΑΣ" becomes "σας").
std::string lower(std::string_view utf8);

// Without Unicode white space at either end.
std::string trim(std::string_view utf8);

// Without any character below U+0020 or from U+007F to U+009F.
std::string strip_controls(std::string_view utf8);

// Whether the text holds a character below U+0020 or from U+007F to U+009F.
bool has_controls(std::string_view utf8);

// The lines of a text: split at each line feed, without it or a carriage
// return before it; a last piece without a line feed is a line too.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace text
