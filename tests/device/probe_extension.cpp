// An extension for the `uitest` stand-in that writes down how it was called
// into $TAMSEL_FAKE_PHONE/probe.txt, then waits for the file "release" there
// before OnInit returns, so a test sees the daemon still running.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::filesystem::path phone() { return std::getenv("TAMSEL_FAKE_PHONE"); }

void note(const std::string& line) {
    std::ofstream(phone() / "probe.txt", std::ios::app) << line << '\n';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnInit(const void*, int32_t argc,
                                                                               char** argv) {
    std::string words;
    for (int i = 0; i < argc; ++i) words += (i ? "|" : "") + std::string(argv[i]);
    note("argv=" + words);
    note("main_thread=" + std::to_string(::syscall(SYS_gettid) == ::getpid()));
    note("session_leader=" + std::to_string(::getsid(0) == ::getpid()));
    std::string cmdline;
    std::ifstream("/proc/self/cmdline") >> std::noskipws >> cmdline;
    for (char& c : cmdline) if (c == '\0') c = '|';
    note("cmdline=" + cmdline);
    for (int i = 0; i < 1000 && !std::filesystem::exists(phone() / "release"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    note("init_returns");
    return 7;
}

extern "C" __attribute__((visibility("default"))) int32_t UiTestExtension_OnRun() {
    note("run");
    return 0;
}
