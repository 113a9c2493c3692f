// tamsel-connector: the plug-in process the host app starts, and its
// command-line self-check modes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/jsonio.h"
#include "base/os.h"
#include "connector.h"
#include "diagnostics.h"
#include "error.h"
#include "hdc/manager.h"
#include "mtp/mtp.h"
#include "wire.h"

namespace {

using Outcome = std::expected<void, error::Error>;

Outcome diagnose(int out) {
    mtp::initialize();
    std::string version = mtp::version();
    auto devices = mtp::scan();
    if (!devices) return std::unexpected(error::Error::from(devices.error()));
    nlohmann::json line{
        {"transport", "mtp"}, {"libmtp", version}, {"devices", model::to_json(*devices)}};
    if (auto written = os::write_all(out, jsonio::dump(line) + "\n"); !written)
        return std::unexpected(error::Error(written.error().text()));
    return {};
}

// `alive` keeps the connector until the process ends: its destructor would join
// a transfer or close thread that a slow device holds past the stop's bound.
Outcome plugin(std::shared_ptr<wire::Service>& alive) {
    mtp::initialize();
    auto manager = std::make_shared<hdc::Manager>();
    alive = std::make_shared<connector::Connector>(std::move(manager));
    return wire::run(alive);
}

// `out` is standard output as the program was given it; `alive` as for `plugin`.
Outcome run_mode(const std::vector<std::string>& args, int out,
                 std::shared_ptr<wire::Service>& alive) {
    auto anywhere = [&](std::string_view word) {
        for (std::size_t i = 1; i < args.size(); ++i)
            if (args[i] == word) return true;
        return false;
    };
    auto first = [&](std::string_view word) { return args.size() > 1 && args[1] == word; };

    if (anywhere("--diagnose")) return diagnose(out);
    if (anywhere("--check-reconnect")) return diagnostics::reconnect(out);
    if (first("--check-screen") || first("--check-screen-stream"))
        return diagnostics::screen({args.begin() + 2, args.end()}, first("--check-screen-stream"),
                                   out);
    return plugin(alive);
}

}  // namespace

int main(int argc, char** argv) {
    os::ignore_sigpipe();
    std::vector<std::string> args(argv, argv + argc);
    // The MTP library prints lines of its own on standard output; only ours may reach it.
    auto out = os::set_aside_stdout();
    std::shared_ptr<wire::Service> alive;  // never destroyed: the process ends with _Exit
    auto outcome =
        out ? run_mode(args, out->get(), alive) : std::unexpected(error::Error(out.error().text()));
    int status = 0;
    if (!outcome) {
        std::string report = outcome.error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
        status = 1;
    }
    std::fflush(stderr);
    // The end of the stop sequence. A tool command of a request or job thread
    // that still runs leads a process group of its own and would outlive us.
    os::kill_child_groups();
    // Request threads that still run are not waited for; ending here keeps them
    // away from objects that static destruction would tear down.
    std::_Exit(status);
}
