// tamsel-connector in the guest as the tests drive it: started past the
// handshake, called with numbered requests whose answers are checked, and asked
// to end cleanly; and the device's storage on this side, filled before the boot.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "guest.h"
#include "temp_folder.h"

namespace mtp_guest {

using brindle_host::describe;
using brindle_host::Host;
using brindle_host::Outcome;

inline const std::string kConnector = "/usr/local/bin/tamsel-connector";
inline constexpr std::uint32_t kRoot = 0xFFFFFFFF;
inline constexpr std::uint32_t kStorageId = 0x00010001;  // QEMU's one storage
inline const std::string kStorageName = "Tamsel Test";

// Writes a file, making its folders: to fill a device's storage on this side.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// tamsel-connector in `guest`, past the handshake.
inline std::unique_ptr<Host> plugin(Guest& guest) {
    auto host = guest.start(brindle_host::Launch{.program = kConnector});
    host->handshake();
    return host;
}

// Asks the plug-in to end and checks that it ended cleanly (and, unless libmtp
// had reasons to complain, silently).
inline void finish(Host& host, bool quiet = true) {
    host.send(Json{{"type", "shutdown"}, {"v", 1}});
    auto exit = host.wait_exit(20s);
    ASSERT_TRUE(exit) << "still running; stderr: " << host.stderr_text();
    EXPECT_TRUE(exit->exited && exit->status == 0) << describe(*exit) << host.stderr_text();
    if (quiet) {
        EXPECT_EQ(host.stderr_text(), "");
    }
}

// One request, numbered in turn; its response. Listing a large folder takes a
// while under software emulation.
inline Json call(Host& host, const std::string& method, Json params = Json::object()) {
    static int next_id = 1;
    host.request(next_id++, method, std::move(params));
    return host.response(60s);
}

// A call whose answer must be a result; the result.
inline Json result(Host& host, const std::string& method, Json params = Json::object()) {
    Json response = call(host, method, std::move(params));
    EXPECT_TRUE(response.contains("result")) << method << ": " << response.dump();
    return response.value("result", Json());
}

// A call whose answer must be a fault; the error member.
inline Json error(Host& host, const std::string& method, Json params = Json::object()) {
    Json response = call(host, method, std::move(params));
    EXPECT_TRUE(response.contains("error")) << method << ": " << response.dump();
    return response.value("error", Json());
}

// Connects to the one device there must be; the connection record.
inline Json connect(Host& host) {
    Json devices = result(host, "devices")["devices"];
    if (devices.size() != 1) throw std::runtime_error("devices: " + devices.dump());
    return result(host, "connect", {{"id", devices[0]["id"]}});
}

// One page of a folder of QEMU's storage.
inline Json list(Host& host, std::uint32_t parent, std::uint64_t offset = 0) {
    return result(host, "list", {{"storage", kStorageId}, {"parent", parent}, {"offset", offset}});
}

// A guest booted once for all tests of the suite `Suite`, whose device shares a
// folder that Suite::fill prepares. Suite may hide options() to change how the
// guest boots and booted() to report on the boot. MTP_GUEST_DIR is the folder
// where the build made the guest.
template <class Suite>
class GuestFixture : public ::testing::Test {
  public:
    static Options options() { return options_in(MTP_GUEST_DIR, {device()}); }
    static void booted(const Guest&) {}

  protected:
    static void SetUpTestSuite() {
        try {
            folder_ = std::make_unique<test_support::TempFolder>("mtp-device");
            Suite::fill(folder_->path());
            guest_ = std::make_unique<Guest>(Suite::options());
            Suite::booted(*guest_);
        } catch (const std::exception& e) {
            boot_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        guest_.reset();
        folder_.reset();
    }

    void SetUp() override {
        if (!guest_) GTEST_FAIL() << "no guest: " << boot_error_;
    }
    void TearDown() override {
        if (HasFailure() && guest_)
            std::printf("--- end of the guest's console ---\n%s", guest_->console_tail(30).c_str());
    }

    static MtpDevice device() {
        return MtpDevice{.id = "mtp0", .folder = folder_->path(), .description = kStorageName};
    }
    static Guest& guest() { return *guest_; }
    static const std::filesystem::path& device_folder() { return folder_->path(); }

    // tamsel-connector in the guest, past the handshake.
    static std::unique_ptr<Host> plugin() { return mtp_guest::plugin(guest()); }

  private:
    static inline std::unique_ptr<test_support::TempFolder> folder_;
    static inline std::unique_ptr<Guest> guest_;
    static inline std::string boot_error_;
};

}  // namespace mtp_guest
