#include "hdc/screen/input.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/record.h"
#include "base/text.h"

namespace hdc::screen_input {

namespace {

using Json = nlohmann::json;

static_assert(std::variant_size_v<Input::Variant> == kCommandNames.size());

constexpr std::uint32_t kMinSpeed = 200;
constexpr std::uint32_t kMaxSpeed = 40000;
constexpr std::size_t kMaxTextBytes = 4096;

// One table serves both mappings of a key: the numeric key-event argument of
// the shell line and the number given to "Driver.triggerKey" are the same
// device key code. Back and home have names and methods of their own.
struct KeyEntry {
    Key key;
    std::string_view name;
    std::string_view shell_argument;
    std::string_view method;
    std::optional<std::uint32_t> code;
};

constexpr std::array<KeyEntry, 13> kKeys{{
    {Key::back, "back", "Back", "Driver.pressBack", std::nullopt},
    {Key::home, "home", "Home", "Driver.pressHome", std::nullopt},
    {Key::enter, "enter", "2054", "Driver.triggerKey", 2054},
    {Key::backspace, "backspace", "2055", "Driver.triggerKey", 2055},
    {Key::delete_, "delete", "2071", "Driver.triggerKey", 2071},
    {Key::tab, "tab", "2049", "Driver.triggerKey", 2049},
    {Key::up, "up", "2012", "Driver.triggerKey", 2012},
    {Key::down, "down", "2013", "Driver.triggerKey", 2013},
    {Key::left, "left", "2014", "Driver.triggerKey", 2014},
    {Key::right, "right", "2015", "Driver.triggerKey", 2015},
    {Key::escape, "escape", "2070", "Driver.triggerKey", 2070},
    {Key::volume_up, "volumeUp", "16", "Driver.triggerKey", 16},
    {Key::volume_down, "volumeDown", "17", "Driver.triggerKey", 17},
}};

constexpr bool keys_in_declared_order() {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (static_cast<std::size_t>(kKeys[i].key) != i) return false;
    return true;
}
static_assert(keys_in_declared_order());

const KeyEntry& entry(Key key) {
    return kKeys[static_cast<std::size_t>(key)];
}

template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

model::Fault unreadable() {
    return model::Fault::make("request.invalid_params", "管理操作参数无效。");
}

// The u32 fields named after "kind", in that order; nothing when the object
// has other members or a field is not an integer within u32.
std::optional<std::vector<std::uint32_t>> numbers(const Json& value,
                                                  std::initializer_list<std::string_view> names) {
    auto members = record::members(value, names);
    if (!members) return std::nullopt;
    std::vector<std::uint32_t> read;
    for (std::size_t i = 1; i < members->size(); ++i) {
        auto number = record::u32(*(*members)[i]);
        if (!number) return std::nullopt;
        read.push_back(*number);
    }
    return read;
}

template <typename Point>
model::Result<Input> point(const Json& value) {
    auto n = numbers(value, {"kind", "x", "y"});
    if (!n) return std::unexpected(unreadable());
    return Input{Point{(*n)[0], (*n)[1]}};
}

template <typename Gesture>
model::Result<Input> gesture(const Json& value) {
    auto n = numbers(value, {"kind", "x", "y", "toX", "toY", "speed"});
    if (!n) return std::unexpected(unreadable());
    return Input{Gesture{(*n)[0], (*n)[1], (*n)[2], (*n)[3], (*n)[4]}};
}

model::Fault outside() {
    return model::Fault::make("screen.outside", "操作位置超出当前屏幕。");
}

// "x y" of a point inside the display (a coordinate equal to the size is outside).
model::Result<std::string> point_argument(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                          std::uint32_t height) {
    if (x >= width || y >= height) return std::unexpected(outside());
    return std::to_string(x) + " " + std::to_string(y);
}

// "x y toX toY speed": the speed is checked before either point.
model::Result<std::string> gesture_argument(std::uint32_t x, std::uint32_t y, std::uint32_t to_x,
                                            std::uint32_t to_y, std::uint32_t speed,
                                            std::uint32_t width, std::uint32_t height) {
    if (speed < kMinSpeed || speed > kMaxSpeed)
        return std::unexpected(model::Fault::make("screen.invalid_speed", "滑动速度超出支持范围。"));
    auto from = point_argument(x, y, width, height);
    if (!from) return from;
    auto to = point_argument(to_x, to_y, width, height);
    if (!to) return to;
    return *from + " " + *to + " " + std::to_string(speed);
}

// 1 to 4096 bytes of well-formed UTF-8 without a control character other
// than tab and line feed (so no carriage return, DEL or C1 control).
bool acceptable_text(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > kMaxTextBytes || !text::valid_utf8(utf8)) return false;
    // Tab and line feed are single bytes that never occur inside a multi-byte
    // sequence, so blanking them leaves every other character as it was.
    std::string others(utf8);
    std::replace_if(others.begin(), others.end(), [](char c) { return c == '\t' || c == '\n'; },
                    ' ');
    return !text::has_controls(others);
}

// The text in single quotes, each single quote inside written as '"'"' (end
// the quoted part, a quote in double quotes, quote again): the device shell
// then passes every byte through literally, line feeds included.
std::string shell_quoted(std::string_view utf8) {
    std::string quoted = "'";
    for (char c : utf8) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    return quoted + "'";
}

model::Result<std::string> text_argument(std::string_view utf8) {
    if (!acceptable_text(utf8))
        return std::unexpected(model::Fault::make(
            "screen.invalid_text", "请输入不超过 4096 字节且不含控制字符的文本。"));
    return shell_quoted(utf8);
}

bool token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view name(Key key) {
    return entry(key).name;
}

std::optional<Key> key_named(std::string_view name) {
    for (const auto& key : kKeys)
        if (key.name == name) return key.key;
    return std::nullopt;
}

model::Result<Input> Input::from_json(const Json& value) {
    auto kind_member = record::member(value, "kind");
    if (!kind_member) return std::unexpected(unreadable());
    auto kind = record::string(**kind_member);
    if (!kind) return std::unexpected(unreadable());

    if (*kind == "click") return point<Click>(value);
    if (*kind == "doubleClick") return point<DoubleClick>(value);
    if (*kind == "longClick") return point<LongClick>(value);
    if (*kind == "swipe") return gesture<Swipe>(value);
    if (*kind == "drag") return gesture<Drag>(value);
    if (*kind == "text") {
        auto members = record::members(value, {"kind", "text"});
        if (!members) return std::unexpected(unreadable());
        auto text = record::string(*(*members)[1]);
        if (!text) return std::unexpected(unreadable());
        return Input{Text{std::move(*text)}};
    }
    if (*kind == "key") {
        auto members = record::members(value, {"kind", "key"});
        if (!members) return std::unexpected(unreadable());
        auto key_name = record::string(*(*members)[1]);
        if (!key_name) return std::unexpected(unreadable());
        auto key = key_named(*key_name);
        if (!key) return std::unexpected(unreadable());
        return Input{Key{*key}};
    }
    return std::unexpected(unreadable());
}

model::Result<std::string> Input::command(std::uint32_t width, std::uint32_t height,
                                          const Capabilities& capabilities) const {
    auto argument = std::visit(
        Overloaded{
            [&](const Click& a) { return point_argument(a.x, a.y, width, height); },
            [&](const DoubleClick& a) { return point_argument(a.x, a.y, width, height); },
            [&](const LongClick& a) { return point_argument(a.x, a.y, width, height); },
            [&](const Swipe& a) {
                return gesture_argument(a.x, a.y, a.toX, a.toY, a.speed, width, height);
            },
            [&](const Drag& a) {
                return gesture_argument(a.x, a.y, a.toX, a.toY, a.speed, width, height);
            },
            [](const Text& a) { return text_argument(a.text); },
            [](const Key& a) {
                return model::Result<std::string>(std::string(entry(a.key).shell_argument));
            },
        },
        variant);
    if (!argument) return argument;

    std::string_view command_name = kCommandNames[variant.index()];
    if (!capabilities.contains(command_name))
        return std::unexpected(
            model::Fault::make("screen.input_unavailable", "设备未开放此输入操作。"));
    return "uitest uiInput " + std::string(command_name) + " " + *argument;
}

std::optional<DriverCall> Input::rpc() const {
    auto call = [](std::string_view method, std::initializer_list<std::uint32_t> arguments) {
        Json array = Json::array();
        for (auto n : arguments) array.push_back(n);
        return std::optional<DriverCall>(DriverCall{std::string(method), std::move(array)});
    };
    return std::visit(
        Overloaded{
            [&](const Click& a) { return call("Driver.click", {a.x, a.y}); },
            [&](const DoubleClick& a) { return call("Driver.doubleClick", {a.x, a.y}); },
            [&](const LongClick& a) { return call("Driver.longClick", {a.x, a.y}); },
            [&](const Swipe& a) { return call("Driver.swipe", {a.x, a.y, a.toX, a.toY, a.speed}); },
            [&](const Drag& a) { return call("Driver.drag", {a.x, a.y, a.toX, a.toY, a.speed}); },
            [](const Text&) { return std::optional<DriverCall>(); },
            [&](const Key& a) {
                const KeyEntry& key = entry(a.key);
                return key.code ? call(key.method, {*key.code}) : call(key.method, {});
            },
        },
        variant);
}

Capabilities capabilities(std::string_view help_text) {
    Capabilities found;
    for (std::size_t i = 0; i < help_text.size();) {
        if (!token_character(help_text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < help_text.size() && token_character(help_text[end])) ++end;
        std::string_view token = help_text.substr(i, end - i);
        for (auto command_name : kCommandNames)
            if (token == command_name) found.emplace(command_name);
        i = end;
    }
    return found;
}

}  // namespace hdc::screen_input
