#include "connector.h"

namespace connector {

namespace {

model::Fault stopping_fault() {
    return model::Fault::make("device.stopping", "连接正在关闭。");
}

}  // namespace

std::optional<BusyGuard> BusyGuard::take(std::shared_ptr<BusyFlag> flag) {
    bool clear = false;
    if (!flag->compare_exchange_strong(clear, true, std::memory_order_acquire)) return std::nullopt;
    return BusyGuard(std::move(flag));
}

BusyGuard::~BusyGuard() {
    // Publishes everything the holder did to the next one who takes the flag.
    if (flag_) flag_->store(false, std::memory_order_release);
}

Connector::Connector(std::shared_ptr<hdc::Manager> manager) : manager_(std::move(manager)) {}

model::Result<nlohmann::json> Connector::call(const std::string& method,
                                              const nlohmann::json& params) {
    constexpr std::string_view kManagerPrefix = "hdc.";
    if (method.starts_with(kManagerPrefix)) {
        if (stopping_.load()) return std::unexpected(stopping_fault());
        return manager_->call(method.substr(kManagerPrefix.size()), params);
    }
    return call_exclusive(method, params);
}

model::Result<nlohmann::json> Connector::call_exclusive(const std::string&, const nlohmann::json&) {
    if (stopping_.load()) return std::unexpected(stopping_fault());
    auto guard = BusyGuard::take(busy_);
    if (!guard)
        return std::unexpected(
            model::Fault::make("device.busy", "设备正在处理上一项操作，请稍候。"));
    // No device method is served by this build yet.
    return std::unexpected(
        model::Fault::make("service.method_not_found", "未知的 Tamsel Connector 操作。"));
}

void Connector::stop() {
    manager_->stop();
    stopping_.store(true);
}

}  // namespace connector
