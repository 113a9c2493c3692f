/*
 * Drives a Connector through its call interface against a fake phone whose state the tests change
 * and inspect directly. The fixtures share the phone with the connector, so a test can unplug it,
 * inject faults, count open handles or hold a listing in progress. Much here is about who owns the
 * device: one busy flag covers device operations, background closes and transfer jobs, while info,
 * monitor and the status calls answer beside them. Tests with a running operation use promises to
 * reach a known point before they look, and then release it.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "connector.h"
#include "fake_phone.h"

namespace {

using connector::Json;
using namespace std::chrono_literals;

TEST(BusyGuard, OneHolderAtATimeAndReleasedOnceByWhoeverEndsIt) {
    // The flag is shared between the test and the guards, so its state can be read after a guard
    // is gone.
    auto flag = std::make_shared<connector::BusyFlag>(false);
    auto first = connector::BusyGuard::take(flag);
    ASSERT_TRUE(first);
    EXPECT_FALSE(connector::BusyGuard::take(flag));
    {
        auto handed_over = std::move(*first);
        // The optional still contains the guard that was moved from. Destroying it must do
        // nothing, because the duty to clear the flag has passed to handed_over.
        first.reset();  // the moved-from guard must not clear the flag
        EXPECT_TRUE(flag->load());
    }
    EXPECT_FALSE(flag->load());
    // The guard returned here is a temporary and gives the flag back at the end of the statement.
    EXPECT_TRUE(connector::BusyGuard::take(flag));
}

// Gives the fault code, or an empty string on success, so an unexpected success shows up as a
// plain mismatch against the expected code.
std::string code_of(const model::Result<Json>& result) {
    return result ? "" : result.error().code;
}

// Gives each test a fresh phone and connector. The phone is declared first because the connector's
// initializer uses it, and members are built in order of declaration.
class ConnectorTest : public testing::Test {
  protected:
    std::shared_ptr<fake_phone::Phone> phone = std::make_shared<fake_phone::Phone>();
    connector::Connector connector{std::make_shared<hdc::Manager>(), fake_phone::bus(phone)};

    Json ok(const std::string& method, const Json& params = Json::object()) {
        auto result = connector.call(method, params);
        // EXPECT rather than ASSERT, because this function returns a value. On failure the caller
        // gets a null Json and goes on. The error text is evaluated only when the check fails,
        // since a successful result holds no error.
        EXPECT_TRUE(result) << method << ": " << result.error().text();
        return result ? *result : Json();
    }
    Json connect() { return ok("connect", {{"id", phone->usb.id}}); }
    Json list(std::uint32_t parent = model::kRootFolder, std::uint64_t offset = 0) {
        return ok("list", {{"storage", 65537}, {"parent", parent}, {"offset", offset}});
    }
    // Waits for a background close to release the flag.
    void wait_idle() {
        // Polls for up to five seconds. The ASSERT leaves only this helper, so a test goes on to
        // its own checks after a timeout.
        for (auto deadline = std::chrono::steady_clock::now() + 5s; connector.busy();) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
    }
    int open_handles() {
        // Background closes change the count on other threads, so it is read under the phone's
        // lock.
        std::lock_guard guard(phone->lock);
        return phone->open;
    }
};

TEST_F(ConnectorTest, ConnectRecordsTheDeviceAndEachConnectIsANewGeneration) {
    EXPECT_EQ(ok("devices")["devices"], Json::array({phone->usb.to_json()}));
    Json first = connect();
    EXPECT_EQ(first["device"]["model"], "Model X");
    EXPECT_EQ(first["device"]["name"], "Model X");  // no friendly name: the model stands in
    EXPECT_EQ(first["storages"],
              Json::array({model::Storage{65537, "Internal", 1000, 400}.to_json()}));
    EXPECT_EQ(ok("info")["connection"], first);

    Json second = connect();
    // Only the order of generations is promised here, not a step of one.
    EXPECT_GT(second["generation"].get<std::uint64_t>(), first["generation"].get<std::uint64_t>());
    EXPECT_EQ(phone->most_open, 1);  // the first device was closed before the second open
    EXPECT_EQ(open_handles(), 1);
}

TEST_F(ConnectorTest, ConnectFaults) {
    EXPECT_EQ(code_of(connector.call("connect", {{"id", "9:9"}})), "device.not_found");
    EXPECT_EQ(code_of(connector.call("connect", {{"id", 7}})), "request.invalid_params");
    // Without a storage the connect fails after the device has been reached, so the checks below
    // make sure that no handle stays open and that no connection is recorded.
    phone->storages.clear();
    EXPECT_EQ(code_of(connector.call("connect", {{"id", phone->usb.id}})),
              "mtp.storage_unavailable");
    EXPECT_EQ(open_handles(), 0);
    EXPECT_TRUE(ok("info")["connection"].is_null());
}

TEST_F(ConnectorTest, ListPagesTheSortedFolder) {
    // The numbers start at 10000 so that all names have the same length and sort as text in
    // numeric order. Every seventh object is a folder, 177 of the 1234, so the folders are
    // scattered until the listing is sorted.
    for (int i = 0; i < 1234; ++i)
        phone->add(model::kRootFolder, "f" + std::to_string(10000 + i), i % 7 == 0);
    connect();
    struct Page {
        std::uint64_t offset;
        std::size_t size;
    };
    std::vector<Json> all;
    // A page holds at most 500 entries, so the third has the remaining 234. An offset at or past
    // the end is no fault: it gives an empty page that still reports the true total.
    for (auto [offset, size] :
         {Page{0, 500}, Page{500, 500}, Page{1000, 234}, Page{1234, 0}, Page{99999, 0}}) {
        Json page = list(model::kRootFolder, offset);
        EXPECT_EQ(page["entries"].size(), size) << offset;
        EXPECT_EQ(page["total"], 1234);
        EXPECT_EQ(page["offset"], offset);
        for (const auto& entry : page["entries"]) all.push_back(entry);
    }
    ASSERT_EQ(all.size(), 1234u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        // True counts as greater than false, so this fails exactly when a file stands directly
        // before a folder.
        bool folders_first = all[i - 1]["folder"].get<bool>() >= all[i]["folder"].get<bool>();
        bool same_kind = all[i - 1]["folder"] == all[i]["folder"];
        EXPECT_TRUE(folders_first) << i;
        if (same_kind) {
            // Strictly less, so an entry delivered twice across a page border would fail here as
            // well.
            EXPECT_LT(all[i - 1]["name"].get<std::string>(), all[i]["name"].get<std::string>())
                << i;
        }
    }
}

TEST(SortEntries, FoldersFirstThenLowerCasedNameThenId) {
    struct Case {
        std::vector<model::Entry> entries;  // ids give the expected order
    };
    auto file = [](std::uint32_t id, std::string name) {
        return model::Entry{id, 0, 1, name, 0, 0, false};
    };
    auto folder = [](std::uint32_t id, std::string name) {
        return model::Entry{id, 0, 1, name, 0, 0, true};
    };
    // The Greek row needs lower-casing that knows the final sigma: "ΣΑΣ" becomes "σας", the names
    // are equal and the ids 3 and 9 decide. In the last row "ä" begins with the byte 0xC3 in
    // UTF-8, which is above "b" at 0x62, so no language-specific order applies.
    const Case cases[] = {
        {{folder(1, "z"), file(2, "A.txt"), file(3, "b")}},
        {{file(3, "σας"), file(9, "ΣΑΣ")}},        // equal after lower-casing: by id
        {{file(2, "readme"), file(5, "README")}},  // likewise
        {{file(8, "ab"), file(4, "abc")}},         // a prefix comes first
        {{folder(7, "Zeta"), folder(6, "zz"), file(1, "Alpha")}},
        {{file(3, "b"), file(1, "Ä"), file(2, "ä1")}},  // lowered UTF-8 bytes: "ä" after "b"
    };
    for (const auto& c : cases) {
        auto shuffled = c.entries;
        // Starting from the reversed order makes the sort do the work; entries already in place
        // would pass even if it did nothing.
        std::reverse(shuffled.begin(), shuffled.end());
        connector::sort_entries(shuffled);
        std::vector<std::uint32_t> expected, got;
        for (const auto& e : c.entries) expected.push_back(e.id);
        for (const auto& e : shuffled) got.push_back(e.id);
        std::vector<std::string> names;
        for (const auto& e : c.entries) names.push_back(e.name);
        EXPECT_EQ(got, expected) << testing::PrintToString(names);
    }
}

TEST(ValidName, Rule) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The limit counts bytes: 255 letters pass and 256 fail. "." and ".." are refused as whole
    // names, while "..." and ".hidden" are ordinary. The literal with 0x7f is split in two because
    // the following b would otherwise be read as another hex digit.
    const Case cases[] = {
        {"Photos", true},
        {std::string(255, 'a'), true},
        {"照片 2024", true},
        {"", false},
        {std::string(256, 'a'), false},
        {"a/b", false},
        {"a:b", false},
        {"a\\b", false},
        {"a\tb", false},
        {std::string("a\x7f"
                     "b"),
         false},
        {"a\u0085b", false},  // a C1 control
        {".", false},
        {"..", false},
        {"...", true},
        {".hidden", true},
    };
    for (const auto& c : cases) {
        auto result = connector::valid_name(c.name);
        EXPECT_EQ(result.has_value(), c.valid) << testing::PrintToString(c.name);
        if (!result) {
            // One message covers all the rules, so it does not tell which of them was broken.
            EXPECT_EQ(result.error().message,
                      "文件名不可为空、超过 255 字节，或包含路径分隔符、冒号和控制字符。");
        }
    }
}

TEST_F(ConnectorTest, MkdirChecksNameParentAndClash) {
    std::uint32_t photos = phone->add(model::kRootFolder, "photos", true);
    std::uint32_t note = phone->add(model::kRootFolder, "note.txt", false);
    connect();
    auto mkdir = [&](std::uint32_t parent, const std::string& name, std::uint32_t storage = 65537) {
        return connector.call("mkdir", {{"storage", storage}, {"parent", parent}, {"name", name}});
    };
    // The phone already has "photos", so "Photos" clashes: names are compared without regard to
    // case.
    EXPECT_EQ(code_of(mkdir(model::kRootFolder, "Photos")), "file.exists");
    EXPECT_EQ(code_of(mkdir(model::kRootFolder, "a:b")), "file.invalid_name");
    // The parent exists but is a file, which is reported in the same way as a folder that is not
    // there.
    EXPECT_EQ(code_of(mkdir(note, "x")), "folder.not_found");
    EXPECT_EQ(code_of(mkdir(photos, "x", 99)), "storage.not_found");

    auto made = mkdir(photos, "2024");
    ASSERT_TRUE(made);
    std::uint32_t id = (*made)["id"];
    // Looks into the phone's own objects, so the new folder is known to have been created on the
    // device under the right parent and not merely reported.
    EXPECT_EQ(phone->objects.at(id).parent, photos);
    EXPECT_EQ(list(photos)["entries"][0]["name"], "2024");
    // The connection survived the faults above, none of which came from the device.
    EXPECT_FALSE(ok("info")["connection"].is_null());
}

// Contrasts two kinds of failure. A fault from the device gives up the session and a new connect
// is needed; a fault found by checking the request leaves the device open.
TEST_F(ConnectorTest, AnMtpFaultClosesTheDeviceOtherFaultsDoNot) {
    connect();
    EXPECT_EQ(
        code_of(connector.call("list", {{"storage", 65537}, {"parent", 4242}, {"offset", 0}})),
        "mtp.operation_failed");  // the parent vanished: its metadata read fails
    EXPECT_EQ(open_handles(), 0);
    EXPECT_TRUE(ok("monitor")["connection"].is_null());
    // The device was closed by the fault above, so the next request already fails for want of a
    // connection.
    EXPECT_EQ(code_of(connector.call("list", {{"storage", 65537}, {"parent", 0}, {"offset", 0}})),
              "device.disconnected");

    connect();
    // Storage 1 is not among the phone's storages. The fault has no "mtp." code, and the handle
    // must still be open afterwards.
    EXPECT_EQ(code_of(connector.call("list", {{"storage", 1}, {"parent", 0}, {"offset", 0}})),
              "storage.not_found");
    EXPECT_EQ(open_handles(), 1);
}

TEST_F(ConnectorTest, ListWithoutADeviceAnswersBeforeReadingParams) {
    // Without a device even unreadable parameters give "device.disconnected", so the connection is
    // checked before the parameters are parsed.
    EXPECT_EQ(code_of(connector.call("list", "garbage")), "device.disconnected");
    connect();
    // The rows are a value of the wrong type, a negative number, an extra name, a missing name and
    // an array that is one item short.
    for (Json params : {Json("garbage"), Json{{"storage", -1}, {"parent", 0}, {"offset", 0}},
                        Json{{"storage", 1}, {"parent", 0}, {"offset", 0}, {"x", 1}},
                        Json{{"storage", 1}, {"parent", 0}}, Json::array({65537, 0})})
        EXPECT_EQ(code_of(connector.call("list", params)), "request.invalid_params") << params;
    // Parameters may also come as an array, read by position as storage, parent and offset.
    EXPECT_TRUE(connector.call("list", Json::array({65537, model::kRootFolder, 0})));
}

TEST_F(ConnectorTest, DeviceOperationsAreExclusiveInfoAndMonitorAreNot) {
    connect();
    // One promise reports that the listing is inside the phone, the other lets it go on. The
    // callback holds a shared copy of the second future. Setting entered twice would throw, so
    // this callback serves a single listing.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    phone->on_list = [&, released] {
        entered.set_value();
        released.wait();
    };
    // A real thread is needed: a deferred call would not start until get, and the wait for entered
    // below would never return.
    auto listing = std::async(std::launch::async, [&] {
        return connector.call("list", Json::array({65537, model::kRootFolder, 0}));
    });
    entered.get_future().wait();

    EXPECT_EQ(code_of(connector.call("devices", nullptr)), "device.busy");
    // The busy flag is checked before the method name, so even an unknown method answers
    // "device.busy" here.
    EXPECT_EQ(code_of(connector.call("nonsense", nullptr)), "device.busy");
    Json monitor = ok("monitor");
    // While the device is busy monitor does not scan; the empty list means "not looked" and has to
    // be read together with the busy field.
    EXPECT_EQ(monitor["devices"], Json::array());
    EXPECT_EQ(monitor["busy"], true);
    EXPECT_EQ(ok("info")["busy"], true);
    // Methods that begin with "hdc." do not go through the busy flag and are answered by name even
    // during a listing.
    EXPECT_EQ(code_of(connector.call("hdc.nope", nullptr)), "service.method_not_found");

    release.set_value();
    EXPECT_TRUE(listing.get());
    // The flag must be free once the call has returned, so a client can send its next request
    // without waiting.
    EXPECT_FALSE(connector.busy());
}

TEST_F(ConnectorTest, MonitorFollowsAnUnplugThenScansAgain) {
    Json record = connect();
    // With a connection monitor returns the stored record and an empty device list.
    EXPECT_EQ(ok("monitor"),
              (Json{{"connection", record}, {"devices", Json::array()}, {"busy", false}}));
    phone->attached = false;
    // The first look sees the device gone and hands it to a close thread.
    EXPECT_EQ(ok("monitor"),
              (Json{{"connection", nullptr}, {"devices", Json::array()}, {"busy", true}}));
    // The close runs on its own thread, so the handle count is reliable only after the busy flag
    // has dropped.
    wait_idle();
    EXPECT_EQ(open_handles(), 0);
    EXPECT_EQ(ok("monitor"),
              (Json{{"connection", nullptr}, {"devices", Json::array()}, {"busy", false}}));
    phone->attached = true;
    EXPECT_EQ(ok("monitor")["devices"], Json::array({phone->usb.to_json()}));
}

// Device operations end again and again while "monitor" is polled: an attached
// phone must never show as no connection, no devices and not busy, which the
// host takes for "no phone". Each answer comes from one look at the busy flag.
TEST_F(ConnectorTest, MonitorNeverShowsAnAttachedPhoneAsGone) {
    std::atomic<bool> done{false};
    // Takes and releases the busy flag over and over while the main thread polls, to hit the
    // moment at which an operation ends.
    std::thread scanner([&] {
        while (!done.load()) (void)connector.call("devices", Json::object());
    });
    int gone = 0;
    constexpr int kPolls = 20000;
    for (int poll = 0; poll < kPolls; ++poll) {
        auto seen = connector.call("monitor", Json::object());
        ASSERT_TRUE(seen) << seen.error().text();
        // Nothing is ever connected in this test, so an answer with no devices is right only when
        // it also says busy.
        if ((*seen)["connection"].is_null() && (*seen)["devices"].empty() &&
            (*seen)["busy"] == false)
            ++gone;
    }
    done.store(true);
    scanner.join();
    EXPECT_EQ(gone, 0) << "of " << kPolls << " polls";
}

TEST_F(ConnectorTest, DisconnectClosesInTheBackground) {
    // With nothing connected there is nothing to close, so disconnect succeeds and reports that it
    // is not busy.
    EXPECT_EQ(ok("disconnect"), (Json{{"disconnected", true}, {"busy", false}}));
    connect();
    // Busy is true because the answer comes before the close has finished. A client that wants to
    // reconnect has to wait for the flag.
    EXPECT_EQ(ok("disconnect"), (Json{{"disconnected", true}, {"busy", true}}));
    wait_idle();
    EXPECT_EQ(open_handles(), 0);
    EXPECT_TRUE(ok("info")["connection"].is_null());
}

TEST_F(ConnectorTest, StopClosesAnIdleDeviceAndRefusesWhatFollows) {
    connect();
    connector.stop();
    // No wait is needed here: for an idle device stop returns only after the handle is closed,
    // unlike disconnect.
    EXPECT_EQ(open_handles(), 0);
    // After stop the refusal comes before any lookup, so known, unknown and "hdc." names get the
    // same code. Only info is shown to answer still, in the check after the loop.
    for (const char* method : {"hdc.status", "hdc.", "list", "connect", "anything", "monitor"}) {
        auto result = connector.call(method, nullptr);
        EXPECT_EQ(code_of(result), "device.stopping") << method;
    }
    EXPECT_TRUE(connector.call("info", nullptr));
    EXPECT_FALSE(connector.busy());
}

TEST_F(ConnectorTest, UnknownAndHdcMethods) {
    auto unknown = connector.call("", Json::object());
    EXPECT_EQ(code_of(unknown), "service.method_not_found");
    EXPECT_EQ(unknown.error().message, "未知的 Tamsel Connector 操作。");
    // "hdc" without the dot and "hdc." with nothing after it are both unknown methods.
    EXPECT_EQ(code_of(connector.call("hdc", nullptr)), "service.method_not_found");
    EXPECT_EQ(code_of(connector.call("hdc.", nullptr)), "service.method_not_found");
    // An unknown method must not leave the busy flag set, or every later device operation would be
    // refused.
    EXPECT_FALSE(connector.busy());
}

TEST(Identity, NamesTheDeviceReportsReplaceOnlyWhenNotBlank) {
    struct Case {
        // What the device reports, with nullptr for a value that it did not give. The fields below
        // hold what the record must contain afterwards.
        const char *friendly, *model, *manufacturer;
        std::string name, manufacturer_after;
        std::optional<std::string> model_after;
    };
    // Text is trimmed first and control characters are removed second: in " My Phone \x01" the
    // final byte shields the space before it, so "My Phone " keeps that space. A blank friendly
    // name falls back to the model, and without a model the scanned name stays. The bytes e2 80 83
    // are an em space and are trimmed like a normal one. An invalid byte becomes the replacement
    // character ef bf bd.
    const Case cases[] = {
        {"Pixel", "P7", "Goo", "Pixel", "Goo", "P7"},
        {" My Phone \x01", nullptr, nullptr, "My Phone ", "Maker", std::nullopt},
        {"   ", "P7", nullptr, "P7", "Maker", "P7"},
        {"   ", nullptr, "", "scanned", "Maker", std::nullopt},
        {"\xe2\x80\x83Tab\tlet\xc2\x85", nullptr, nullptr, "Tablet", "Maker", std::nullopt},
        {"bad\xff", nullptr, " Acme\n", "bad\xef\xbf\xbd", "Acme", std::nullopt},
    };
    for (const auto& c : cases) {
        model::DeviceInfo device{"1:2", 1, 2, 3, 4, "Maker", "scanned", std::nullopt};
        mtp::identity(device, c.friendly, c.model, c.manufacturer);
        EXPECT_EQ(device.name, c.name) << testing::PrintToString(c.friendly ? c.friendly : "");
        EXPECT_EQ(device.manufacturer, c.manufacturer_after);
        EXPECT_EQ(device.model, c.model_after);
    }
}

}  // namespace

namespace {

// Transfer jobs, with the engine held inside the phone's listing where a test needs a running job.
class JobTest : public ConnectorTest {
  protected:
    void SetUp() override {
        // A modifiable array, because mkdtemp writes the generated name into it.
        char pattern[] = "/tmp/tamsel-job-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        // A folder with one file in it. Downloading the folder makes the engine list it, and that
        // listing is where hold_listing stops the job.
        folder = phone->add(model::kRootFolder, "DCIM", true);
        phone->add(folder, "a.jpg", false);
    }
    void TearDown() override {
        // Comes first so that a test which failed halfway does not leave the engine waiting when
        // the connector is destroyed after TearDown.
        release_listing();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    // The next listing waits until release_listing; returns once a listing has begun.
    void hold_listing() {
        auto entered = std::make_shared<std::promise<void>>();
        // The release future can be taken from its promise only once, so a test may call
        // hold_listing a single time. The callback shares ownership of entered because it runs
        // after this function has returned.
        phone->on_list = [this, entered, released = release_.get_future().share()] {
            // Only the first listing reports its arrival; setting the promise a second time would
            // throw.
            if (!entered_once_.exchange(true)) entered->set_value();
            released.wait();
        };
        holding_ = entered->get_future();
    }
    void wait_until_listing() { holding_.wait(); }
    void release_listing() {
        // May be called repeatedly: tests release the listing themselves and TearDown does it
        // again. Once released, later listings pass without stopping.
        if (!released_.exchange(true)) release_.set_value();
    }

    Json download(std::uint32_t object) {
        return Json{{"direction", "download"}, {"object", object}, {"directory", directory}};
    }
    Json status() { return ok("transferStatus"); }
    Json wait_for_end() {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
            Json s = status();
            // Both conditions are needed: the job's state must be final and the device given back,
            // otherwise a following call could still be answered with "device.busy".
            if (s["state"] != "running" && !connector.busy()) return s;
            EXPECT_LT(std::chrono::steady_clock::now(), deadline) << s;
            // The EXPECT above records the timeout but does not leave the function, so this line
            // ends the loop.
            if (std::chrono::steady_clock::now() > deadline) return s;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::string directory;
    std::uint32_t folder = 0;

  private:
    std::promise<void> release_;
    std::future<void> holding_;
    std::atomic<bool> entered_once_{false}, released_{false};
};

TEST_F(JobTest, StartNeedsADeviceAndValidParams) {
    EXPECT_TRUE(status().is_null());
    EXPECT_EQ(code_of(connector.call("transfer", download(folder))), "device.disconnected");
    connect();
    // The rows are a download without a directory, a value that is no object and an upload with a
    // negative parent.
    for (Json params :
         {Json{{"direction", "download"}, {"object", 1}}, Json("x"),
          Json{{"direction", "upload"}, {"path", "/x"}, {"storage", 1}, {"parent", -1}}})
        EXPECT_EQ(code_of(connector.call("transfer", params)), "request.invalid_params") << params;
    // A refused start must leave nothing behind, neither a set busy flag nor a job record.
    EXPECT_FALSE(connector.busy());
    EXPECT_TRUE(status().is_null());
}

TEST_F(JobTest, RunningJobOwnsTheDeviceUntilCancelled) {
    Json record = connect();
    hold_listing();
    Json started = ok("transfer", download(folder));
    // The job takes the number right after the connection's generation: generation 1 gives job 2.
    EXPECT_EQ(started["id"], record["generation"].get<std::uint64_t>() + 1);
    wait_until_listing();

    Json running = status();
    EXPECT_EQ(running["id"], started["id"]);
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["cancelling"], false);
    EXPECT_TRUE(running["result"].is_null());
    EXPECT_TRUE(running["error"].is_null());
    EXPECT_EQ(code_of(connector.call("transfer", download(folder))), "device.busy");
    EXPECT_EQ(code_of(connector.call("list", Json::array({65537, model::kRootFolder, 0}))),
              "device.busy");
    EXPECT_EQ(ok("monitor")["busy"], true);
    // An unknown id is told apart from an id of the wrong type, and neither disturbs the running
    // job.
    EXPECT_EQ(code_of(connector.call("cancelTransfer", {{"id", 999}})), "transfer.not_found");
    EXPECT_EQ(code_of(connector.call("cancelTransfer", {{"id", "1"}})), "request.invalid_params");

    // This only asks for the cancellation. The engine is still held in the listing, so the job can
    // end only after the release that follows.
    EXPECT_EQ(ok("cancelTransfer", {{"id", started["id"]}}), (Json{{"requested", true}}));
    release_listing();
    Json ended = wait_for_end();
    EXPECT_EQ(ended["state"], "cancelled");
    EXPECT_EQ(ended["cancelling"], true);
    EXPECT_EQ(ended["error"]["code"], "transfer.cancelled");
    EXPECT_EQ(open_handles(), 0);  // a cancelled job closes the device
    EXPECT_TRUE(ok("monitor")["connection"].is_null());
    // The ended job is still on record, so its id is found and the answer is false instead of
    // "transfer.not_found".
    EXPECT_EQ(ok("cancelTransfer", {{"id", started["id"]}}), (Json{{"requested", false}}));

    // The record is frozen: the statistics no longer move.
    Json again = (std::this_thread::sleep_for(20ms), status());
    EXPECT_EQ(again["statistics"], ended["statistics"]);
    // An iterator equal to the end means an empty directory: the cancelled download left no
    // partial files.
    EXPECT_EQ(std::filesystem::directory_iterator(directory),
              std::filesystem::directory_iterator());
}

TEST_F(JobTest, AnUnplugSeenByMonitorFailsTheJobAsDisconnected) {
    connect();
    hold_listing();
    ok("transfer", download(folder));
    wait_until_listing();
    phone->attached = false;
    // This look notices the unplug while the job is held. The connection disappears from the
    // answer at once, but busy stays true because the job still owns the device.
    Json seen = ok("monitor");
    EXPECT_TRUE(seen["connection"].is_null());
    EXPECT_EQ(seen["busy"], true);
    release_listing();
    Json ended = wait_for_end();
    EXPECT_EQ(ended["state"], "failed");
    // The whole fault is compared, so the message for the user is fixed along with the code.
    EXPECT_EQ(ended["error"], model::Fault::make("device.disconnected",
                                                 "设备已断开，传输未完成。请重新连接后重试。")
                                  .to_json());
    EXPECT_EQ(open_handles(), 0);
}

TEST_F(JobTest, AnMtpFailureOfADeviceThatLeftTheBusIsADisconnection) {
    connect();
    hold_listing();
    ok("transfer", download(folder));
    wait_until_listing();
    {
        // The engine's thread is active, so the phone is changed under its lock, and both changes
        // take effect together.
        std::lock_guard guard(phone->lock);
        phone->attached = false;  // no "monitor" sees it before the job fails
        phone->faults["list"] = fake_phone::operation_failed();
    }
    release_listing();
    Json ended = wait_for_end();
    EXPECT_EQ(ended["state"], "failed");
    // The injected fault is an ordinary failed operation. The code changes to
    // "device.disconnected" because the phone is no longer on the bus when the job fails.
    EXPECT_EQ(ended["error"]["code"], "device.disconnected");
    EXPECT_EQ(open_handles(), 0);
}

TEST_F(JobTest, ATransferAfterMonitorClearedTheRecordRuns) {
    connect();
    hold_listing();
    auto listing = std::async(std::launch::async, [&] {
        return connector.call("list", Json::array({65537, model::kRootFolder, 0}));
    });
    wait_until_listing();
    phone->attached = false;
    EXPECT_TRUE(ok("monitor")["connection"].is_null());  // the listing still holds the device
    release_listing();
    // Waits until the listing has ended and released the busy flag; otherwise the transfer would
    // be refused as busy.
    listing.get();
    // The session is still in its slot, the connection record is not.
    ASSERT_TRUE(connector.call("transfer", download(folder)));
    // Which end the job reaches is left open. What counts is that the transfer starts without a
    // connection record and comes to an end.
    EXPECT_NE(wait_for_end()["state"], "running");
}

TEST_F(JobTest, StopCancelsTheJobWhichThenClosesTheDevice) {
    connect();
    hold_listing();
    ok("transfer", download(folder));
    wait_until_listing();
    connector.stop();
    // Stop does not wait for the job. It asks for the cancellation and returns, and the job closes
    // the device when it ends.
    EXPECT_TRUE(connector.busy());  // the job still owns the device
    release_listing();
    // The status of the job can still be read after stop, which is how its end is observed here.
    Json ended = wait_for_end();
    EXPECT_EQ(ended["state"], "cancelled");
    EXPECT_EQ(open_handles(), 0);
}

TEST_F(JobTest, DisconnectForgetsTheLastJob) {
    connect();
    ok("transfer", download(4242));  // no such object: the job fails at once
    Json ended = wait_for_end();
    EXPECT_EQ(ended["state"], "failed");
    // Only the prefix is checked: the fault has to come from the device layer, whatever its exact
    // code.
    EXPECT_TRUE(ended["error"]["code"].get<std::string>().starts_with("mtp."));
    EXPECT_TRUE(ok("disconnect")["disconnected"]);
    // Disconnecting drops the record of the last job, so the status is null again, as before any
    // transfer.
    EXPECT_TRUE(status().is_null());
}

}  // namespace
