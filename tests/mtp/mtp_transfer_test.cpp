// End-to-end tests of file transfers against QEMU's emulated MTP device. The
// connector runs in the guest, so the guest is "the computer": uploads start from
// files made there and downloads land there. The device's storage is a folder on
// this side. Contents are compared by SHA-256 on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "endings.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using namespace mtp_guest;
using brindle_host::end_conversation;
using brindle_host::Ending;
using Clock = std::chrono::steady_clock;

// Large enough that a transfer is still running when the test acts on it.
constexpr std::uint64_t kHugeSize = 256ull << 20;
constexpr std::uint64_t kLargeSize = 64ull << 20;

const Json kCancelled = {{"code", "transfer.cancelled"},
                         {"message", "传输已取消。手机可能保留已发送的文件，请检查后再重试。"},
                         {"retryable", false}};
const Json kTakenOnPhone = {{"code", "file.exists"},
                            {"message", "目标文件夹已有同名文件。请改名或选择其他文件夹。"},
                            {"retryable", false}};
const Json kTakenOnComputer = {{"code", "file.exists"},
                               {"message", "Mac 上已有同名条目。请选择其他接收文件夹。"},
                               {"retryable", false}};
const Json kBusy = {
    {"code", "device.busy"}, {"message", "设备正在处理上一项操作，请稍候。"}, {"retryable", false}};
const Json kNoSuchJob = {
    {"code", "transfer.not_found"}, {"message", "该传输已不存在。"}, {"retryable", false}};
const Json kUnplugged = {{"code", "device.disconnected"},
                         {"message", "设备已断开，传输未完成。请重新连接后重试。"},
                         {"retryable", false}};

// Lists a folder's content as sorted lines: "dir  ./a", "<sha256>  ./a/f",
// "link  ./l -> target" and "other  ./x". Runs under busybox in the guest and
// under the system's shell here.
const std::string kManifest = R"sh(cd "$1" || exit 1
{
  find . -mindepth 1 -type d | sed 's/^/dir  /'
  find . -type f -exec sha256sum {} + </dev/null
  find . -type l | while IFS= read -r l; do echo "link  $l -> $(readlink "$l")"; done
  find . -mindepth 1 ! -type d ! -type f ! -type l | sed 's/^/other  /'
} | LC_ALL=C sort)sh";

// The tree an upload starts from, made in the guest in the folder "$1".
const std::string kNonAscii = "Grüße – 日本語.txt";
const std::string kMakeTree = R"(set -e
cd "$1"
mkdir -p Tree/Nested/Deeper Tree/Empty
printf 'alpha\n' > Tree/a.txt
: > Tree/empty.txt
printf 'ü\n' > "Tree/$2"
head -c 100000 /dev/urandom > Tree/Nested/Deeper/b.bin
dd if=/dev/urandom of=Tree/Nested/large.bin bs=1048576 count=$3 2>/dev/null)";
constexpr std::uint64_t kTreeBytes = 6 + 0 + 3 + 100000 + kLargeSize;
constexpr std::uint64_t kTreeFiles = 5;

// The tree a download fetches, made on this side.
constexpr std::uint64_t kCoverSize = 32ull << 20;
constexpr std::uint64_t kIntroSize = 300000;
const std::string kLiner = "liner notes\n";
constexpr std::uint64_t kAlbumBytes = kCoverSize + kIntroSize + 12 + 3 + 0;
constexpr std::uint64_t kAlbumFiles = 5;
constexpr std::uint64_t kLooseSize = 50000;

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t word = generator();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

// A file of zeros that takes no room.
void write_sparse(const fs::path& path, std::uint64_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
}

Json upload(const std::string& path, std::uint32_t parent) {
    return {{"direction", "upload"}, {"path", path}, {"storage", kStorageId}, {"parent", parent}};
}

Json download(std::uint32_t object, const std::string& directory) {
    return {{"direction", "download"}, {"object", object}, {"directory", directory}};
}

// A shell script here, with positional arguments; its standard output.
std::string local_sh(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome done = brindle_host::run_program("/bin/sh", argv, {}, 120s);
    if (describe(done.exit) != "exit status 0" || !done.err.empty())
        throw std::runtime_error("here: " + script + ": " + describe(done.exit) + ": " + done.err);
    return done.out;
}

// The guest of the suite `Suite`, with the helpers of these tests.
template <class Suite>
class TransferSuite : public GuestFixture<Suite> {
  public:
    static Options options() {
        Options options = options_in(MTP_GUEST_DIR, {GuestFixture<Suite>::device()});
        options.memory_mb = 1024;  // room for the files made in the guest's /tmp
        return options;
    }

  protected:
    using GuestFixture<Suite>::guest;

    // A shell script in the guest, with positional arguments; its standard output.
    static std::string sh(const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"sh", "-c", script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome done = guest().run(argv, {}, 120s);
        if (describe(done.exit) != "exit status 0" || !done.err.empty())
            throw std::runtime_error("in the guest: " + script + ": " + describe(done.exit) + ": " +
                                     done.err);
        return done.out;
    }

    // A new empty folder in the guest.
    static std::string guest_folder() {
        std::string path = sh("mktemp -d /tmp/transfer.XXXXXX");
        if (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }

    static std::string guest_manifest(const std::string& folder) { return sh(kManifest, {folder}); }
    static std::string local_manifest(const fs::path& folder) {
        return local_sh(kManifest, {folder});
    }

    static Json root_entries(Host& host) {
        return list(host, kRoot).value("entries", Json::array());
    }

    // The phone's id of an entry of the root; 0 when there is none.
    static std::uint32_t object_id(Host& host, const std::string& name) {
        for (const auto& entry : root_entries(host))
            if (entry.value("name", "") == name) return entry["id"].get<std::uint32_t>();
        return 0;
    }

    // Starts a job; its id.
    static std::uint64_t start(Host& host, const Json& transfer) {
        Json started = result(host, "transfer", transfer);
        if (!started.contains("id")) throw std::runtime_error("no job: " + started.dump());
        return started["id"].get<std::uint64_t>();
    }

    // The status once the job has ended.
    static Json wait_for_end(Host& host, std::chrono::seconds timeout = 120s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            Json status = result(host, "transferStatus");
            if (!status.is_object() || status.value("state", "") != "running") return status;
            if (Clock::now() > deadline)
                throw std::runtime_error("the job still runs: " + status.dump());
            std::this_thread::sleep_for(20ms);
        }
    }

    // The status of the running job once it has sent at least `bytes`.
    static Json wait_for_sent(Host& host, std::uint64_t bytes, std::chrono::seconds timeout = 60s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            Json status = result(host, "transferStatus");
            if (!status.is_object() || status.value("state", "") != "running")
                throw std::runtime_error("the job is not running: " + status.dump());
            if (status.value("sent", std::uint64_t{0}) >= bytes) return status;
            if (Clock::now() > deadline)
                throw std::runtime_error("the job stays below " + std::to_string(bytes) +
                                         " bytes: " + status.dump());
            std::this_thread::sleep_for(10ms);
        }
    }

    static Json run_job(Host& host, const Json& transfer) {
        start(host, transfer);
        return wait_for_end(host);
    }
};

// ---------------------------------------------------------------------------
// A device holding a tree to download, names to clash with and a large file.

class MtpTransfer : public TransferSuite<MtpTransfer> {
  public:
    static void fill(const fs::path& root) {
        write_file(root / "Album" / "cover.bin", random_bytes(kCoverSize, 1));
        write_file(root / "Album" / "Disc 1" / "01 – Intro.bin", random_bytes(kIntroSize, 2));
        write_file(root / "Album" / "Disc 1" / "Bonus" / "liner.txt", kLiner);
        write_file(root / "Album" / "Résumé 日本語.txt", "ü\n");
        write_file(root / "Album" / "empty.txt", "");
        fs::create_directories(root / "Album" / "Empty");
        write_file(root / "loose.bin", random_bytes(kLooseSize, 3));
        write_file(root / "Documents" / "notes.txt", "notes\n");
        write_file(root / "Taken.txt", "on the phone\n");
        write_sparse(root / "Huge.bin", kHugeSize);
    }
};

TEST_F(MtpTransfer, UploadsAFolderTreeByteForByte) {
    const std::string dir = guest_folder();
    sh(kMakeTree, {dir, kNonAscii, std::to_string(kLargeSize >> 20)});
    auto host = plugin();
    connect(*host);

    Json end = run_job(*host, upload(dir + "/Tree", kRoot));
    ASSERT_EQ(end.value("state", ""), "completed") << end;
    EXPECT_EQ(end["result"], (Json{{"object", object_id(*host, "Tree")},
                                   {"name", "Tree"},
                                   {"bytes", kTreeBytes},
                                   {"files", kTreeFiles},
                                   {"folder", true}}));
    EXPECT_EQ(end["sent"], kTreeBytes);
    EXPECT_EQ(end["statistics"]["filesCompleted"], kTreeFiles);

    const std::string sent = guest_manifest(dir + "/Tree");
    EXPECT_NE(sent.find("  ./" + kNonAscii + "\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("dir  ./Empty\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("  ./Nested/large.bin\n"), std::string::npos) << sent;
    EXPECT_EQ(local_manifest(device_folder() / "Tree"), sent);
    finish(*host);
}

TEST_F(MtpTransfer, DownloadsAFolderTreeAndALoneFileByteForByte) {
    auto host = plugin();
    connect(*host);
    const std::string dir = guest_folder();

    Json tree = run_job(*host, download(object_id(*host, "Album"), dir));
    ASSERT_EQ(tree.value("state", ""), "completed") << tree;
    EXPECT_EQ(tree["result"], (Json{{"path", dir + "/Album"},
                                    {"name", "Album"},
                                    {"bytes", kAlbumBytes},
                                    {"files", kAlbumFiles},
                                    {"folder", true}}));
    Json file = run_job(*host, download(object_id(*host, "loose.bin"), dir));
    ASSERT_EQ(file.value("state", ""), "completed") << file;
    EXPECT_EQ(file["result"], (Json{{"path", dir + "/loose.bin"},
                                    {"name", "loose.bin"},
                                    {"bytes", kLooseSize},
                                    {"files", 1},
                                    {"folder", false}}));

    const std::string album = local_manifest(device_folder() / "Album");
    EXPECT_NE(album.find("dir  ./Empty\n"), std::string::npos) << album;
    EXPECT_EQ(guest_manifest(dir + "/Album"), album);
    const std::string digest = R"(sha256sum < "$1")";
    EXPECT_EQ(sh(digest, {dir + "/loose.bin"}), local_sh(digest, {device_folder() / "loose.bin"}));
    // Published under their own names only, readable by their owner only.
    EXPECT_EQ(sh(R"(ls -A "$1")", {dir}), "Album\nloose.bin\n");
    EXPECT_EQ(sh(R"(find "$1" -type f ! -perm 600)", {dir}), "");
    finish(*host);
}

TEST_F(MtpTransfer, NothingIsOverwrittenOnEitherSide) {
    auto host = plugin();
    connect(*host);

    // Names the phone's root has: the same, and in another case.
    const std::string here = guest_folder();
    sh(R"(cd "$1" && printf mine > Taken.txt && mkdir documents && printf x > documents/new.txt)",
       {here});
    const std::string phone = local_manifest(device_folder());
    for (const std::string name : {"Taken.txt", "documents"}) {
        Json end = run_job(*host, upload(here + "/" + name, kRoot));
        EXPECT_EQ(end.value("state", ""), "failed") << name;
        EXPECT_EQ(end["error"], kTakenOnPhone) << name;
    }
    EXPECT_EQ(local_manifest(device_folder()), phone);

    // A file, a folder and a dangling link where downloads would land.
    const std::string there = guest_folder();
    sh(R"(cd "$1" && printf mine > Taken.txt && mkdir Album && printf keep > Album/keep &&
          ln -s nowhere loose.bin)",
       {there});
    const std::string computer = guest_manifest(there);
    for (const std::string name : {"Taken.txt", "Album", "loose.bin"}) {
        Json end = run_job(*host, download(object_id(*host, name), there));
        EXPECT_EQ(end.value("state", ""), "failed") << name;
        EXPECT_EQ(end["error"], kTakenOnComputer) << name;
    }
    EXPECT_EQ(guest_manifest(there), computer);
    finish(*host);
}

TEST_F(MtpTransfer, CancellingADownloadLeavesNothingAndReleasesTheDevice) {
    auto host = plugin();
    Json record = connect(*host);
    const std::string dir = guest_folder();

    const std::uint64_t id = start(*host, download(object_id(*host, "Huge.bin"), dir));
    wait_for_sent(*host, kHugeSize / 8);
    EXPECT_EQ(result(*host, "cancelTransfer", {{"id", id}}), (Json{{"requested", true}}));
    Json end = wait_for_end(*host);
    EXPECT_EQ(end.value("state", ""), "cancelled") << end;
    EXPECT_EQ(end["error"], kCancelled);
    EXPECT_EQ(end["cancelling"], true);
    EXPECT_EQ(end["result"], nullptr);
    EXPECT_LT(end.value("sent", kHugeSize), kHugeSize) << "it was not cancelled half way";
    EXPECT_EQ(sh(R"(ls -A "$1")", {dir}), "");

    EXPECT_EQ(result(*host, "monitor")["connection"], nullptr);
    Json again = connect(*host);
    EXPECT_GT(again["generation"].get<std::uint64_t>(), record["generation"].get<std::uint64_t>());
    EXPECT_NE(object_id(*host, "Huge.bin"), 0u);
    // libmtp reports on standard error how the device took the abandoned transfer.
    finish(*host, false);
}

TEST_F(MtpTransfer, CancellingAnUploadTakesBackTheObjectItCreated) {
    const std::string dir = guest_folder();
    sh(R"(truncate -s "$2" "$1/Partial.bin")", {dir, std::to_string(kHugeSize)});
    auto host = plugin();
    connect(*host);

    const std::uint64_t id = start(*host, upload(dir + "/Partial.bin", kRoot));
    wait_for_sent(*host, kHugeSize / 8);
    // The device has made the object and is filling it.
    EXPECT_TRUE(fs::exists(device_folder() / "Partial.bin"));
    EXPECT_EQ(result(*host, "cancelTransfer", {{"id", id}}), (Json{{"requested", true}}));
    Json end = wait_for_end(*host);
    EXPECT_EQ(end.value("state", ""), "cancelled") << end;
    EXPECT_EQ(end["error"], kCancelled);
    EXPECT_LT(end.value("sent", kHugeSize), kHugeSize) << "it was not cancelled half way";

    EXPECT_FALSE(fs::exists(device_folder() / "Partial.bin"));
    connect(*host);
    EXPECT_EQ(object_id(*host, "Partial.bin"), 0u);
    finish(*host, false);
}

// The job as the host sees it: its id, its figures while it runs and after its
// end, and what is refused meanwhile.
TEST_F(MtpTransfer, AJobReportsWhileRunningRefusesOthersAndFreezesAtItsEnd) {
    const std::string dir = guest_folder();
    sh(R"(truncate -s "$2" "$1/Steady.bin")", {dir, std::to_string(kHugeSize)});
    auto host = plugin();
    EXPECT_EQ(result(*host, "transferStatus"), nullptr);
    Json record = connect(*host);
    const std::uint32_t loose = object_id(*host, "loose.bin");

    const std::uint64_t id = start(*host, upload(dir + "/Steady.bin", kRoot));
    EXPECT_EQ(id, record["generation"].get<std::uint64_t>() + 1);
    Json first = wait_for_sent(*host, 1);
    Json later = wait_for_sent(*host, first["sent"].get<std::uint64_t>() + 1);
    for (const Json& running : {first, later}) {
        EXPECT_EQ(running["id"], id);
        EXPECT_EQ(running["total"], kHugeSize);
        EXPECT_EQ(running["cancelling"], false);
        EXPECT_EQ(running["result"], nullptr);
        EXPECT_EQ(running["error"], nullptr);
        EXPECT_EQ(running["statistics"]["currentFile"], "Steady.bin") << running;
        EXPECT_EQ(running["statistics"]["filesTotal"], 1);
        EXPECT_EQ(running["statistics"]["filesCompleted"], 0);
    }
    EXPECT_EQ(error(*host, "transfer", download(loose, dir)), kBusy);
    EXPECT_EQ(error(*host, "cancelTransfer", {{"id", id + 1}}), kNoSuchJob);
    EXPECT_EQ(error(*host, "cancelTransfer", {{"id", record["generation"]}}), kNoSuchJob);

    Json end = wait_for_end(*host);
    ASSERT_EQ(end.value("state", ""), "completed") << end;
    EXPECT_EQ(end["result"], (Json{{"object", object_id(*host, "Steady.bin")},
                                   {"name", "Steady.bin"},
                                   {"bytes", kHugeSize},
                                   {"files", 1},
                                   {"folder", false}}));
    EXPECT_EQ(end["sent"], kHugeSize);
    EXPECT_EQ(end["statistics"]["filesCompleted"], 1);
    EXPECT_EQ(end["statistics"]["remainingSeconds"], nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(result(*host, "transferStatus"), end) << "the figures still move";
    EXPECT_EQ(result(*host, "cancelTransfer", {{"id", id}}), (Json{{"requested", false}}));
    EXPECT_EQ(result(*host, "transferStatus"), end);
    EXPECT_EQ(fs::file_size(device_folder() / "Steady.bin"), kHugeSize);
    finish(*host);
}

TEST_F(MtpTransfer, ShutdownDuringATransferCancelsItAndSaysGoodbye) {
    auto host = plugin();
    connect(*host);
    const std::string dir = guest_folder();
    start(*host, download(object_id(*host, "Huge.bin"), dir));
    wait_for_sent(*host, kHugeSize / 8);

    host->send(Json{{"type", "shutdown"}, {"v", 1}});
    // The plug-in waits at most 3.5 s for the device, then gives the host 250 ms;
    // the rest is room for the relay from the guest.
    EXPECT_EQ(host->read_frame(5s), (Json{{"type", "goodbye"}, {"v", 1}}));
    auto exit = host->wait_exit(20s);
    ASSERT_TRUE(exit) << host->stderr_text();
    EXPECT_EQ(describe(*exit), "exit status 0") << host->stderr_text();
    // The download did not go on behind the goodbye.
    EXPECT_EQ(sh(R"(ls -A "$1")", {dir}), "");
}

// An unacceptable request id and the host closing its end run the same stop
// sequence: the transfer under way is cancelled and cleaned up on both sides
// before the program ends.
TEST_F(MtpTransfer, EveryEndingCleansUpATransferUnderWay) {
    const std::string sources = guest_folder();
    sh(R"(truncate -s "$2" "$1/Partial.bin")", {sources, std::to_string(kHugeSize)});
    for (Ending ending : {Ending::invalid_id, Ending::host_closes}) {
        for (bool downloading : {true, false}) {
            SCOPED_TRACE(downloading ? "download" : "upload");
            auto host = plugin();
            connect(*host);
            const std::string dir = guest_folder();
            start(*host, downloading ? download(object_id(*host, "Huge.bin"), dir)
                                     : upload(sources + "/Partial.bin", kRoot));
            wait_for_sent(*host, kHugeSize / 8);
            end_conversation(*host, ending, nullptr, 20s);
            EXPECT_EQ(sh(R"(ls -A "$1")", {dir}), "");
            EXPECT_FALSE(fs::exists(device_folder() / "Partial.bin"));
        }
    }
}

// ---------------------------------------------------------------------------
// A device whose storage starts empty, for one folder of many files.

class MtpTransferMany : public TransferSuite<MtpTransferMany> {
  public:
    static void fill(const fs::path&) {}
};

// Files of 3 to about 460 bytes named "0.txt" to "1999.txt", in the folder
// "$1/Many", made by the shell alone: a process each takes long under emulation.
// QEMU's device takes a USB packet whose length is a multiple of 64 for one
// with more to come, and aborts when a send of less than 512 bytes (content
// and 12 bytes of header) ends with one: such sizes get one byte more.
constexpr int kManyFiles = 2000;
const std::string kMakeMany = R"(set -e
mkdir "$1/Many"
cd "$1/Many"
line=$(printf '%050d' 0)
i=0
while [ $i -lt "$2" ]; do
  body="$i $RANDOM"; k=$((i % 10))
  while [ $k -gt 0 ]; do body="$body$line"; k=$((k - 1)); done
  if [ $(((${#body} + 12) % 64)) -eq 0 ]; then body="$body."; fi
  printf '%s' "$body" > "$i.txt"
  i=$((i + 1))
done)";

// Every file arrives whole, though the folder the transfer fills is listed once
// and not before each of its files; a name already in a folder, in any case,
// is never overwritten.
TEST_F(MtpTransferMany, AFolderOfManyFilesArrivesAndNothingIsOverwritten) {
    const std::string dir = guest_folder();
    sh(kMakeMany, {dir, std::to_string(kManyFiles)});
    auto host = plugin();
    connect(*host);

    Json end = run_job(*host, upload(dir + "/Many", kRoot));
    ASSERT_EQ(end.value("state", ""), "completed") << end;
    EXPECT_EQ(end["result"]["files"], kManyFiles);
    const std::string sent = guest_manifest(dir + "/Many");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), kManyFiles);
    EXPECT_EQ(local_manifest(device_folder() / "Many"), sent);

    // The same names, in another case, into the folder just filled and beside it.
    const std::uint32_t many = end["result"]["object"].get<std::uint32_t>();
    sh(R"(cd "$1" && mkdir Again && printf mine > Again/1999.TXT && mkdir Again/many)", {dir});
    const std::string phone = local_manifest(device_folder());
    for (const auto& [path, parent] : {std::pair{"1999.TXT", many}, std::pair{"many", kRoot}}) {
        Json refused = run_job(*host, upload(dir + "/Again/" + path, parent));
        EXPECT_EQ(refused.value("state", ""), "failed") << path;
        EXPECT_EQ(refused["error"], kTakenOnPhone) << path;
    }
    EXPECT_EQ(local_manifest(device_folder()), phone);
    finish(*host);
}

// ---------------------------------------------------------------------------
// A device unplugged through QEMU's monitor while a file comes from it.

class MtpTransferUnplug : public TransferSuite<MtpTransferUnplug> {
  public:
    static void fill(const fs::path& root) { write_sparse(root / "Huge.bin", kHugeSize); }
};

TEST_F(MtpTransferUnplug, AJobWhoseDeviceIsUnpluggedFailsAsDisconnected) {
    auto host = plugin();
    connect(*host);
    const std::string dir = guest_folder();
    start(*host, download(object_id(*host, "Huge.bin"), dir));
    wait_for_sent(*host, kHugeSize / 8);

    guest().unplug("mtp0");
    // The host learns of the unplug through "monitor".
    Json seen;
    const auto deadline = Clock::now() + 30s;
    do {
        seen = result(*host, "monitor");
        if (seen["connection"].is_null()) break;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    ASSERT_EQ(seen["connection"], nullptr) << "monitor never saw the unplug: " << seen;

    Json end = wait_for_end(*host);
    EXPECT_EQ(end.value("state", ""), "failed") << end;
    EXPECT_EQ(end["error"], kUnplugged);
    EXPECT_EQ(sh(R"(ls -A "$1")", {dir}), "");
    EXPECT_EQ(result(*host, "devices"), (Json{{"devices", Json::array()}}));
    // libmtp reports on standard error that the device's session could not be closed.
    finish(*host, false);
}

}  // namespace
