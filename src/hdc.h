// The device-tool manager: serves the host's "hdc."-prefixed methods.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "model.h"

namespace hdc {

class Manager {
  public:
    Manager() = default;

    // `method` is the host's method name without its "hdc." prefix.
    model::Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params);
    // Marks the manager as stopping for good; returns at once.
    void stop();

  private:
    std::atomic<bool> stopping_{false};
};

}  // namespace hdc
