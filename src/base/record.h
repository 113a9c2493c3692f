// Strict reading of JSON records: exact JSON types, integers within their
// field's range, no unknown and no missing members. nlohmann's own getters
// convert silently (1.0 reads as 1, 4294967296 wraps in a u32), so records
// coming from outside are read through these functions only.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace record {

using Json = nlohmann::json;
template <typename T>
using Read = std::expected<T, std::string>;

enum class Shape {
    object,           // only an object with exactly the named members
    object_or_array,  // also an array holding the values in member order
};

// The values of the named members, in the order of `names`. Refuses unknown
// or missing members (and, for arrays, a different length), and an object whose
// text repeated a member (marked by jsonio::Repeats::mark).
Read<std::vector<const Json*>> members(const Json& value, std::span<const std::string_view> names,
                                       Shape shape = Shape::object);
inline Read<std::vector<const Json*>> members(const Json& value,
                                              std::initializer_list<std::string_view> names,
                                              Shape shape = Shape::object) {
    return members(value, std::span(names.begin(), names.size()), shape);
}

// One member of an object that may hold others; missing, or any member
// repeated in the text → error.
Read<const Json*> member(const Json& object, std::string_view name);

Read<std::string> string(const Json& value);
Read<bool> boolean(const Json& value);
Read<std::uint8_t> u8(const Json& value);
Read<std::uint16_t> u16(const Json& value);
Read<std::uint32_t> u32(const Json& value);
Read<std::uint64_t> u64(const Json& value);
Read<std::int64_t> i64(const Json& value);

}  // namespace record
