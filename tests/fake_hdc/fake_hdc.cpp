// A stand-in for the device tool `hdc` and the phone behind it, for tests.
//
// The phone lives in the folder named by TAMSEL_FAKE_PHONE:
//   phone.json         {"devices": [{"id", "transport", "state"}, ...],
//                       "apps": {bundle: details document, ...},
//                       "faults": {key: fault, ...},
//                       "screen": Mac path of the image "uitest screenCap" writes,
//                       "log_hex": the bytes "hilog -x" prints, in hexadecimal,
//                       "report": the text "bugreport" writes,
//                       "install_fail": the text an install prints instead of installing,
//                       "install_version": the version code an install leaves instead,
//                       "uninstall_keep": true when an uninstall leaves the app,
//                       "extra_files": empty files "file recv -b" adds in "base/many",
//                       "agent": the simulated UI-test agent's switches (fake_agent.cpp),
//                       "never_listen": version texts of video builds whose daemon
//                                       starts but never opens its socket,
//                       "unkillable": true when "kill -9" reports success but kills nothing,
//                       "ends_before_kill": true when a daemon ends by itself just before
//                                           "kill -9" reaches it (which then finds no process),
//                       "forwards_stick": true when "fport rm" reports success but keeps
//                                         the forward,
//                       "dead_forwards": how many of the first forwards lead nowhere}
//                                                             (every member optional)
//   invocations.jsonl  appended: the arguments of each invocation, one JSON array a line
//   processes          appended: the process id of each invocation, one a line
//   grandchild.pid     written by the "grandchild" fault
//   forwards/          one file per forward, named by its local end: remote and forwarder pid
//   fs/                the phone's files: "/data/local/tmp/x" is "fs/data/local/tmp/x"
//   sandbox/BUNDLE/    the app's folder "data/storage/el2/base", as "file recv -b" copies
//                      it: links and FIFOs stay links and FIFOs
//
// "fport" forwards a real local port to a Linux abstract socket; "uitest
// start-daemon" starts the `uitest` stand-in on a pushed library, and "pidof",
// "cat", "kill -9", "ls" and "rm -f" act on real processes and files (phone_daemons.h).
//
// "shell -b BUNDLE LINE" runs as the app and lists its folder; an app that is
// not installed or not debug-signed is refused with a failure line. Installs
// and uninstalls change "apps" in phone.json. An install reads the
// package's "module.json" with unzip.
//
// A fault's key is the device command line of a shell invocation, otherwise the
// arguments joined by blanks, or else the first two words of the command after
// "-t ID" ("file recv", "uitest screenCap"), or else the first word of a command
// other than "shell" after "-t ID" ("fport"); "*" stands for every invocation without a key of
// its own. A fault's members, all optional:
//   "answer"        standard output is this text instead of the answer
//   "delay_ms"      sleep this long before answering
//   "hold_until"    a path: answer once that file exists (a test's gate; at most 60 s)
//   "output_bytes"  standard output is this many bytes "x" instead of the answer
//   "stdout_hex"    standard output is these bytes instead of the answer
//   "stdout"        text written after the answer (a failure line, say)
//   "stderr"        text written on standard error
//   "endless"       the answer is written again and again until the end of the reader
//   "grandchild"    a background process keeps both output streams open for 60 s
//   "exit"          the exit code
// Like the real tool, it exits with 0 when a device command fails, and the
// device's error text comes on standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonio.h"
#include "base/os.h"
#include "phone_daemons.h"

namespace {

using Json = jsonio::Json;

struct Answer {
    std::string out;
    int exit = 0;
};

// Replaces the file in one step, so that a concurrent reader sees the old
// content or the new one, never a part.
void replace_file(const std::string& path, const std::string& bytes) {
    const std::string scratch = path + "." + std::to_string(::getpid());
    std::ofstream(scratch, std::ios::binary) << bytes;
    std::filesystem::rename(scratch, path);
}

void append_line(const std::string& path, const std::string& line) {
    os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // One write a line, so that parallel invocations never interleave.
    if (fd) (void)os::write_all(fd.get(), line + "\n");
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), {}};
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : " ") + part;
    return joined;
}

const Json* find_device(const Json& phone, const std::string& id) {
    auto devices = phone.find("devices");
    if (devices == phone.end()) return nullptr;
    for (const auto& device : *devices)
        if (device.value("id", "") == id) return &device;
    return nullptr;
}

std::string listing(const Json& phone) {
    std::string out;
    for (const auto& device : phone.value("devices", Json::array()))
        out += device.value("id", "") + "\t" + device.value("transport", "USB") + "\t" +
               device.value("state", "Connected") + "\tlocalhost\thdc\n";
    return out.empty() ? "[Empty]\n" : out;
}

const char* const kHelp[][2] = {
    {"bm help",
     "usage: bm <command> <options>\nThese are common bm commands list:\n"
     "  help         list available commands\n  install      install a bundle\n"
     "  uninstall    uninstall a bundle\n  dump         dump the bundle info\n"},
    {"aa help",
     "usage: aa <command> <options>\nThese are common aa commands list:\n"
     "  help         list available commands\n  start        start ability\n"
     "  force-stop   force stop the process with bundle name\n"},
    {"uitest help",
     "usage: uitest <command> [options]\n  help          print this help\n"
     "  screenCap     capture the screen\n  uiInput       inject an input\n"
     "  start-daemon  start the test daemon\n"},
    {"hilog -h",
     "Usage:\n-h --help\n  Show all help information.\n-x --exit\n"
     "  Non-block read the log and exit.\n"},
    {"hidumper -c base",
     "-------------------------------[base]-------------------------------\n"
     "BuildId: 5.0.0.1\nReleaseType: Release\nOsVersion: 5.0.0.1\n"
     "DeviceType: phone\nManufacture: Example\nBrand: Example\n"},
};

namespace fs = std::filesystem;

// The phone's file at an absolute phone path.
fs::path phone_file(const std::string& root, const std::string& path) {
    return fs::path(root) / "fs" / fs::path(path).relative_path();
}

// Copies a tree as it is: links stay links, FIFOs stay FIFOs.
void copy_tree(const fs::path& from, const fs::path& to) {
    auto status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        fs::create_symlink(fs::read_symlink(from), to);
    } else if (fs::is_fifo(status)) {
        ::mkfifo(to.c_str(), 0600);
    } else if (fs::is_directory(status)) {
        fs::create_directory(to);
        for (const auto& entry : fs::directory_iterator(from))
            copy_tree(entry.path(), to / entry.path().filename());
    } else {
        fs::copy_file(from, to);
    }
}

// Writes `bytes` over the Mac file at `path`, as the tool does.
void write_over(const std::string& path, const std::string& bytes) {
    os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd) (void)os::write_all(fd.get(), bytes);
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The package's "module.json", read by unzip.
Json manifest(const std::string& package) {
    std::string command = "unzip -p '" + package + "' module.json";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    char chunk[4096];
    for (std::size_t n; pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;)
        text.append(chunk, n);
    auto parsed = jsonio::parse(text);
    return parsed ? *parsed : Json();
}

Answer install(Json& phone, const std::string& package) {
    if (phone.contains("install_fail")) return {phone["install_fail"].get<std::string>()};
    Json app = manifest(package).value("app", Json::object());
    if (!app.contains("bundleName")) return {"[Fail]failed to install bundle. code:9568262\n"};
    std::string bundle = app["bundleName"];
    Json& details = phone["apps"][bundle];
    if (!details.is_object())
        details = {{"name", bundle}, {"applicationInfo", {{"appProvisionType", "release"}}}};
    details["versionCode"] = phone.value("install_version", app.value("versionCode", Json()));
    details["versionName"] = app.value("versionName", Json());
    return {"[Info]App install path:" + package + " msg:install bundle successfully.\n" +
            "AppMod finish\n"};
}

Answer uninstall(Json& phone, const std::string& bundle) {
    if (!phone["apps"].contains(bundle)) return {"[Fail]failed to uninstall bundle.\n"};
    if (!phone.value("uninstall_keep", false)) phone["apps"].erase(bundle);
    return {"[Info]App uninstall path: msg:uninstall bundle successfully.\nAppMod finish\n"};
}

// "file recv" of a phone file, or with "-b" of an app's folder.
Answer receive(const Json& phone, const std::string& root, const std::vector<std::string>& args) {
    if (args.size() == 8 && args[4] == "-b") {
        const fs::path source = fs::path(root) / "sandbox" / args[5];
        if (args[6] != "data/storage/el2/base" || !fs::is_directory(source))
            return {"[Fail]Error opening file: no such file or directory, path:" + args[6] + "\n"};
        const fs::path base = fs::path(args[7]) / "base";
        copy_tree(source, base);
        if (auto extra = phone.value("extra_files", 0); extra > 0) {
            fs::create_directories(base / "many");
            for (int i = 0; i < extra; ++i)
                os::Fd(::open((base / "many" / std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        return {"FileTransfer finish, Size:0, File count = 1, time:1ms rate:0kB/s\n"};
    }
    if (args.size() != 6) return {"[Fail]Unknown command: file recv\n"};
    auto read = os::read_file(phone_file(root, args[4]).string());
    if (!read) return {"[Fail]Error opening file: no such file or directory, path:" + args[4] + "\n"};
    const std::string bytes = std::move(*read);
    write_over(args[5], bytes);
    return {"FileTransfer finish, Size:" + std::to_string(bytes.size()) +
            ", File count = 1, time:1ms rate:1kB/s\n"};
}

Answer device_shell(const Json& phone, const std::string& root, const std::string& line) {
    if (std::string out; fake_hdc::daemon_command(phone, root, line, out)) return {out};
    auto command = words(line);
    const Json apps = phone.value("apps", Json::object());
    if (command.size() == 4 && command[0] == "uitest" && command[1] == "screenCap") {
        if (!phone.contains("screen")) return {"error: screen capture failed\n"};
        fs::create_directories(phone_file(root, command[3]).parent_path());
        fs::copy_file(phone["screen"].get<std::string>(), phone_file(root, command[3]),
                      fs::copy_options::overwrite_existing);
        return {"ScreenCap saved to " + command[3] + "\n"};
    }
    if (line == "hilog -x") return {from_hex(phone.value("log_hex", ""))};
    // Input actions leave no output; what was asked for stands in the invocation log.
    if (command.size() >= 3 && command[0] == "uitest" && command[1] == "uiInput")
        return {command[2] == "help" ? "usage: uitest uiInput <command> [arguments]\n"
                                       "  click x y\n  doubleClick x y\n  longClick x y\n"
                                       "  swipe x1 y1 x2 y2 speed\n  drag x1 y1 x2 y2 speed\n"
                                       "  text 'content'\n  keyEvent key\n"
                                     : ""};
    if (command.size() == 8 && command[0] == "aa" && command[1] == "start")
        return {apps.contains(command[3]) ? "start ability successfully.\n"
                                          : "error: failed to start ability.\n"};
    if (command.size() == 3 && command[0] == "aa" && command[1] == "force-stop")
        return {"force stop process successfully.\n"};
    if (command.size() == 3 && line == "bm dump -a") {
        std::string out = "ID: 100:\n";
        for (const auto& [bundle, details] : apps.items()) out += "\t" + bundle + "\n";
        return {out};
    }
    if (command.size() == 4 && command[0] == "bm" && command[1] == "dump" && command[2] == "-n") {
        auto it = apps.find(command[3]);
        if (it == apps.end())
            return {"error: failed to get information of bundle " + command[3] + ".\n"};
        return {command[3] + ":\n" + it->dump(2) + "\n"};
    }
    for (const auto& [known, help] : kHelp)
        if (join(command) == known) return {help};
    if (command.empty()) return {};
    return {"sh: " + command[0] + ": not found\n"};
}

Answer answer(Json& phone, const std::string& root, const std::vector<std::string>& args) {
    if (args == std::vector<std::string>{"-v"}) return {"Ver: 3.1.0a\n"};
    if (args == std::vector<std::string>{"-h"})
        return {
            "usage: hdc [-t ID] COMMAND...\n"
            "  -h [verbose]        print this help\n"
            "  -v                  print the version\n"
            "  -t ID               the device to work with\n"
            "  list targets [-v]   list the devices and their states\n"
            "  shell COMMAND       run a command line in the device's shell\n"};
    if (args == std::vector<std::string>{"-h", "verbose"})
        return {answer(phone, root, {"-h"}).out +
                "  bugreport [FILE]    collect the device's debugging data into FILE\n"
                "  fport LOCAL REMOTE  forward a local port to the device\n"};
    if (args.size() >= 2 && args[0] == "list" && args[1] == "targets") return {listing(phone)};
    if (args.size() < 3 || args[0] != "-t") return {"[Fail]Unknown command: " + join(args) + "\n"};
    const Json* device = find_device(phone, args[1]);
    if (!device || device->value("state", "Connected") != "Connected")
        return {"[Fail]No connected device " + args[1] + "\n"};
    if (args.size() == 4 && args[2] == "shell") return device_shell(phone, root, args[3]);
    // A device command run as the app, which only a debuggable app allows.
    if (args.size() == 6 && args[2] == "shell" && args[3] == "-b") {
        auto app = phone.value("apps", Json::object()).value(args[4], Json());
        if (!app.is_object() ||
            app.value("applicationInfo", Json::object()).value("appProvisionType", "") != "debug")
            return {"[Fail]the bundle is not debuggable\n"};
        std::string out;
        for (const auto& entry : fs::directory_iterator(fs::path(root) / "sandbox" / args[4]))
            out += entry.path().filename().string() + "\n";
        return {out};
    }
    if (args.size() == 4 && args[2] == "install") return install(phone, args[3]);
    if (args.size() == 4 && args[2] == "uninstall") return uninstall(phone, args[3]);
    if (args.size() == 6 && args[2] == "file" && args[3] == "send") {
        std::error_code error;
        fs::create_directories(phone_file(root, args[5]).parent_path(), error);
        fs::copy_file(args[4], phone_file(root, args[5]), fs::copy_options::overwrite_existing, error);
        if (error) return {"[Fail]Error opening file: no such file or directory, path:" + args[4] + "\n"};
        return {"FileTransfer finish, Size:" + std::to_string(fs::file_size(args[4], error)) +
                ", File count = 1, time:1ms rate:1kB/s\n"};
    }
    if (args.size() == 4 && args[2] == "fport" && args[3] == "ls")
        return {fake_hdc::list_forwards(root, args[1])};
    if (args.size() == 6 && args[2] == "fport" && args[3] == "rm")
        return {fake_hdc::remove_forward(root, args[4], args[5], phone.value("forwards_stick", false))};
    if (args.size() == 5 && args[2] == "fport") return {fake_hdc::forward(phone, root, args[3], args[4])};
    if (args.size() >= 4 && args[2] == "file" && args[3] == "recv")
        return receive(phone, root, args);
    if (args.size() == 4 && args[2] == "bugreport") {
        write_over(args[3], phone.value("report", ""));
        return {"BugReport finish\n"};
    }
    return {"[Fail]Unknown command: " + join(args) + "\n"};
}

const Json& fault_for(const Json& phone, const std::vector<std::string>& args) {
    static const Json none = Json::object();
    const Json& faults = phone.contains("faults") ? phone["faults"] : none;
    std::string key =
        args.size() == 4 && args[0] == "-t" && args[2] == "shell" ? args[3] : join(args);
    if (auto it = faults.find(key); it != faults.end()) return *it;
    // The first two words of the command after the target.
    auto two = args.size() == 4 && args[0] == "-t" && args[2] == "shell" ? words(key)
               : args.size() > 2 && args[0] == "-t"
                   ? std::vector<std::string>(args.begin() + 2, args.end())
                   : args;
    if (two.size() >= 2)
        if (auto it = faults.find(two[0] + " " + two[1]); it != faults.end()) return *it;
    if (two.size() >= 2 && args.size() > 2 && args[0] == "-t" && args[2] != "shell")
        if (auto it = faults.find(two[0]); it != faults.end()) return *it;
    if (auto it = faults.find("*"); it != faults.end()) return *it;
    return none;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("TAMSEL_FAKE_SILENT_DAEMON")) return fake_hdc::silent_daemon(argc, argv);
    const char* folder = std::getenv("TAMSEL_FAKE_PHONE");
    if (!folder) {
        std::fputs("fake hdc: TAMSEL_FAKE_PHONE is not set\n", stderr);
        return 2;
    }
    const std::string root = folder;
    std::vector<std::string> args(argv + 1, argv + argc);
    append_line(root + "/invocations.jsonl", jsonio::dump(Json(args)));
    append_line(root + "/processes", std::to_string(::getpid()));

    std::string text = os::read_file(root + "/phone.json").value_or(std::string());
    auto phone = jsonio::parse(text.empty() ? "{}" : text);
    if (!phone) {
        std::fprintf(stderr, "fake hdc: phone.json: %s\n", phone.error().c_str());
        return 2;
    }
    const Json fault = fault_for(*phone, args);
    if (auto delay = fault.value("delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto gate = fault.value("hold_until", ""); !gate.empty())
        for (int waited = 0; waited < 6000 && ::access(gate.c_str(), F_OK) != 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Json before = *phone;
    Answer reply = answer(*phone, root, args);
    if (*phone != before) replace_file(root + "/phone.json", phone->dump());
    if (fault.contains("answer")) reply.out = fault["answer"].get<std::string>();
    if (fault.contains("output_bytes"))
        reply.out.assign(fault["output_bytes"].get<std::size_t>(), 'x');
    if (fault.contains("stdout_hex")) reply.out = from_hex(fault["stdout_hex"].get<std::string>());
    reply.out += fault.value("stdout", "");
    reply.exit = fault.value("exit", reply.exit);
    if (fault.value("grandchild", false)) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::sleep(60);
            ::_exit(0);
        }
        append_line(root + "/grandchild.pid", std::to_string(pid));
    }

    bool written = os::write_all(STDOUT_FILENO, reply.out).has_value();
    (void)os::write_all(STDERR_FILENO, fault.value("stderr", ""));
    while (written && fault.value("endless", false) && !reply.out.empty())
        written = os::write_all(STDOUT_FILENO, reply.out).has_value();
    return reply.exit;
}
