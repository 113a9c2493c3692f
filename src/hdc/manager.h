// The device-administration manager that serves the host's "hdc."-prefixed methods.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/busy.h"
#include "base/model.h"
#include "hdc/records.h"
#include "hdc/screen/screen.h"
#include "hdc/screen/window.h"
#include "hdc/tool.h"
#include "hdc/tools.h"

namespace hdc {

// The device-administration service behind the host's "hdc." methods. It keeps
// the selected `hdc`, admits one exclusive operation or job at a time through
// its busy flag, and hands out tools that watch its cancel flag. Always held by
// a shared pointer: a running job holds a reference of its own. `call` runs on
// any number of request threads at once; `stop` on any thread.
class Manager : public std::enable_shared_from_this<Manager> {
  public:
    using Json = nlohmann::json;
    // What a job does, on the job thread, with the job's tool.
    using Work = std::function<model::Result<Json>(const Tool&)>;
    // The work that carries out an action; empty when this build has no such action.
    using Plan = std::function<Work(const Action&)>;

    struct Settings {
        std::optional<std::filesystem::path> config;  // tools configuration file, if any
        Places places;                                // where discovery looks
        Plan plan;                                    // what "start" runs

        // The configuration file in BRINDLE_DATA_DIR when that is set, this
        // process's PATH and HOME, the system's application folder, and the
        // actions of this build.
        static Settings from_environment();
    };

    // With `Settings::from_environment()`.
    Manager();
    // Takes the remembered tool, or else the one discovery finds, if any.
    explicit Manager(Settings settings);

    // `method` is the host's method name without its "hdc." prefix. Blocks for
    // the operation's duration, except "start", which returns once its job runs.
    model::Result<Json> call(const std::string& method, const Json& params);
    // Refuses exclusive work from now on and raises the cancel flag, so that
    // running tool commands end, closes the viewer window (which waits for its
    // viewer, up to 1 s, and for the session's clean-up), then closes the
    // in-panel screen session. Waits for no job.
    void stop();
    // Whether an exclusive operation or a job holds the busy flag; a job
    // releases it after its clean-up.
    bool busy() const { return busy_->load(std::memory_order_acquire); }
    // A tool for the selected `hdc` with the manager's cancel flag, or
    // "hdc.not_configured"; never runs discovery.
    model::Result<Tool> tool();

  private:
    struct Job;

    // Clears `cancel_` for an exclusive operation that holds the busy flag;
    // false once stopping.
    bool admit();
    model::Result<Json> exclusive(const std::string& method, const Json& params);
    model::Result<Json> status();
    model::Result<Json> cancel(const Json& params);
    model::Result<Json> tool_status();
    model::Result<Json> configure(const Json& params);
    model::Result<Json> devices();
    model::Result<Json> apps(const Json& params);
    model::Result<Json> app(const Json& params);
    model::Result<Json> package(const Json& params);
    model::Result<Json> inspect(const Json& params);
    model::Result<Json> start(const Json& params, busy::Guard guard);
    model::Result<Json> screen_start(const Json& params);
    // The in-panel screen methods served at once.
    model::Result<Json> screen_call(const std::string& method, const Json& params);
    model::Result<Json> window_open(const Json& params);
    // `tool()` for a device that is connected.
    model::Result<Tool> tool_for(const std::string& target);
    static void run_job(Job& job);
    // Replaces the job record with the job's final one.
    void finish(std::uint64_t id, const model::Result<Json>& outcome);

    const Settings settings_;
    const std::shared_ptr<busy::Flag> busy_ = std::make_shared<busy::Flag>(false);
    // Shared with every tool handed out; the tool runner polls it.
    const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> next_job_id_{1};
    screen::Screen screen_;

    // Lock order: `tool_lock_`, `job_lock_` and `flags_lock_` are never held
    // together, and none while an `hdc` process runs.
    std::mutex tool_lock_;
    std::optional<std::filesystem::path> tool_path_;
    std::mutex job_lock_;
    Json job_;  // the last started job's record, null before the first
    // Makes "clear cancel, then read stopping" (an operation's admission) and
    // "set stopping, then raise cancel" (`stop`) one step each, so that an
    // operation admitted beside a stop never runs with the flag cleared.
    std::mutex flags_lock_;
    bool stopping_ = false;  // set once by `stop`, never cleared
    // The viewer window; locks for itself, and `stop` closes it.
    screen_window::Window window_;
};

}  // namespace hdc
