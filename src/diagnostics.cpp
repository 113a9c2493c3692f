#include "diagnostics.h"

#include <chrono>
#include <thread>

#include "base/jsonio.h"
#include "base/os.h"
#include "mtp/mtp.h"

namespace diagnostics {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kCycles = 3;
constexpr auto kDiscoveryWait = 10s;
constexpr auto kDiscoveryPoll = 250ms;
constexpr auto kPause = 1s;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unexpected<error::Error> failed(const model::Fault& fault) {
    return std::unexpected(error::Error::from(fault));
}

}  // namespace

std::expected<void, error::Error> reconnect(int out) {
    auto print = [out](const Json& line) { (void)os::write_all(out, jsonio::dump(line) + "\n"); };
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        auto discovery = Clock::now();
        std::vector<model::DeviceInfo> devices;
        for (;;) {
            auto scanned = mtp::scan();
            if (!scanned) return failed(scanned.error());
            devices = std::move(*scanned);
            if (!devices.empty() || Clock::now() - discovery >= kDiscoveryWait) break;
            std::this_thread::sleep_for(kDiscoveryPoll);
        }
        if (devices.size() != 1)
            return std::unexpected(error::Error("重连验收需要恰好一台可用的 USB 文件传输设备，当前发现 " +
                                                std::to_string(devices.size()) + " 台。"));
        const model::DeviceInfo& device = devices.front();
        print({{"cycle", cycle},
               {"device", device.id},
               {"discoverySeconds", seconds_since(discovery)},
               {"stage", "opening"}});

        auto opening = Clock::now();
        auto opened = mtp::NativeDevice::open(device);
        if (!opened) return failed(opened.error());
        std::unique_ptr<mtp::NativeDevice> phone = std::move(*opened);
        auto storages = phone->storages();
        if (!storages) return failed(storages.error());
        if (storages->empty()) return std::unexpected(error::Error("设备没有返回存储位置。"));
        std::size_t root_entries = 0;
        for (const auto& storage : *storages) {
            auto entries = phone->list(storage.id, model::kRootFolder);
            if (!entries) return failed(entries.error());
            root_entries += entries->size();
        }
        print({{"cycle", cycle},
               {"rootEntries", root_entries},
               {"seconds", seconds_since(opening)},
               {"stage", "readable"},
               {"storages", storages->size()}});

        print({{"cycle", cycle}, {"stage", "closing"}});
        auto closing = Clock::now();
        phone.reset();
        print({{"cycle", cycle}, {"seconds", seconds_since(closing)}, {"stage", "closed"}});
        std::this_thread::sleep_for(kPause);
    }
    print({{"cycles", kCycles}, {"pass", true}, {"write", false}});
    return {};
}

}  // namespace diagnostics
