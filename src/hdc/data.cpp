#include "hdc/data.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/jsonio.h"
#include "base/record.h"
#include "base/text.h"

namespace hdc_data {

namespace {

constexpr std::size_t kLongestIdentifier = 256;
constexpr std::size_t kDeepestDetails = 64;
constexpr std::array<std::string_view, 5> kStates = {"Connected", "Offline", "Unauthorized",
                                                     "Ready", "Unknown"};

template <typename T>
model::Result<T> invalid_output(const char* message) {
    return std::unexpected(model::Fault::make("hdc.invalid_output", message));
}

bool follows_rule(std::string_view text, std::string_view punctuation) {
    if (text.empty() || text.size() > kLongestIdentifier || text.front() == '-') return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

// The words of a line, split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto length = static_cast<std::int32_t>(line.size());
    std::int32_t word = -1;
    for (std::int32_t i = 0; i < length;) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        bool blank = c >= 0 && u_isUWhiteSpace(c);
        if (blank && word >= 0) {
            result.push_back(line.substr(word, start - word));
            word = -1;
        } else if (!blank && word < 0) {
            word = start;
        }
    }
    if (word >= 0) result.push_back(line.substr(word));
    return result;
}

// Digits with an optional leading "+", at most 4,294,967,295.
bool is_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return false;
    }
    return true;
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const Json* array_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_array() ? value : nullptr;
}

// The ability as listed, when it is a launchable ability of `bundle`.
std::optional<Ability> launchable(const Json& ability, const Json& module,
                                  std::string_view bundle) {
    const Json* type = member(ability, "type");
    if (!type) return std::nullopt;
    if (auto number = record::i64(*type); !number || *number != 1) return std::nullopt;
    const Json* visible = member(ability, "visible");
    if (!visible || !visible->is_boolean() || !visible->get<bool>()) return std::nullopt;
    const Json* enabled = member(ability, "enabled");
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) return std::nullopt;
    const std::string* owner = string_member(ability, "bundleName");
    if (!owner || *owner != bundle) return std::nullopt;
    const std::string* name = string_member(ability, "name");
    if (!name || !identifier(*name)) return std::nullopt;
    // The ability's own module name, when it has one, is never replaced.
    const std::string* module_name = string_member(ability, "moduleName");
    if (!module_name) module_name = string_member(module, "moduleName");
    if (!module_name || !identifier(*module_name)) return std::nullopt;
    return Ability{*module_name, *name};
}

}  // namespace

Json Device::to_json() const {
    return Json{
        {"id", id}, {"transport", transport}, {"state", state}, {"description", description}};
}

Json Ability::to_json() const {
    return Json{{"module", module}, {"name", name}};
}

Json App::to_json() const {
    Json listed = Json::array();
    for (const auto& ability : abilities) listed.push_back(ability.to_json());
    return Json{{"bundle", bundle}, {"versionName", versionName}, {"versionCode", versionCode},
                {"debug", debug},   {"abilities", listed},        {"details", details}};
}

model::Result<std::string> target_id(std::string_view text) {
    if (!follows_rule(text, "._-:[]"))
        return std::unexpected(model::Fault::make("request.invalid_params", "设备标识无效。"));
    return std::string(text);
}

model::Result<std::string> identifier(std::string_view text) {
    if (!follows_rule(text, "._-"))
        return std::unexpected(
            model::Fault::make("request.invalid_params", "应用或组件标识无效。"));
    return std::string(text);
}

model::Result<std::vector<Device>> devices(std::string_view text) {
    using Devices = std::vector<Device>;
    if (text::trim(text) == "[Empty]") return Devices{};
    Devices result;
    for (std::string_view line : text::lines(text)) {
        auto found = words(line);
        if (found.empty()) continue;
        if (found.size() < 3 || (found[1] != "USB" && found[1] != "TCP"))
            return invalid_output<Devices>("无法识别设备列表，请检查 HDC 版本。");
        if (auto id = target_id(found[0]); !id) return std::unexpected(id.error());
        auto state = std::find_first_of(found.begin(), found.end(), kStates.begin(), kStates.end());
        if (state == found.end()) return invalid_output<Devices>("设备列表缺少连接状态。");
        result.push_back(Device{std::string(found[0]), std::string(found[1]), std::string(*state),
                                text::trim(line)});
    }
    if (result.empty()) return invalid_output<Devices>("HDC 没有返回可识别的设备状态。");
    return result;
}

model::Result<std::vector<std::string>> apps(std::string_view text) {
    using Names = std::vector<std::string>;
    Names names;
    bool header = false;
    for (std::string_view line : text::lines(text)) {
        std::string name = text::trim(line);
        if (name.empty()) continue;
        // A header such as "ID: 100:" starts the list of a user.
        if (name.starts_with("ID:")) {
            std::string number = text::trim(std::string_view(name).substr(3));
            while (number.ends_with(':')) number.pop_back();
            if (is_u32(text::trim(number))) {
                header = true;
                continue;
            }
        }
        if (!identifier(name))
            return invalid_output<Names>("无法识别应用列表，未将错误输出作为空列表。");
        if (name.find('.') == std::string::npos)
            return invalid_output<Names>("应用列表返回了未知格式。");
        names.push_back(std::move(name));
    }
    if (names.empty() && !header) return invalid_output<Names>("设备没有返回应用列表。");
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

model::Result<App> app(std::string_view text, std::string_view bundle) {
    if (auto name = identifier(bundle); !name) return std::unexpected(name.error());
    std::size_t brace = text.find('{');
    if (brace == std::string_view::npos) return invalid_output<App>("应用详情没有返回 JSON。");
    auto parsed = jsonio::parse(text::trim(text.substr(brace)), kDeepestDetails);
    if (!parsed) return invalid_output<App>("无法解析应用详情。");
    Json& details = *parsed;
    const std::string* name = string_member(details, "name");
    if (!name || *name != bundle) return invalid_output<App>("应用详情与所选应用不一致。");

    App app;
    app.bundle = std::string(bundle);
    const Json* version_name = member(details, "versionName");
    app.versionName = version_name ? *version_name : Json(nullptr);
    const Json* version_code = member(details, "versionCode");
    app.versionCode = version_code ? *version_code : Json(nullptr);
    const Json* info = member(details, "applicationInfo");
    const std::string* provision = info ? string_member(*info, "appProvisionType") : nullptr;
    app.debug = provision && *provision == "debug";
    if (const Json* modules = array_member(details, "hapModuleInfos"))
        for (const Json& module : *modules)
            if (const Json* abilities = array_member(module, "abilityInfos"))
                for (const Json& ability : *abilities)
                    if (auto listed = launchable(ability, module, bundle))
                        app.abilities.push_back(std::move(*listed));
    app.details = std::move(details);
    return app;
}

}  // namespace hdc_data
