// What the device tool prints, through its parsers: the first byte chooses the
// reader, the rest is the output, decoded as the tool runner decodes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/jsonio.h"
#include "base/text.h"
#include "hdc/command.h"
#include "hdc/data.h"

// Feeds one fuzz input to one parser and aborts when a parsed result breaks a rule that the
// parsers must agree on, which the fuzzer reports as a crash. Rejected text is a normal outcome
// and returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no selector, and size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::string text =
        text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    // A byte of 7 gives 7 % 5 = 2, the app reader; remainder 4 falls to default.
    switch (data[0] % 5) {
        case 0:
            if (auto devices = hdc_data::devices(text))
                for (const auto& device : *devices) {
                    // Every id that devices() returns must also pass target_id().
                    if (!hdc_data::target_id(device.id)) std::abort();
                    (void)jsonio::dump(device.to_json());
                }
            break;
        case 1:
            if (auto apps = hdc_data::apps(text))
                for (const auto& name : *apps)
                    if (!hdc_data::identifier(name)) std::abort();
            break;
        case 2:
            if (auto app = hdc_data::app(text, "com.example.demo")) {
                for (const auto& ability : app->abilities)
                    if (!hdc_data::identifier(ability.module) || !hdc_data::identifier(ability.name))
                        std::abort();
                (void)jsonio::dump(app->to_json());
            }
            break;
        case 3:
            (void)command::check_remote_errors(text);
            break;
        // Raw text may rightly be refused here, so neither result is checked.
        default:
            (void)hdc_data::target_id(text);
            (void)hdc_data::identifier(text);
            break;
    }
    return 0;
}
