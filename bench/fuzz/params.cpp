// A request's params as JSON text, read as a host frame's body is (nesting
// bounded, repeated members marked), through every strict record reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "strict_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto params = jsonio::parse(text, 512, jsonio::Repeats::mark);
    if (params) fuzz::read_params(*params);
    return 0;
}
