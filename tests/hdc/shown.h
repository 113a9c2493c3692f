// The outcome of a device-tool operation or parse as one comparable text: the
// output, the JSON of the records, "ok" for success without a value, or
// "fault code: message".
#pragma once

#include <string>
#include <type_traits>

#include "base/jsonio.h"
#include "hdc/data.h"

template <typename T>
std::string shown(const model::Result<T>& result) {
    if (!result) return "fault " + result.error().text();
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *result;
    } else if constexpr (std::is_same_v<T, hdc_data::App>) {
        return jsonio::dump(result->to_json());
    } else {
        jsonio::Json list = jsonio::Json::array();
        for (const auto& item : *result) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>)
                list.push_back(item);
            else
                list.push_back(item.to_json());
        }
        return jsonio::dump(list);
    }
}
