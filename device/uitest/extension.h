// Entry points that an extension library of the phone's `uitest` daemon exports
// with plain C names. The daemon calls OnInit on its main thread with its own
// whole argument vector, then OnRun.
#pragma once

#include <cstdint>

extern "C" {
using UiTestExtensionOnInit = int32_t (*)(const void* first, int32_t argc, char** argv);
using UiTestExtensionOnRun = int32_t (*)();
}
