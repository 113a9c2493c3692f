// tamsel-connector: the plug-in process the host app starts, and its
// command-line self-check modes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "connector.h"
#include "error.h"
#include "hdc.h"
#include "os.h"
#include "wire.h"

namespace {

using Outcome = std::expected<void, error::Error>;

Outcome not_in_this_build(const char* sentence) {
    return std::unexpected(error::Error(sentence));
}

Outcome plugin() {
    auto manager = std::make_shared<hdc::Manager>();
    auto connector = std::make_shared<connector::Connector>(std::move(manager));
    return wire::run(std::move(connector));
}

Outcome run_mode(const std::vector<std::string>& args) {
    auto anywhere = [&](std::string_view word) {
        for (std::size_t i = 1; i < args.size(); ++i)
            if (args[i] == word) return true;
        return false;
    };
    auto first = [&](std::string_view word) { return args.size() > 1 && args[1] == word; };

    if (anywhere("--diagnose")) return not_in_this_build("This build has no MTP diagnosis yet.");
    if (anywhere("--check-reconnect"))
        return not_in_this_build("This build has no reconnect check yet.");
    if (first("--check-screen") || first("--check-screen-stream"))
        return not_in_this_build("This build has no screen check yet.");
    return plugin();
}

}  // namespace

int main(int argc, char** argv) {
    os::ignore_sigpipe();
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = run_mode(args);
    int status = 0;
    if (!outcome) {
        std::string report = outcome.error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Request threads that still run are not waited for; ending here keeps them
    // away from objects that static destruction would tear down.
    std::_Exit(status);
}
