// A plug-in process built on the real wire loop around a test service whose
// requests can be made slow and whose busy flag can be held, so that tests
// can drive the loop's concurrency rules through a real socket.
//
// Methods:
//   "echo"  → {"method", "params"} exactly as the service received them
//   "sleep" → params {"ms": N}: answers {"slept": N} after N milliseconds
//   "hold"  → params {"ms": N}: like "sleep", with the busy flag set meanwhile;
//             standard error receives "holding" once the flag is set and
//             "released" just before it is cleared
//   "blob"  → params {"bytes": N}: answers {"blob": N times "x"} at once
// Standard error receives "stopped" when the loop stops the service.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/os.h"
#include "wire.h"

namespace {

class SlowService final : public wire::Service {
  public:
    model::Result<nlohmann::json> call(const std::string& method,
                                       const nlohmann::json& params) override {
        if (method == "echo") return nlohmann::json{{"method", method}, {"params", params}};
        if (method == "blob")
            return nlohmann::json{{"blob", std::string(params.value("bytes", 0), 'x')}};
        if (method == "sleep" || method == "hold") {
            int ms = params.value("ms", 0);
            if (method == "hold") {
                holders_.fetch_add(1);
                std::fputs("holding\n", stderr);
                std::fflush(stderr);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (method == "hold") {
                std::fputs("released\n", stderr);
                std::fflush(stderr);
                holders_.fetch_sub(1);
            }
            return nlohmann::json{{"slept", ms}};
        }
        return std::unexpected(
            model::Fault::make("service.method_not_found", "unknown test method"));
    }
    void stop() override {
        std::fputs("stopped\n", stderr);
        std::fflush(stderr);
    }
    bool working() const override { return holders_.load() > 0; }

  private:
    std::atomic<int> holders_{0};
};

}  // namespace

int main() {
    os::ignore_sigpipe();
    auto outcome = wire::run(std::make_shared<SlowService>());
    if (!outcome) {
        auto report = outcome.error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
    std::fflush(stderr);
    std::_Exit(outcome ? 0 : 1);
}
