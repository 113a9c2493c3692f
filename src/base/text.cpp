#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cctype>
#include <vector>

namespace text {

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out(utf8.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &length, utf8.data(), static_cast<int32_t>(utf8.size()), kReplacement,
                         nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::string to_utf8(std::u16string_view utf16) {
    std::string out(utf16.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(utf16.data()),
                       static_cast<int32_t>(utf16.size()), kReplacement, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls `visit(start, end, code point)` for each character of valid UTF-8.
template <typename Visit>
void each_character(std::string_view utf8, Visit visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (!visit(start, i, c)) return;
    }
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
    bool valid = true;
    each_character(bytes, [&](int32_t, int32_t, UChar32 c) { return valid = c >= 0; });
    return valid;
}

std::string lossy_utf8(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    return to_utf8(to_utf16(bytes));
}

std::string lower(std::string_view utf8) {
    std::u16string source = to_utf16(utf8);
    std::u16string lowered(source.size() + 16, u'\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = u_strToLower(reinterpret_cast<UChar*>(lowered.data()),
                                      static_cast<int32_t>(lowered.size()),
                                      reinterpret_cast<const UChar*>(source.data()),
                                      static_cast<int32_t>(source.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        lowered.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
        return to_utf8(lowered);
    }
}

std::string trim(std::string_view utf8) {
    std::size_t first = utf8.size(), last = 0;
    each_character(utf8, [&](int32_t start, int32_t end, UChar32 c) {
        if (c < 0 || !u_isUWhiteSpace(c)) {
            if (first == utf8.size()) first = static_cast<std::size_t>(start);
            last = static_cast<std::size_t>(end);
        }
        return true;
    });
    return first >= last ? std::string() : std::string(utf8.substr(first, last - first));
}

std::string strip_controls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    each_character(utf8, [&](int32_t start, int32_t end, UChar32 c) {
        if (c < 0 || !is_control(c)) out.append(utf8.substr(start, end - start));
        return true;
    });
    return out;
}

bool has_controls(std::string_view utf8) {
    bool found = false;
    each_character(utf8, [&](int32_t, int32_t, UChar32 c) { return !(found = c >= 0 && is_control(c)); });
    return found;
}

Lines::iterator& Lines::iterator::operator++() {
    if (rest_.empty()) {
        done_ = true;
        return *this;
    }
    std::size_t end = rest_.find('\n');
    line_ = rest_.substr(0, end);
    if (end == std::string_view::npos) {
        rest_ = {};
    } else {
        rest_.remove_prefix(end + 1);
        if (line_.ends_with('\r')) line_.remove_suffix(1);
    }
    return *this;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) found.push_back(text.substr(start, i - start));
    }
    return found;
}

}  // namespace text
