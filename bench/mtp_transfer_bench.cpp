// Throughput against QEMU's emulated MTP device, in the test guest: one large
// file downloaded and uploaded through tamsel-connector, and in the same run
// with libmtp's example tools mtp-getfile and mtp-sendfile, a few rounds each.
// Run by mtp_transfer_bench.sh, which makes a guest with the tools in it.
//
//   mtp_transfer_bench GUEST_DIR [MIB] [ROUNDS]   (256 and 3 by default)
//
// The connector's time is its job's own (from the end of the planning to the
// end). A tool's time is measured here from its start to its end; as a tool run
// also opens the device and reads its object list, that fixed cost is measured
// with a 1-byte file in the same round and taken off, so that both sides are
// compared on the transfer alone (the connector opens the device in "connect").
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "guest.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace mtp_guest;
using brindle_host::describe;
using brindle_host::Host;
using test_support::TempFolder;
using Clock = std::chrono::steady_clock;

const std::string kConnector = "/usr/local/bin/tamsel-connector";
constexpr std::uint32_t kRoot = 0xFFFFFFFF;
constexpr std::uint32_t kStorageId = 0x00010001;
const std::string kWork = "/tmp/bench";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void write_random(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 generator(42);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block) word = generator();
        auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) fail("cannot write " + path.string());
}

class Bench {
  public:
    Bench(const std::string& guest_dir, std::uint64_t size) : size_(size) {
        write_random(device_.path() / "source.bin", size);
        std::ofstream(device_.path() / "tiny.bin") << 'x';
        Options options = options_in(
            guest_dir, {MtpDevice{.id = "mtp0", .folder = device_.path(), .description = "Bench"}});
        // Room in the guest's /tmp (half of its memory) for the source and one copy.
        options.memory_mb = static_cast<unsigned>(4 * (size >> 20) + 512);
        guest_ = std::make_unique<Guest>(options);
        sh("command -v mtp-sendfile mtp-getfile >/dev/null && mkdir -p " + kWork);
        host_ = guest_->start(brindle_host::Launch{.program = kConnector});
        host_->handshake();
        // The copy in the guest that the uploads send.
        download_through_connector(kWork + "/ref");
        sh("mv " + kWork + "/ref/source.bin " + kWork + "/source.bin && rmdir " + kWork + "/ref");
        same_as_source(kWork + "/source.bin");
    }

    ~Bench() {
        if (host_) {
            host_->send(Json{{"type", "shutdown"}, {"v", 1}});
            host_->wait_exit(20s);
        }
    }

    void round(int number) {
        const std::string n = std::to_string(number);
        std::printf("round %d:", number);

        // Downloads, each checked and removed.
        const std::string folder = kWork + "/down-" + n;
        double connector_down = download_through_connector(folder);
        same_as_source(folder + "/source.bin");
        sh("rm -r " + folder);
        double tool_down_all = tool({"mtp-getfile", std::to_string(source_), kWork + "/got.bin"});
        double tool_down =
            tool_down_all - tool({"mtp-getfile", std::to_string(tiny_), kWork + "/got-tiny.bin"});
        same_as_source(kWork + "/got.bin");
        sh("rm " + kWork + "/got.bin " + kWork + "/got-tiny.bin");

        // Uploads of links to that copy, each checked on the device.
        const std::string ours = "ours-" + n + ".bin", theirs = "theirs-" + n + ".bin";
        const std::string tiny = "tiny-" + n + ".bin";
        sh("cd " + kWork + " && ln source.bin " + ours + " && ln source.bin " + theirs +
           " && echo x > " + tiny);
        connect();
        double connector_up = job({{"direction", "upload"},
                                   {"path", kWork + "/" + ours},
                                   {"storage", kStorageId},
                                   {"parent", kRoot}});
        disconnect();
        double tool_up_all = tool({"mtp-sendfile", kWork + "/" + theirs, "/"});
        double tool_up = tool_up_all - tool({"mtp-sendfile", kWork + "/" + tiny, "/"});
        for (const auto& name : {ours, theirs}) {
            if (local_sha256(device_.path() / name) != source_sha256())
                fail(name + " arrived on the device changed");
            fs::remove(device_.path() / name);
        }
        sh("cd " + kWork + " && rm " + ours + " " + theirs + " " + tiny);

        down_.add(rate(connector_down), rate(tool_down), rate(tool_down_all));
        up_.add(rate(connector_up), rate(tool_up), rate(tool_up_all));
        std::printf(
            " download %.1f vs %.1f MB/s (%.1f with start-up), upload %.1f vs %.1f MB/s"
            " (%.1f with start-up)\n",
            down_.ours.back(), down_.tool.back(), down_.tool_whole.back(), up_.ours.back(),
            up_.tool.back(), up_.tool_whole.back());
        std::fflush(stdout);
    }

    void summary() const {
        auto line = [](const char* direction, const Rates& rates, const char* tool) {
            double ours = median(rates.ours), theirs = median(rates.tool);
            std::printf(
                "%-8s tamsel-connector %6.1f MB/s  %-12s %6.1f MB/s (%5.1f with start-up)"
                "  ratio %.2f\n",
                direction, ours, tool, theirs, median(rates.tool_whole), ours / theirs);
        };
        std::printf("median of %zu rounds, one file of %llu MiB (1 MB = 10^6 bytes):\n",
                    down_.ours.size(), static_cast<unsigned long long>(size_ >> 20));
        line("download", down_, "mtp-getfile");
        line("upload", up_, "mtp-sendfile");
    }

  private:
    std::string sh(const std::string& script) {
        auto done = guest_->run({"sh", "-c", script}, {}, 300s);
        if (describe(done.exit) != "exit status 0")
            fail("in the guest: " + script + ": " + describe(done.exit) + " " + done.err);
        return done.out;
    }

    std::string local_sha256(const fs::path& path) {
        auto done = brindle_host::run_program("/bin/sh", {"-c", "sha256sum < \"$1\"", "sh", path},
                                              {}, 120s);
        if (describe(done.exit) != "exit status 0") fail("sha256sum: " + done.err);
        return done.out;
    }

    const std::string& source_sha256() {
        if (source_sha256_.empty()) source_sha256_ = local_sha256(device_.path() / "source.bin");
        return source_sha256_;
    }

    void same_as_source(const std::string& path) {
        if (sh("sha256sum < " + path) != source_sha256()) fail(path + " differs from the source");
    }

    double rate(double seconds) const { return static_cast<double>(size_) / 1e6 / seconds; }

    Json result(const std::string& method, Json params = Json::object()) {
        host_->request(next_id_++, method, std::move(params));
        Json answer = host_->response(120s);
        if (!answer.contains("result")) fail(method + ": " + answer.dump());
        return answer["result"];
    }

    // Opens the device and learns the ids of its files, which QEMU's device numbers
    // anew in each session in the order it finds them. A tool's session lists the
    // root first as well, so the ids hold for the next tool run too.
    void connect() {
        Json devices = result("devices")["devices"];
        if (devices.size() != 1) fail("devices: " + devices.dump());
        result("connect", {{"id", devices[0]["id"]}});
        source_ = tiny_ = 0;
        const Json root =
            result("list", {{"storage", kStorageId}, {"parent", kRoot}, {"offset", 0}});
        for (const auto& entry : root["entries"]) {
            if (entry["name"] == "source.bin") source_ = entry["id"];
            if (entry["name"] == "tiny.bin") tiny_ = entry["id"];
        }
        if (source_ == 0 || tiny_ == 0) fail("the device does not list its files");
    }

    // Closes the device so that a tool can open it.
    void disconnect() {
        result("disconnect");
        for (auto deadline = Clock::now() + 30s; result("info")["busy"] == true;) {
            if (Clock::now() > deadline) fail("the device stays busy");
            std::this_thread::sleep_for(10ms);
        }
    }

    // The job's own seconds from the end of its planning to its end. Its status
    // is read seldom: each read costs the guest's one processor some time.
    double job(const Json& transfer) {
        result("transfer", transfer);
        for (auto deadline = Clock::now() + 600s;;) {
            std::this_thread::sleep_for(200ms);
            Json status = result("transferStatus");
            if (status["state"] == "completed") return status["statistics"]["elapsedSeconds"];
            if (status["state"] != "running") fail("the job ended " + status.dump());
            if (Clock::now() > deadline) fail("the job does not end");
        }
    }

    // Seconds; the device is connected before and closed after.
    double download_through_connector(const std::string& folder) {
        sh("mkdir -p " + folder);
        connect();
        double seconds =
            job({{"direction", "download"}, {"object", source_}, {"directory", folder}});
        disconnect();
        return seconds;
    }

    // A tool run in seconds, its progress output dropped.
    double tool(const std::vector<std::string>& argv) {
        std::vector<std::string> quiet = {"sh", "-c", "\"$@\" >/dev/null", "sh"};
        quiet.insert(quiet.end(), argv.begin(), argv.end());
        auto start = Clock::now();
        auto done = guest_->run(quiet, {}, 300s);
        double seconds = since(start);
        if (describe(done.exit) != "exit status 0")
            fail(argv[0] + ": " + describe(done.exit) + " " + done.err);
        return seconds;
    }

    // MB/s per round: ours, the tool's on the transfer alone, the tool's whole run.
    struct Rates {
        std::vector<double> ours, tool, tool_whole;
        void add(double a, double b, double c) {
            ours.push_back(a);
            tool.push_back(b);
            tool_whole.push_back(c);
        }
    };

    TempFolder device_{"mtp-bench"};
    std::uint64_t size_;
    std::unique_ptr<Guest> guest_;
    std::unique_ptr<Host> host_;
    int next_id_ = 1;
    std::uint32_t source_ = 0, tiny_ = 0;
    std::string source_sha256_;
    Rates down_, up_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s GUEST_DIR [MIB] [ROUNDS]\n", argv[0]);
        return 2;
    }
    try {
        const std::uint64_t mebibytes = argc > 2 ? std::stoull(argv[2]) : 256;
        const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
        Bench bench(argv[1], mebibytes << 20);
        for (int i = 1; i <= rounds; ++i) bench.round(i);
        bench.summary();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mtp_transfer_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
