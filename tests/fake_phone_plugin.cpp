// A plug-in built on the real wire loop and the real connector around the
// in-memory phone, so that tests can end a conversation through a real socket
// while a transfer is inside the device.
//
// Command line: STORE HOLD_MS
//   STORE    the folder holding the phone's file contents (an empty folder)
//   HOLD_MS  how long a transfer stays inside the device once the service is
//            stopped (until then it stays there in any case): after an
//            upload's bytes are stored, before a download's are written; -1:
//            for ever, like a device call that never returns
// The phone is "3:7" with the storage 65537, whose root holds the folder
// "DCIM" with the file "a.jpg". Standard error receives "holding" each time a
// transfer enters the device.
// Beside the connector's methods, "test.wait" {"ms": N} answers once the
// service is stopped, or after N milliseconds, without touching anything (a
// request that stays in flight but keeps no stop waiting).
// When the conversation is over, standard output receives the names of the
// phone's objects as one JSON array.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/jsonio.h"
#include "base/os.h"
#include "connector.h"
#include "fake_phone.h"
#include "wire.h"

namespace {

using Json = nlohmann::json;

// Raised once when the wire loop stops the service.
class Stopped {
  public:
    void raise() {
        {
            std::lock_guard guard(lock_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    // Waits until raised or `limit` has passed.
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [this] { return raised_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

class TestService final : public wire::Service {
  public:
    TestService(std::shared_ptr<connector::Connector> connector, std::shared_ptr<Stopped> stopped)
        : connector_(std::move(connector)), stopped_(std::move(stopped)) {}

    model::Result<Json> call(const std::string& method, const Json& params) override {
        if (method != "test.wait") return connector_->call(method, params);
        int ms = params.value("ms", 0);
        stopped_->wait(std::chrono::milliseconds(ms));
        return Json{{"waited", ms}};
    }
    void stop() override {
        stopped_->raise();
        connector_->stop();
    }
    bool working() const override { return connector_->working(); }

  private:
    std::shared_ptr<connector::Connector> connector_;
    std::shared_ptr<Stopped> stopped_;
};

}  // namespace

int main(int argc, char** argv) {
    os::ignore_sigpipe();
    if (argc != 3) {
        std::fputs("usage: fake-phone-plugin STORE HOLD_MS\n", stderr);
        return 2;
    }
    auto phone = std::make_shared<fake_phone::Phone>();
    phone->store = argv[1];
    const int hold = std::atoi(argv[2]);
    phone->add_file(phone->add(model::kRootFolder, "DCIM", true), "a.jpg", "photo bytes");
    auto stopped = std::make_shared<Stopped>();
    auto inside = [hold, stopped](std::uint32_t) {
        std::fputs("holding\n", stderr);
        std::fflush(stderr);
        if (hold < 0)
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        stopped->wait(std::chrono::minutes(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    };
    phone->on_download = inside;
    phone->on_upload = inside;

    // Kept until the process ends, as the real program keeps its connector.
    std::shared_ptr<wire::Service> alive =
        std::make_shared<TestService>(std::make_shared<connector::Connector>(
                                          std::make_shared<hdc::Manager>(), fake_phone::bus(phone)),
                                      stopped);
    auto outcome = wire::run(alive);
    Json names = Json::array();
    {
        std::lock_guard guard(phone->lock);
        for (const auto& [id, entry] : phone->objects) names.push_back(entry.name);
    }
    std::string line = jsonio::dump(names) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (!outcome) {
        auto report = outcome.error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
    std::fflush(stderr);
    std::_Exit(outcome ? 0 : 1);
}
