// The plug-in's own service, addressed by the host as "@self": owns the busy
// flag that lets one device operation at a time own the device, and hands every
// "hdc."-prefixed method to the device-tool manager.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "hdc.h"
#include "model.h"
#include "wire.h"

namespace connector {

using BusyFlag = std::atomic<bool>;

// Holding the busy flag: taken by one compare-and-swap, cleared when the guard
// ends. A guard may be moved to another thread, which then clears the flag.
class BusyGuard {
  public:
    static std::optional<BusyGuard> take(std::shared_ptr<BusyFlag> flag);
    BusyGuard(BusyGuard&& other) noexcept = default;
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    ~BusyGuard();

  private:
    explicit BusyGuard(std::shared_ptr<BusyFlag> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<BusyFlag> flag_;
};

class Connector final : public wire::Service {
  public:
    explicit Connector(std::shared_ptr<hdc::Manager> manager);

    model::Result<nlohmann::json> call(const std::string& method,
                                       const nlohmann::json& params) override;
    void stop() override;
    bool busy() const override { return busy_->load(); }

  private:
    model::Result<nlohmann::json> call_exclusive(const std::string& method,
                                                 const nlohmann::json& params);

    std::shared_ptr<hdc::Manager> manager_;
    std::shared_ptr<BusyFlag> busy_ = std::make_shared<BusyFlag>(false);
    std::atomic<bool> stopping_{false};  // set once by stop, never cleared
};

}  // namespace connector
