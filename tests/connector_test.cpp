#include <gtest/gtest.h>

#include "connector.h"

namespace {

TEST(BusyGuard, OneHolderAtATimeAndReleasedOnceByWhoeverEndsIt) {
    auto flag = std::make_shared<connector::BusyFlag>(false);
    auto first = connector::BusyGuard::take(flag);
    ASSERT_TRUE(first);
    EXPECT_FALSE(connector::BusyGuard::take(flag));
    {
        auto handed_over = std::move(*first);
        first.reset();  // the moved-from guard must not clear the flag
        EXPECT_TRUE(flag->load());
    }
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(connector::BusyGuard::take(flag));
}

std::string code_of(const model::Result<nlohmann::json>& result) {
    return result ? "" : result.error().code;
}

TEST(Connector, DispatchBeforeAndAfterStop) {
    connector::Connector connector(std::make_shared<hdc::Manager>());
    EXPECT_EQ(code_of(connector.call("hdc.status", nlohmann::json::object())),
              "service.method_not_found");
    auto unknown = connector.call("", nlohmann::json::object());
    EXPECT_EQ(code_of(unknown), "service.method_not_found");
    EXPECT_EQ(unknown.error().message, "未知的 Tamsel Connector 操作。");
    EXPECT_FALSE(connector.busy());

    connector.stop();
    for (const char* method : {"hdc.status", "hdc.", "list", "anything"}) {
        auto result = connector.call(method, nullptr);
        EXPECT_EQ(code_of(result), "device.stopping") << method;
        EXPECT_EQ(result.error().message, "连接正在关闭。");
    }
    EXPECT_FALSE(connector.busy());
}

}  // namespace
