// The program's one JSON reader and writer: compact output with object keys in
// sorted order; parse errors name the line and column but never quote the input.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jsonio {

using Json = nlohmann::json;

// Compact text, keys sorted; invalid UTF-8 in strings is replaced by U+FFFD.
// The same bytes as the library's own compact dump with that replacement, but
// a string that needs no escaping is copied whole, so a large plain text such
// as Base64 costs one copy instead of a walk through the escaper.
std::string dump(const Json& value);

inline constexpr std::size_t kAnyDepth = static_cast<std::size_t>(-1);
// The deepest nesting accepted from another process (the host's frames, the
// phone agent's replies): copying or writing a document recurses once per
// level, and this many levels fit the stack of any thread that does it.
inline constexpr std::size_t kPeerDepth = 512;

// What becomes of an object whose text names one member more than once. The
// document keeps the last value either way; `mark` also gives that object the
// member `kRepeated` (value true), which the strict record readers refuse. Its
// name is no UTF-8, so no parsed text can hold it. Only for documents whose
// objects are read strictly and never written out again: host frames.
enum class Repeats { keep_last, mark };
inline constexpr std::string_view kRepeated = "\xFF repeated member";

// The document, or an English error such as "syntax error at line 1 column 5".
// A document nested deeper than `max_depth` arrays and objects is refused, so
// that text from a device cannot exhaust the stack of whoever walks or writes it.
std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth = kAnyDepth,
                                       Repeats repeats = Repeats::keep_last);

}  // namespace jsonio
