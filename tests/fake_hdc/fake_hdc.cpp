// A stand-in for the device tool `hdc` and the phone behind it, for tests.
//
// The phone lives in the folder named by TAMSEL_FAKE_PHONE:
//   phone.json         {"devices": [{"id", "transport", "state"}, ...],
//                       "apps": {bundle: details document, ...},
//                       "faults": {key: fault, ...}}           (every member optional)
//   invocations.jsonl  appended: the arguments of each invocation, one JSON array a line
//   processes          appended: the process id of each invocation, one a line
//   grandchild.pid     written by the "grandchild" fault
//
// A fault's key is the device command line of a shell invocation, otherwise the
// arguments joined by blanks; "*" stands for every invocation without a key of
// its own. A fault's members, all optional:
//   "answer"        standard output is this text instead of the answer
//   "delay_ms"      sleep this long before answering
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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jsonio.h"
#include "os.h"

namespace {

using Json = jsonio::Json;

struct Answer {
    std::string out;
    int exit = 0;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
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

Answer device_shell(const Json& phone, const std::string& line) {
    auto command = words(line);
    const Json apps = phone.value("apps", Json::object());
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

Answer answer(const Json& phone, const std::vector<std::string>& args) {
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
        return {answer(phone, {"-h"}).out +
                "  bugreport [FILE]    collect the device's debugging data into FILE\n"
                "  fport LOCAL REMOTE  forward a local port to the device\n"};
    if (args.size() >= 2 && args[0] == "list" && args[1] == "targets") return {listing(phone)};
    if (args.size() == 4 && args[0] == "-t" && args[2] == "shell") {
        const Json* device = find_device(phone, args[1]);
        if (!device || device->value("state", "Connected") != "Connected")
            return {"[Fail]No connected device " + args[1] + "\n"};
        return device_shell(phone, args[3]);
    }
    return {"[Fail]Unknown command: " + join(args) + "\n"};
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

const Json& fault_for(const Json& phone, const std::vector<std::string>& args) {
    static const Json none = Json::object();
    const Json& faults = phone.contains("faults") ? phone["faults"] : none;
    std::string key =
        args.size() == 4 && args[0] == "-t" && args[2] == "shell" ? args[3] : join(args);
    if (auto it = faults.find(key); it != faults.end()) return *it;
    if (auto it = faults.find("*"); it != faults.end()) return *it;
    return none;
}

}  // namespace

int main(int argc, char** argv) {
    const char* folder = std::getenv("TAMSEL_FAKE_PHONE");
    if (!folder) {
        std::fputs("fake hdc: TAMSEL_FAKE_PHONE is not set\n", stderr);
        return 2;
    }
    const std::string root = folder;
    std::vector<std::string> args(argv + 1, argv + argc);
    append_line(root + "/invocations.jsonl", jsonio::dump(Json(args)));
    append_line(root + "/processes", std::to_string(::getpid()));

    std::string text = read_file(root + "/phone.json");
    auto phone = jsonio::parse(text.empty() ? "{}" : text);
    if (!phone) {
        std::fprintf(stderr, "fake hdc: phone.json: %s\n", phone.error().c_str());
        return 2;
    }
    Answer reply = answer(*phone, args);
    const Json& fault = fault_for(*phone, args);

    if (auto delay = fault.value("delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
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
