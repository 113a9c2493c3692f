#include "base/jsonio.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace jsonio {

namespace {

// The library's compact dump, invalid UTF-8 replaced.
std::string library_dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Eight bytes at a time: whether any byte of `word` is below `limit` (at most
// 0x80), or equal to `byte`.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t any_below(std::uint64_t word, std::uint8_t limit) {
    return (word - kOnes * limit) & ~word & kHighBits;
}
constexpr std::uint64_t any_equal(std::uint64_t word, std::uint8_t byte) {
    return any_below(word ^ (kOnes * byte), 1);
}

bool plain_byte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Whether the library writes this text unchanged between its quotes: only
// printable ASCII (DEL included, as the library leaves it), no quote and no
// backslash. Control characters are escaped, and anything from 0x80 up goes
// through the library, which checks the UTF-8 and replaces what is invalid.
bool plain(std::string_view text) {
    const char* at = text.data();
    std::size_t left = text.size();
    for (; left >= 8; at += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        if ((word & kHighBits) | any_below(word, 0x20) | any_equal(word, '"') |
            any_equal(word, '\\'))
            return false;
    }
    for (; left > 0; ++at, --left)
        if (!plain_byte(static_cast<unsigned char>(*at))) return false;
    return true;
}

// A text at least this long gets this much room after it as well, so that the
// members that usually follow it fit without copying it again.
constexpr std::size_t kLargeText = 4096;

// `text` as a JSON string; `value` is the document node holding it, if any.
void write_string(std::string& out, std::string_view text, const Json* value) {
    if (plain(text)) {
        if (text.size() >= kLargeText) out.reserve(out.size() + text.size() + kLargeText);
        out += '"';
        out.append(text);
        out += '"';
    } else {
        out += library_dump(value ? *value : Json(std::string(text)));
    }
}

template <typename Integer>
void write_integer(std::string& out, Integer number) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// The library's compact layout: no white space, object members in the order
// of its (sorted) map. Floating-point numbers, binary values and discarded
// values are written by the library itself.
void write(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key, nullptr);
                out += ':';
                write(out, member);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                write(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), &value);
            return;
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            write_integer(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            write_integer(out, value.get<std::uint64_t>());
            return;
        default:
            out += library_dump(value);
            return;
    }
}

}  // namespace

std::string dump(const Json& value) {
    std::string out;
    write(out, value);
    return out;
}

namespace {

// Line and column (both from 1) of the byte at `offset`, counting columns in bytes.
std::pair<std::size_t, std::size_t> position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Whether no point of the text lies inside more than `limit` arrays and
// objects; brackets inside strings do not count.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Marks each object whose text repeats a member. The library keeps one value
// per name, so an object holding fewer members than the names its text gave
// repeated one; only a count per open object is kept.
class RepeatMarker {
  public:
    bool operator()(int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                names_.push_back(0);
                break;
            case Json::parse_event_t::key:
                ++names_.back();
                break;
            case Json::parse_event_t::object_end:
                if (parsed.size() < names_.back()) parsed[std::string(kRepeated)] = true;
                names_.pop_back();
                break;
            default:
                break;
        }
        return true;
    }

  private:
    std::vector<std::size_t> names_;  // per open object, innermost last
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth,
                                       Repeats repeats) {
    if (max_depth != kAnyDepth && !nesting_within(text, max_depth))
        return std::unexpected("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    // The library's own message quotes the input it last read; ours never does,
    // since a document may hold a secret.
    try {
        if (repeats == Repeats::mark) {
            RepeatMarker marker;
            return Json::parse(text.begin(), text.end(), std::ref(marker));
        }
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        // `byte` counts from 1 and points just past the offending character.
        auto [line, column] = position(text, e.byte == 0 ? 0 : e.byte - 1);
        return std::unexpected("invalid JSON at line " + std::to_string(line) + " column " +
                               std::to_string(column));
    } catch (const Json::exception& e) {
        return std::unexpected(std::string("invalid JSON"));
    }
}

}  // namespace jsonio
