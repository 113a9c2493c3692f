// The device-tool manager: serves the host's "hdc."-prefixed methods.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "model.h"

namespace hdc {

class Manager {
  public:
    Manager() = default;

    // `method` is the host's method name without its "hdc." prefix.
    model::Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params);
    // The end of the conversation; returns at once.
    void stop();
};

}  // namespace hdc
