// One input action on the device screen (tap, gesture, text, key), shared by
// the in-panel session and the viewer window: read from JSON, validated against
// the display size and what the device offers, and turned into a
// "uitest uiInput" shell line or a driver call of the device's UI-test agent.
// Everything here is a pure function; any thread may call it at any time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/model.h"

namespace hdc::screen_input {

// The device keys, in the order of their JSON names below.
enum class Key : std::uint8_t {
    back,
    home,
    enter,
    backspace,
    delete_,
    tab,
    up,
    down,
    left,
    right,
    escape,
    volume_up,
    volume_down,
};

// The key's JSON name ("volumeUp"); the key of a JSON name, case-sensitive.
std::string_view name(Key key);
std::optional<Key> key_named(std::string_view name);

// The "uitest uiInput" sub-commands, in the order of the variants of `Input`.
inline constexpr std::array<std::string_view, 7> kCommandNames{
    "click", "doubleClick", "longClick", "swipe", "drag", "text", "keyEvent"};
// What the device is taken to accept whatever its help text says.
inline constexpr std::array<std::string_view, 6> kBasicCommands{
    "click", "doubleClick", "longClick", "swipe", "drag", "keyEvent"};

// The sub-command names the device accepts.
using Capabilities = std::set<std::string, std::less<>>;

// A driver call of the agent: method and a JSON array of non-negative integers.
struct DriverCall {
    std::string method;
    nlohmann::json arguments;
    bool operator==(const DriverCall&) const = default;
};

struct Input {
    // Coordinates are device pixels of the display size given to `command`.
    struct Click {
        std::uint32_t x = 0, y = 0;
        bool operator==(const Click&) const = default;
    };
    struct DoubleClick {
        std::uint32_t x = 0, y = 0;
        bool operator==(const DoubleClick&) const = default;
    };
    struct LongClick {
        std::uint32_t x = 0, y = 0;
        bool operator==(const LongClick&) const = default;
    };
    struct Swipe {
        std::uint32_t x = 0, y = 0, toX = 0, toY = 0, speed = 0;
        bool operator==(const Swipe&) const = default;
    };
    struct Drag {
        std::uint32_t x = 0, y = 0, toX = 0, toY = 0, speed = 0;
        bool operator==(const Drag&) const = default;
    };
    struct Text {
        std::string text;  // UTF-8
        bool operator==(const Text&) const = default;
    };
    struct Key {
        screen_input::Key key = screen_input::Key::back;
        bool operator==(const Key&) const = default;
    };
    using Variant = std::variant<Click, DoubleClick, LongClick, Swipe, Drag, Text, Key>;

    Variant variant;

    // Strict: "kind" names the variant, every field of it is required and no
    // other member is allowed; numbers are JSON integers within u32. Any
    // failure is "request.invalid_params" "管理操作参数无效。".
    static model::Result<Input> from_json(const nlohmann::json& value);

    // Validates the action against the display size and the capabilities and
    // returns its device shell line "uitest uiInput NAME ARGUMENTS". Text is
    // quoted so that the device shell hands it over literally.
    model::Result<std::string> command(std::uint32_t width, std::uint32_t height,
                                       const Capabilities& capabilities) const;

    // The agent driver call of the action; none for text, which travels as
    // the shell line. Validates nothing: `command` comes first.
    std::optional<DriverCall> rpc() const;

    bool operator==(const Input&) const = default;
};

// The sub-command names that occur as whole tokens (runs of ASCII letters and
// digits, compared exactly) in the output of "uitest uiInput help".
Capabilities capabilities(std::string_view help_text);

}  // namespace hdc::screen_input
