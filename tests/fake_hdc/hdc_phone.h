// The simulated phone behind the fake device tool, in a temporary folder that
// the tool finds through TAMSEL_FAKE_PHONE: tests write its state and read the
// tool's invocation log. Sets the variable for the whole test process; one
// phone at a time.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/jsonio.h"

namespace fake_hdc {

class Phone {
  public:
    using Json = jsonio::Json;

    static constexpr const char* kTool = FAKE_HDC;

    explicit Phone(const Json& state = Json::object()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tamsel-phone-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        ::setenv("TAMSEL_FAKE_PHONE", folder_.c_str(), 1);
        write(state);
    }
    // Daemons a test started may still write into the folder while it goes
    // (they end with the test's namespace): what they add is removed again.
    ~Phone() {
        ::unsetenv("TAMSEL_FAKE_PHONE");
        std::error_code failed;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::remove_all(folder_, failed);
            if (!failed) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "the phone folder %s stays: %s\n", folder_.c_str(), failed.message().c_str());
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // Replaced in one step: the tool and the agent read it at any moment.
    void write(const Json& state) const {
        const auto scratch = folder_ / "phone.json.new";
        std::ofstream(scratch) << state.dump();
        std::filesystem::rename(scratch, folder_ / "phone.json");
    }

    // The arguments of every invocation so far, in order; a line without its
    // line feed yet is still being written.
    std::vector<Json> invocations() const {
        std::vector<Json> result;
        std::ifstream in(folder_ / "invocations.jsonl");
        for (std::string line; std::getline(in, line) && !in.eof();) result.push_back(Json::parse(line));
        return result;
    }

    // Every invocation so far in short: "list" for the listing, the device
    // command line of a shell invocation, otherwise the command after "-t ID"
    // ("install", "file recv").
    std::vector<std::string> commands() const {
        std::vector<std::string> result;
        for (const Json& call : invocations()) {
            if (call.size() < 3 || call[0] != "-t")
                result.push_back("list");
            else if (call[2] == "shell")
                result.push_back(call.back().get<std::string>());
            else if (call[2] == "file")
                result.push_back("file " + call[3].get<std::string>());
            else
                result.push_back(call[2].get<std::string>());
        }
        return result;
    }

    // The process ids of every invocation so far, in order; each leads its own group.
    std::vector<pid_t> processes() const {
        std::vector<pid_t> result;
        std::ifstream in(folder_ / "processes");
        for (pid_t pid = 0; in >> pid;) result.push_back(pid);
        return result;
    }

    // The process the "grandchild" fault left behind, once it has been started.
    std::optional<pid_t> grandchild() const {
        std::ifstream in(folder_ / "grandchild.pid");
        pid_t pid = 0;
        if (in >> pid) return pid;
        return std::nullopt;
    }

  private:
    std::filesystem::path folder_;
};

// The details of an installed debug app with one ability, as "bm dump -n" prints them.
inline jsonio::Json demo_app_details() {
    return {{"name", "com.example.demo"},
            {"versionName", "1.2.0"},
            {"versionCode", 1002000},
            {"applicationInfo", {{"appProvisionType", "debug"}}},
            {"hapModuleInfos",
             {{{"moduleName", "entry"},
               {"abilityInfos",
                {{{"name", "EntryAbility"},
                  {"bundleName", "com.example.demo"},
                  {"type", 1},
                  {"visible", true}}}}}}}};
}

}  // namespace fake_hdc
