// Unicode text helpers over UTF-8 strings (ICU underneath).
#pragma once

#include <cstddef>
#include <iterator>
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

// The runs of ASCII non-white-space characters of a text, in order: the
// fields of a line a device tool prints, or the words of a listing.
std::vector<std::string_view> words(std::string_view text);

// The lines of a text: split at each line feed, without it or a carriage
// return before it; a last piece without a line feed is a line too. Found one
// at a time as the loop goes, so a text of millions of short lines costs no
// memory beyond the text itself:
//
//   for (std::string_view line : text::lines(output)) ...
class Lines {
  public:
    class iterator {
      public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        explicit iterator(std::string_view text) : rest_(text) { ++*this; }

        std::string_view operator*() const { return line_; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return done_; }

      private:
        std::string_view rest_, line_;
        bool done_ = false;
    };

    explicit Lines(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_); }
    std::default_sentinel_t end() const { return {}; }

  private:
    std::string_view text_;
};

inline Lines lines(std::string_view text) {
    return Lines(text);
}

}  // namespace text
