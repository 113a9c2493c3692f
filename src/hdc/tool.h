// The device tool handle, through which every device command runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/model.h"
#include "hdc/data.h"
#include "hdc/records.h"

namespace hdc {

// The selected `hdc` executable and the cancel flag its commands watch. Copies
// share the flag: raising it ends the running command of every copy at the
// runner's next check; whoever set the handle up owns and raises it (a null
// flag is never raised). Usable from any thread; holds no lock; every
// operation blocks for the command's duration. Target ids and names are
// checked by their rule before anything runs.
struct Tool {
    std::filesystem::path path;
    std::shared_ptr<std::atomic<bool>> cancel;

    // Fails with "request.invalid_params" "设备标识无效。" unless `target`
    // follows the target rule; runs nothing.
    static model::Result<void> check_target(std::string_view target);

    // Standard output of `hdc` with `arguments`, at most 16 MiB per stream.
    model::Result<std::string> run_output(const std::vector<std::string>& arguments,
                                          std::uint64_t seconds) const;
    // `run_output` with standard output as the tool wrote it, bytes unchanged.
    model::Result<std::string> run_raw(const std::vector<std::string>& arguments,
                                       std::uint64_t seconds) const;
    // `run_output`, failing on a failure line in standard output.
    model::Result<std::string> run(const std::vector<std::string>& arguments,
                                   std::uint64_t seconds) const;
    // The output of one device command line in the device's shell, untrimmed,
    // at most 2 MiB.
    model::Result<std::string> shell(std::string_view target, std::string_view command) const;
    // The devices the tool lists.
    model::Result<std::vector<hdc_data::Device>> targets() const;
    // Succeeds when `target` is listed and its first entry is "Connected".
    model::Result<void> connected(std::string_view target) const;
    // The installed bundle names, sorted, without duplicates.
    model::Result<std::vector<std::string>> apps(std::string_view target) const;
    // The details of one installed app.
    model::Result<hdc_data::App> app(std::string_view target, std::string_view bundle) const;
    // Carries out one job's action on its connected device; the job's result.
    model::Result<nlohmann::json> execute(const Action& action) const;
};

}  // namespace hdc
