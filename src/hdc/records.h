// The params records of the administration methods, read strictly before any
// work starts: every field required and a JSON string, no other key. Only the
// shape is checked here; each field's content is checked by whoever uses it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/model.h"

namespace hdc {

// Each record lists its keys in declaration order; an array of the values in
// that order reads like the object.

struct Target {
    static constexpr std::array<std::string_view, 1> kKeys{"target"};
    std::string target;
};

struct LocalPath {
    static constexpr std::array<std::string_view, 1> kKeys{"path"};
    std::string path;  // a file or folder on the Mac
};

struct Application {
    static constexpr std::array<std::string_view, 2> kKeys{"target", "bundle"};
    std::string target;
    std::string bundle;
};

// What a job does, tagged by `kind`.
struct Action {
    struct Install {
        static constexpr std::string_view kKind = "install";
        static constexpr std::array<std::string_view, 3> kKeys{"target", "path", "sha256"};
        std::string target, path, sha256;
    };
    struct Uninstall {
        static constexpr std::string_view kKind = "uninstall";
        static constexpr std::array<std::string_view, 2> kKeys{"target", "bundle"};
        std::string target, bundle;
    };
    struct Launch {
        static constexpr std::string_view kKind = "launch";
        static constexpr std::array<std::string_view, 4> kKeys{"target", "bundle", "module",
                                                               "ability"};
        std::string target, bundle, module, ability;
    };
    struct Stop {
        static constexpr std::string_view kKind = "stop";
        static constexpr std::array<std::string_view, 2> kKeys{"target", "bundle"};
        std::string target, bundle;
    };
    struct Screenshot {
        static constexpr std::string_view kKind = "screenshot";
        static constexpr std::array<std::string_view, 2> kKeys{"target", "directory"};
        std::string target, directory;
    };
    struct Logs {
        static constexpr std::string_view kKind = "logs";
        static constexpr std::array<std::string_view, 2> kKeys{"target", "directory"};
        std::string target, directory;
    };
    struct Report {
        static constexpr std::string_view kKind = "report";
        static constexpr std::array<std::string_view, 2> kKeys{"target", "directory"};
        std::string target, directory;
    };
    struct ExportDebug {
        static constexpr std::string_view kKind = "exportDebug";
        static constexpr std::array<std::string_view, 3> kKeys{"target", "bundle", "directory"};
        std::string target, bundle, directory;
    };

    using Variant =
        std::variant<Install, Uninstall, Launch, Stop, Screenshot, Logs, Report, ExportDebug>;
    Variant variant;
};

// The action's tag, as the job record names its kind.
std::string_view value_kind(const Action& action);

// The record read from params; any reading error is "request.invalid_params"
// "管理操作参数无效。" without the reader's detail.
template <typename T>
model::Result<T> parse(const nlohmann::json& params);

extern template model::Result<Target> parse<Target>(const nlohmann::json&);
extern template model::Result<LocalPath> parse<LocalPath>(const nlohmann::json&);
extern template model::Result<Application> parse<Application>(const nlohmann::json&);
extern template model::Result<Action> parse<Action>(const nlohmann::json&);

// The fault of every params record that cannot be read.
model::Fault invalid_params();

}  // namespace hdc
