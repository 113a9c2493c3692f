// The library's two exported entry points, called by the phone's `uitest`
// daemon on its main thread.
#include <sys/prctl.h>

#include <cstdint>

#include "glimmet_log.h"
#include "rpc_server.h"
#include "singleton.h"

namespace {
constexpr const char* kUnit = "glimmet_server_so";
// Builds of the library differ in this text only; the default is this build's own.
#ifndef GLIMMET_VERSION
#define GLIMMET_VERSION "6.3.1-20260113"
#endif
constexpr const char* kVersion = GLIMMET_VERSION;
constexpr const char* kProcessName = "ondrel_glimmet";
constexpr int32_t kServerFailed = 2;
}  // namespace
#define ENTRY_LOG(level, fmt, ...) GLIMMET_LOG(level, kUnit, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnInit(const void* /*first*/,
                                                                               int32_t argc, char** argv) {
    ENTRY_LOG(LOG_INFO, "%{public}s", "Welcome to ondrel glimmet so!");
    ENTRY_LOG(LOG_INFO, "verison: %{public}s", kVersion);
    if (::prctl(PR_SET_NAME, kProcessName) != 0) {
        ENTRY_LOG(LOG_ERROR, "Failed to set process name");
        return 1;
    }
    ENTRY_LOG(LOG_INFO, "Process name set to: %{public}s", kProcessName);
    ENTRY_LOG(LOG_INFO, "RpcServer::GetInstance()->InitServer(), argc: %{public}d", static_cast<int>(argc));
    if (argc < 2) {
        ENTRY_LOG(LOG_ERROR, "Start error, invalid parma.");
        return -1;
    }
    glimmet::options::Pairs pairs;
    for (int32_t i = 0; i + 1 < argc; ++i) {
        ENTRY_LOG(LOG_INFO, "argv: %{public}s", argv[i]);
        pairs.emplace_back(argv[i], argv[i + 1]);
    }
    auto server = OHOS::DelayedSingleton<glimmet::rpc_server::RpcServer>::GetInstance();
    return server->InitServer(pairs) ? 0 : kServerFailed;
}

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnRun() { return 0; }
