// Linux stand-in for the phone's `uitest` daemon starter:
//
//   uitest start-daemon singleness --extension-name NAME [WORD...]
//
// detaches from the caller (new session, standard input from /dev/null), loads
// NAME from the phone's /data/local/tmp (the folder $TAMSEL_FAKE_PHONE/fs) and
// calls its UiTestExtension_OnInit on the main thread with the daemon's whole
// argument vector, then UiTestExtension_OnRun. The argument vector is left as it
// is, so the process's command line reads as the command that started it.
//
// The starting process waits only until the library is loaded and both entry
// points are found: it exits 0 then, or 1 with a message on standard error when
// the library cannot be used. It prints nothing on success, so the daemon's
// output is the extension's own. What UiTestExtension_OnInit returned is
// appended to $TAMSEL_FAKE_PHONE/uitest-daemon.txt when it returns
// ("UiTestExtension_OnInit returned N").
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extension.h"

namespace {

constexpr const char* kUsage =
    "usage: uitest start-daemon singleness --extension-name NAME [WORD...]\n";

bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Child side: loads the extension, reports the outcome through `report`
// ("" for success), and runs it.
[[noreturn]] void run_daemon(const std::string& path, int report, int argc, char** argv) {
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        write_all(report, std::string("cannot load extension: ") + ::dlerror() + "\n");
        ::_exit(1);
    }
    auto on_init = reinterpret_cast<UiTestExtensionOnInit>(::dlsym(library, "UiTestExtension_OnInit"));
    auto on_run = reinterpret_cast<UiTestExtensionOnRun>(::dlsym(library, "UiTestExtension_OnRun"));
    if (on_init == nullptr || on_run == nullptr) {
        write_all(report, "extension " + path + " lacks UiTestExtension_OnInit or UiTestExtension_OnRun\n");
        ::_exit(1);
    }
    write_all(report, "ok\n");
    ::close(report);
    const int32_t init_result = on_init(nullptr, argc, argv);
    const std::string note = "UiTestExtension_OnInit returned " + std::to_string(init_result) + "\n";
    const std::string notes = std::string(std::getenv("TAMSEL_FAKE_PHONE")) + "/uitest-daemon.txt";
    int notes_fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (notes_fd >= 0) {
        write_all(notes_fd, note);
        ::close(notes_fd);
    }
    on_run();
    std::fflush(nullptr);
    // The extension's threads may still run; leave without running its destructors under them.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[1], "start-daemon") != 0 ||
        std::strcmp(argv[2], "singleness") != 0 || std::strcmp(argv[3], "--extension-name") != 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string name = argv[4];
    if (!plain_file_name(name)) {
        std::fprintf(stderr, "uitest: invalid extension name: %s\n", name.c_str());
        return 2;
    }
    const char* phone = std::getenv("TAMSEL_FAKE_PHONE");
    if (phone == nullptr || *phone == '\0') {
        std::fputs("uitest: TAMSEL_FAKE_PHONE is not set\n", stderr);
        return 2;
    }
    const std::string path = std::string(phone) + "/fs/data/local/tmp/" + name;

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("uitest: pipe");
        return 1;
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("uitest: fork");
        return 1;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_daemon(path, pipe_fds[1], argc, argv);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            report.append(buffer, static_cast<std::size_t>(n));
            if (report.back() == '\n') break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(pipe_fds[0]);
    if (report == "ok\n") return 0;
    if (report.empty()) report = "extension daemon ended before loading " + path + "\n";
    std::fputs(("uitest: " + report).c_str(), stderr);
    return 1;
}
