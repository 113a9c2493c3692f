#include "hdc/records.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/record.h"

namespace hdc {

namespace {

using Json = nlohmann::json;

template <typename T, std::size_t... I>
T build(std::vector<std::string>& strings, std::index_sequence<I...>) {
    return T{std::move(strings[I])...};
}

// A record whose fields are all strings, from an object with exactly its keys
// or an array of its values in key order.
template <typename T>
std::optional<T> read(const Json& value) {
    auto members = record::members(value, T::kKeys, record::Shape::object_or_array);
    if (!members) return std::nullopt;
    std::vector<std::string> strings;
    for (const Json* member : *members) {
        auto text = record::string(*member);
        if (!text) return std::nullopt;
        strings.push_back(std::move(*text));
    }
    return build<T>(strings, std::make_index_sequence<T::kKeys.size()>{});
}

// The variant named `kind` (exact case), read from the fields beside the tag.
template <std::size_t I = 0>
std::optional<Action> read_variant(std::string_view kind, const Json& fields) {
    if constexpr (I == std::variant_size_v<Action::Variant>) {
        return std::nullopt;
    } else {
        using Variant = std::variant_alternative_t<I, Action::Variant>;
        if (kind != Variant::kKind) return read_variant<I + 1>(kind, fields);
        auto variant = read<Variant>(fields);
        if (!variant) return std::nullopt;
        return Action{std::move(*variant)};
    }
}

//   {"kind": K, field: "...", ...}   or   [K, "...", ...]
std::optional<Action> read_action(const Json& value) {
    if (value.is_array()) {
        if (value.empty() || !value[0].is_string()) return std::nullopt;
        return read_variant(value[0].get_ref<const std::string&>(),
                            Json(value.begin() + 1, value.end()));
    }
    if (!value.is_object()) return std::nullopt;
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return std::nullopt;
    Json fields = value;
    fields.erase("kind");
    return read_variant(kind->get_ref<const std::string&>(), fields);
}

}  // namespace

model::Fault invalid_params() {
    return model::Fault::make("request.invalid_params", "管理操作参数无效。");
}

std::string_view value_kind(const Action& action) {
    return std::visit([](const auto& variant) { return variant.kKind; }, action.variant);
}

template <typename T>
model::Result<T> parse(const Json& params) {
    std::optional<T> value;
    if constexpr (std::is_same_v<T, Action>)
        value = read_action(params);
    else
        value = read<T>(params);
    if (!value) return std::unexpected(invalid_params());
    return std::move(*value);
}

template model::Result<Target> parse<Target>(const Json&);
template model::Result<LocalPath> parse<LocalPath>(const Json&);
template model::Result<Application> parse<Application>(const Json&);
template model::Result<Action> parse<Action>(const Json&);

}  // namespace hdc
