// An assertion on a step's result that names the fault when the step failed:
//   EXPECT_TRUE(succeeded(resources.close()));
#pragma once

#include <expected>

#include <gtest/gtest.h>

#include "base/model.h"

namespace test_support {

template <typename T>
::testing::AssertionResult succeeded(const std::expected<T, model::Fault>& result) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with " << result.error().text();
}

}  // namespace test_support
