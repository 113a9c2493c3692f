#include "base/jsonio.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace jsonio {

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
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
