#include "base/record.h"

#include <limits>

#include "base/jsonio.h"

namespace record {

namespace {

std::string member_name(std::string_view name) {
    return "`" + std::string(name) + "`";
}

template <typename T>
Read<T> integer(const Json& value) {
    // Only JSON integers count: 1.0 is a float even though it compares equal to 1.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected("integer out of range");
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (n > 0 && static_cast<std::uint64_t>(n) >
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return std::unexpected("integer out of range");
        return static_cast<T>(n);
    }
    return std::unexpected("expected an integer");
}

// Which of two values a repeated name meant is unknown: such an object is
// never read (see jsonio::Repeats).
bool repeats_a_member(const Json& object) {
    return object.contains(jsonio::kRepeated);
}

}  // namespace

Read<std::vector<const Json*>> members(const Json& value, std::span<const std::string_view> names,
                                       Shape shape) {
    std::vector<const Json*> found;
    if (value.is_array() && shape == Shape::object_or_array) {
        if (value.size() != names.size())
            return std::unexpected("expected " + std::to_string(names.size()) + " values");
        for (const auto& item : value) found.push_back(&item);
        return found;
    }
    if (!value.is_object()) return std::unexpected("expected an object");
    if (repeats_a_member(value)) return std::unexpected("repeated member");
    for (const auto& [key, _] : value.items()) {
        bool known = false;
        for (auto name : names) known = known || key == name;
        if (!known) return std::unexpected("unknown member " + member_name(key));
    }
    for (auto name : names) {
        auto it = value.find(name);
        if (it == value.end()) return std::unexpected("missing member " + member_name(name));
        found.push_back(&*it);
    }
    return found;
}

Read<const Json*> member(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::unexpected("expected an object");
    if (repeats_a_member(object)) return std::unexpected("repeated member");
    auto it = object.find(name);
    if (it == object.end()) return std::unexpected("missing member " + member_name(name));
    return &*it;
}

Read<std::string> string(const Json& value) {
    if (!value.is_string()) return std::unexpected("expected a string");
    return value.get<std::string>();
}

Read<bool> boolean(const Json& value) {
    if (!value.is_boolean()) return std::unexpected("expected a boolean");
    return value.get<bool>();
}

Read<std::uint8_t> u8(const Json& value) {
    return integer<std::uint8_t>(value);
}
Read<std::uint16_t> u16(const Json& value) {
    return integer<std::uint16_t>(value);
}
Read<std::uint32_t> u32(const Json& value) {
    return integer<std::uint32_t>(value);
}
Read<std::uint64_t> u64(const Json& value) {
    return integer<std::uint64_t>(value);
}
Read<std::int64_t> i64(const Json& value) {
    return integer<std::int64_t>(value);
}

}  // namespace record
