// End-to-end tests against QEMU's emulated MTP device: tamsel-connector runs in a
// small Linux guest with the real libmtp and libusb, driven from here through the
// guest's agent; the device's storage is a folder on this side, checked directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "session.h"

namespace {

namespace fs = std::filesystem;
using namespace mtp_guest;

constexpr std::uint16_t kQemuVendor = 0x46f4;  // QEMU's usb-mtp device
constexpr std::uint16_t kQemuProduct = 0x0004;
const std::string kQemuManufacturer = "QEMU";
const std::string kQemuModel = "QEMU filesharing";
constexpr std::uintmax_t kBigSize = 3 * 1024 * 1024;
const std::string kNonAscii = "Grüße – 日本語.txt";
constexpr int kManyFiles = 503;  // a full page of 500 and three more

const Json kFileExists = {{"code", "file.exists"},
                          {"message", "目标文件夹已有同名文件。请改名或选择其他文件夹。"},
                          {"retryable", false}};
const Json kInvalidName = {
    {"code", "file.invalid_name"},
    {"message", "文件名不可为空、超过 255 字节，或包含路径分隔符、冒号和控制字符。"},
    {"retryable", false}};

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
}

std::vector<std::string> names_of(const Json& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.value("name", "?"));
    return names;
}

Json entry_named(const Json& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.value("name", "") == name) return e;
    return Json();
}

// The guest of the suite `Suite`, with the helpers of these tests.
template <class Suite>
class GuestSuite : public GuestFixture<Suite> {
  public:
    static void booted(const Guest& ready) {
        std::printf("guest booted in %.1f s: %s\n", ready.boot_seconds(),
                    ready.facts().dump().c_str());
    }

  protected:
    using GuestFixture<Suite>::guest;

    // The first attached USB device as the scan must describe it: bus and address
    // as the guest's kernel numbered it, the strings of QEMU's device descriptor.
    static Json scanned_device() {
        auto read = [](const std::string& name) {
            Outcome cat = guest().run({"cat", "/sys/bus/usb/devices/1-1/" + name});
            if (cat.exit.status != 0) throw std::runtime_error("no USB device 1-1: " + cat.err);
            return std::stoi(cat.out);
        };
        int bus = read("busnum"), address = read("devnum");
        return Json{{"address", address},
                    {"bus", bus},
                    {"id", std::to_string(bus) + ":" + std::to_string(address)},
                    {"manufacturer", kQemuManufacturer},
                    {"model", nullptr},
                    {"name", kQemuModel},
                    {"product", kQemuProduct},
                    {"vendor", kQemuVendor}};
    }

    // The id of a folder of the root, by name.
    static std::uint32_t folder_id(Host& host, const std::string& name) {
        Json entry = entry_named(list(host, kRoot)["entries"], name);
        if (!entry.is_object() || !entry.value("folder", false))
            throw std::runtime_error("no folder " + name + " at the root");
        return entry["id"].get<std::uint32_t>();
    }

    // Waits until the plug-in's busy flag is clear (a background close ended).
    static void wait_until_idle(Host& host) {
        for (int i = 0; i < 200; ++i) {
            if (result(host, "info")["busy"] == false) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the plug-in stays busy";
    }

    // Waits until the guest's kernel has taken note of a plug or an unplug.
    static void wait_for_usb_devices(std::size_t count) {
        std::string seen;
        for (int i = 0; i < 100; ++i) {
            // Devices proper: 1-1, 1-2, ... (not root hubs, not interfaces).
            Outcome ls =
                guest().run({"sh", "-c", "ls /sys/bus/usb/devices | grep -c '^[0-9]*-[0-9.]*$'"});
            seen = ls.out;
            if (seen == std::to_string(count) + "\n") return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the guest sees " << seen << " USB devices, not " << count;
    }
};

// ---------------------------------------------------------------------------
// One device holding nested folders, a non-ASCII name, a 3 MB file, an empty
// folder, a folder to sort and one of more than a page.

class MtpGuest : public GuestSuite<MtpGuest> {
  public:
    static void fill(const fs::path& root) {
        write_file(root / "Documents" / "Reports" / "2024" / "summary.txt", "summary\n");
        write_file(root / "Documents" / "notes.txt", "notes\n");
        write_file(root / kNonAscii, "non-ASCII name\n");
        std::string big(kBigSize, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
        write_file(root / "big.bin", big);
        fs::create_directories(root / "Empty");
        write_file(root / "Inbox" / "Photos" / "keep.txt", "x");
        // Each file holds its own name, so its size is the name's length in bytes.
        for (const std::string folder : {"z", "Alpha", "_under"})
            fs::create_directories(root / "Sort" / folder);
        for (const std::string file : {"b", "A.txt", "a.txt", "Éclair.txt", "éclair"})
            write_file(root / "Sort" / file, file);
        for (int i = 0; i < kManyFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.txt", i);
            write_file(root / "Many" / name, "");
        }
    }
};

// The harness itself: what the scenario tests rely on.
TEST_F(MtpGuest, RunsProgramsAndKeepsTheirOutputsApart) {
    Outcome done = guest().run({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 7"});
    EXPECT_TRUE(done.exit.exited);
    EXPECT_EQ(done.exit.status, 7);
    EXPECT_EQ(done.out, "to out");
    EXPECT_EQ(done.err, "to err");

    Outcome killed = guest().run({"sh", "-c", "kill -9 $$"});
    EXPECT_FALSE(killed.exit.exited);
    EXPECT_EQ(killed.exit.signal, 9);

    EXPECT_THROW(guest().run({"sleep", "30"}, {}, 500ms), std::runtime_error);
    EXPECT_THROW(guest().run({"/no/such/program"}), std::runtime_error);
    // The guest goes on after both.
    EXPECT_EQ(guest().run({"echo", "still here"}).out, "still here\n");
}

TEST_F(MtpGuest, DiagnosePrintsOneJsonLineWithTheDevice) {
    Outcome diagnosis = guest().run({kConnector, "--diagnose"});
    ASSERT_EQ(describe(diagnosis.exit), "exit status 0") << diagnosis.err;
    EXPECT_EQ(diagnosis.err, "");
    const Json expected = {
        {"devices", {scanned_device()}}, {"libmtp", "1.1.20"}, {"transport", "mtp"}};
    EXPECT_EQ(diagnosis.out, expected.dump() + "\n");
}

TEST_F(MtpGuest, CheckReconnectPassesThreeCycles) {
    Outcome check = guest().run({kConnector, "--check-reconnect"}, {}, 90s);
    ASSERT_EQ(describe(check.exit), "exit status 0") << check.out << check.err;
    EXPECT_EQ(check.err, "");

    std::vector<Json> lines;
    std::istringstream in(check.out);
    for (std::string line; std::getline(in, line);) {
        Json value = Json::parse(line, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << line;
        EXPECT_EQ(line, value.dump()) << "not compact or keys not sorted";
        lines.push_back(value);
    }
    ASSERT_EQ(lines.size(), 13u) << check.out;
    const std::string id = scanned_device()["id"];
    const std::size_t root_entries = entries_in(device_folder());
    for (int cycle = 1; cycle <= 3; ++cycle) {
        const Json* stage = &lines[static_cast<std::size_t>(cycle - 1) * 4];
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        EXPECT_EQ(stage[0].size(), 4u) << stage[0];
        EXPECT_EQ(stage[0]["stage"], "opening");
        EXPECT_EQ(stage[0]["cycle"], cycle);
        EXPECT_EQ(stage[0]["device"], id);
        EXPECT_TRUE(stage[0]["discoverySeconds"].is_number_float()) << stage[0];

        EXPECT_EQ(stage[1].size(), 5u) << stage[1];
        EXPECT_EQ(stage[1]["stage"], "readable");
        EXPECT_EQ(stage[1]["cycle"], cycle);
        EXPECT_EQ(stage[1]["storages"], 1);
        EXPECT_EQ(stage[1]["rootEntries"], root_entries);
        EXPECT_TRUE(stage[1]["seconds"].is_number_float()) << stage[1];

        EXPECT_EQ(stage[2], (Json{{"cycle", cycle}, {"stage", "closing"}}));

        EXPECT_EQ(stage[3].size(), 3u) << stage[3];
        EXPECT_EQ(stage[3]["stage"], "closed");
        EXPECT_EQ(stage[3]["cycle"], cycle);
        EXPECT_TRUE(stage[3]["seconds"].is_number_float()) << stage[3];
    }
    EXPECT_EQ(lines[12], (Json{{"cycles", 3}, {"pass", true}, {"write", false}}));
}

TEST_F(MtpGuest, DevicesConnectInfoAndMonitorDescribeTheDevice) {
    auto host = plugin();
    const Json scanned = scanned_device();

    Json info = result(*host, "info");
    EXPECT_EQ(info["curioId"], "dev.brindle.tamsel-connector");
    EXPECT_EQ(info["version"], "0.5.2");
    EXPECT_EQ(info["transport"], "mtp");
    EXPECT_EQ(info["libmtp"], "1.1.20");
    EXPECT_GT(info["pid"].get<int>(), 1) << info;
    EXPECT_EQ(info["connection"], nullptr);
    EXPECT_EQ(info["busy"], false);
    EXPECT_EQ(info.size(), 7u) << info;

    EXPECT_EQ(result(*host, "monitor"),
              (Json{{"busy", false}, {"connection", nullptr}, {"devices", {scanned}}}));
    EXPECT_EQ(result(*host, "devices"), (Json{{"devices", {scanned}}}));

    Json record = result(*host, "connect", {{"id", scanned["id"]}});
    Json device = scanned;
    device["model"] = kQemuModel;  // read from the opened device
    EXPECT_EQ(record["device"], device);
    ASSERT_EQ(record["storages"].size(), 1u) << record;
    const Json& storage = record["storages"][0];
    EXPECT_EQ(storage["id"], kStorageId);
    EXPECT_EQ(storage["name"], kStorageName);
    EXPECT_GT(storage["capacity"].get<std::uint64_t>(), 0u) << storage;
    EXPECT_TRUE(storage["free"].is_number_unsigned()) << storage;
    EXPECT_TRUE(record["generation"].is_number_unsigned()) << record;
    EXPECT_EQ(record.size(), 3u) << record;

    info = result(*host, "info");
    EXPECT_EQ(info["connection"], record);
    EXPECT_EQ(info["busy"], false);
    // While connected, monitor reports the record and never scans.
    EXPECT_EQ(result(*host, "monitor"),
              (Json{{"busy", false}, {"connection", record}, {"devices", Json::array()}}));

    // Connecting again closes the first session and opens a new generation.
    Json again = result(*host, "connect", {{"id", scanned["id"]}});
    EXPECT_GT(again["generation"].get<std::uint64_t>(), record["generation"].get<std::uint64_t>());
    EXPECT_EQ(again["device"], record["device"]);

    // The device closes on a thread of its own, holding the busy flag meanwhile.
    EXPECT_EQ(result(*host, "disconnect"), (Json{{"busy", true}, {"disconnected", true}}));
    EXPECT_EQ(result(*host, "info")["connection"], nullptr);
    wait_until_idle(*host);
    EXPECT_EQ(error(*host, "list", {{"storage", kStorageId}, {"parent", kRoot}, {"offset", 0}})
                  .value("code", ""),
              "device.disconnected");
    finish(*host);
}

TEST_F(MtpGuest, ListSortsFoldersFirstThenByLowerCasedNameThenById) {
    auto host = plugin();
    connect(*host);

    Json root = list(*host, kRoot);
    EXPECT_EQ(names_of(root["entries"]),
              (std::vector<std::string>{"Documents", "Empty", "Inbox", "Many", "Sort", "big.bin",
                                        kNonAscii}));
    EXPECT_EQ(root["total"], 7);
    EXPECT_EQ(root["offset"], 0);
    Json big = entry_named(root["entries"], "big.bin");
    EXPECT_EQ(big["size"], kBigSize);
    EXPECT_EQ(big["folder"], false);
    EXPECT_EQ(big["storage"], kStorageId);
    EXPECT_TRUE(big["modified"].is_number_integer()) << big;
    EXPECT_EQ(big.size(), 7u) << big;
    EXPECT_EQ(entry_named(root["entries"], kNonAscii)["size"], 15);

    // "_" sorts before letters; "A.txt" and "a.txt" are equal once lower-cased
    // and come in the order of their ids; "éclair" is a prefix of "éclair.txt".
    Json sorted = list(*host, folder_id(*host, "Sort"))["entries"];
    ASSERT_EQ(sorted.size(), 8u) << sorted;
    std::vector<std::string> names = names_of(sorted);
    std::vector<std::string> tie = {names[3], names[4]};
    std::sort(tie.begin(), tie.end());
    EXPECT_EQ(tie, (std::vector<std::string>{"A.txt", "a.txt"})) << sorted;
    names[3] = names[4] = "a.txt";
    EXPECT_EQ(names, (std::vector<std::string>{"_under", "Alpha", "z", "a.txt", "a.txt", "b",
                                               "éclair", "Éclair.txt"}));
    EXPECT_LT(sorted[3]["id"].get<std::uint32_t>(), sorted[4]["id"].get<std::uint32_t>());
    for (const auto& e : sorted) {
        const std::string name = e["name"];
        bool folder = name == "_under" || name == "Alpha" || name == "z";
        EXPECT_EQ(e["folder"], folder) << e;
        if (!folder) {
            EXPECT_EQ(e["size"], name.size()) << e;
        }
    }

    // Nested folders: each level names its parent.
    std::uint32_t documents = folder_id(*host, "Documents");
    Json level1 = list(*host, documents)["entries"];
    EXPECT_EQ(names_of(level1), (std::vector<std::string>{"Reports", "notes.txt"}));
    for (const auto& e : level1) EXPECT_EQ(e["parent"], documents) << e;
    std::uint32_t reports = entry_named(level1, "Reports")["id"];
    Json level2 = list(*host, reports)["entries"];
    EXPECT_EQ(names_of(level2), (std::vector<std::string>{"2024"}));
    Json level3 = list(*host, level2[0]["id"])["entries"];
    EXPECT_EQ(names_of(level3), (std::vector<std::string>{"summary.txt"}));
    EXPECT_EQ(level3[0]["parent"], level2[0]["id"]);

    EXPECT_EQ(list(*host, folder_id(*host, "Empty")),
              (Json{{"entries", Json::array()}, {"offset", 0}, {"total", 0}}));
    finish(*host);
}

TEST_F(MtpGuest, ListCutsPagesOf500) {
    auto host = plugin();
    connect(*host);
    std::uint32_t many = folder_id(*host, "Many");
    auto name = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "f%04d.txt", i);
        return std::string(text);
    };

    Json first = list(*host, many, 0);
    EXPECT_EQ(first["total"], kManyFiles);
    EXPECT_EQ(first["offset"], 0);
    ASSERT_EQ(first["entries"].size(), 500u);
    EXPECT_EQ(first["entries"][0]["name"], name(0));
    EXPECT_EQ(first["entries"][499]["name"], name(499));

    Json rest = list(*host, many, 500);
    EXPECT_EQ(rest["total"], kManyFiles);
    EXPECT_EQ(rest["offset"], 500);
    EXPECT_EQ(names_of(rest["entries"]),
              (std::vector<std::string>{name(500), name(501), name(502)}));

    EXPECT_EQ(list(*host, many, 1000),
              (Json{{"entries", Json::array()}, {"offset", 1000}, {"total", kManyFiles}}));
    finish(*host);
}

TEST_F(MtpGuest, MkdirCreatesFoldersOnTheDeviceAndRefusesClashesAndBadNames) {
    auto host = plugin();
    connect(*host);
    std::uint32_t inbox = folder_id(*host, "Inbox");
    auto mkdir = [&](const std::string& name) {
        return call(*host, "mkdir", {{"storage", kStorageId}, {"parent", inbox}, {"name", name}});
    };

    const std::string name = "Neuer Ordner ✓";
    Json made = mkdir(name);
    ASSERT_TRUE(made.contains("result")) << made;
    EXPECT_TRUE(fs::is_directory(device_folder() / "Inbox" / name));
    Json listed = entry_named(list(*host, inbox)["entries"], name);
    EXPECT_EQ(listed["id"], made["result"]["id"]);
    EXPECT_EQ(listed["folder"], true);
    EXPECT_EQ(made["result"], (Json{{"id", listed["id"]}}));

    // Clashes ignore case, also with what was there before.
    EXPECT_EQ(mkdir("photos").value("error", Json()), kFileExists);
    EXPECT_EQ(mkdir("NEUER ORDNER ✓").value("error", Json()), kFileExists);

    for (const std::string bad : {"a/b", "..", "x:y", ""})
        EXPECT_EQ(mkdir(bad).value("error", Json()), kInvalidName) << "name \"" << bad << "\"";
    EXPECT_EQ(entries_in(device_folder() / "Inbox"), 2u) << "a refused name reached the device";

    // The end of the host's stream ends the plug-in as quietly as a shutdown.
    host->shutdown_host_end();
    EXPECT_TRUE(host->peer_closed(20s));
    auto exit = host->wait_exit(20s);
    ASSERT_TRUE(exit) << host->stderr_text();
    EXPECT_EQ(describe(*exit), "exit status 0") << host->stderr_text();
    EXPECT_EQ(host->stderr_text(), "");
}

// ---------------------------------------------------------------------------
// A device that is unplugged and plugged in again.

class MtpReplug : public GuestSuite<MtpReplug> {
  public:
    static void fill(const fs::path& root) { write_file(root / "one.txt", "1"); }
};

TEST_F(MtpReplug, MonitorFollowsAnUnplugAndTheDeviceComesBackUnderANewId) {
    auto host = plugin();
    Json record = connect(*host);
    const std::string old_id = record["device"]["id"];

    // At the root (parent 0xFFFFFFFF), before the device goes away.
    Json made = result(*host, "mkdir",
                       {{"storage", kStorageId}, {"parent", kRoot}, {"name", "At the root"}});
    EXPECT_TRUE(made.contains("id")) << made;
    EXPECT_TRUE(fs::is_directory(device_folder() / "At the root"));

    guest().unplug("mtp0");
    wait_for_usb_devices(0);
    // The first monitor after the unplug clears the record and closes the device
    // on a thread of its own; the next ones scan and find nothing.
    EXPECT_EQ(result(*host, "monitor"),
              (Json{{"busy", true}, {"connection", nullptr}, {"devices", Json::array()}}));
    wait_until_idle(*host);
    EXPECT_EQ(result(*host, "monitor"),
              (Json{{"busy", false}, {"connection", nullptr}, {"devices", Json::array()}}));
    EXPECT_EQ(error(*host, "list", {{"storage", kStorageId}, {"parent", kRoot}, {"offset", 0}})
                  .value("code", ""),
              "device.disconnected");
    EXPECT_EQ(error(*host, "connect", {{"id", old_id}}).value("code", ""), "device.not_found");

    guest().plug(device());
    Json back;
    for (int i = 0; i < 200; ++i) {
        back = result(*host, "monitor");
        if (!back["devices"].empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(back["devices"].size(), 1u) << back;
    EXPECT_NE(back["devices"][0]["id"], old_id);
    Json again = result(*host, "connect", {{"id", back["devices"][0]["id"]}});
    EXPECT_GT(again["generation"].get<std::uint64_t>(), record["generation"].get<std::uint64_t>());
    EXPECT_EQ(names_of(list(*host, kRoot)["entries"]),
              (std::vector<std::string>{"At the root", "one.txt"}));
    // libmtp itself reports on standard error that the unplugged device's session
    // could not be closed.
    finish(*host, false);
}

}  // namespace
