#include "hdc.h"

namespace hdc {

model::Result<nlohmann::json> Manager::call(const std::string&, const nlohmann::json&) {
    // No administration method is served by this build.
    return std::unexpected(
        model::Fault::make("service.method_not_found", "未知的 Tamsel Connector 操作。"));
}

void Manager::stop() {
    // Nothing runs yet that a stop would have to end.
}

}  // namespace hdc
