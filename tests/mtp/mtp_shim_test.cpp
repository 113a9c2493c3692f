/*
 * Drives the shim over libmtp and libusb against stub libraries, so no phone or USB bus is needed.
 * All tests share one global stub state, reached through library(): a test writes into it what the
 * libraries should answer, calls the shim, then reads back both the result and what the stub
 * recorded. Expected faults are compared as full "code: message" text. The state is replaced
 * before each test, and at the end the stub's counts of handed-out objects must be back at zero,
 * so a leak on an error path fails the test as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mtp/mtp.h"
#include "mtp/tc_shim.h"
#include "stub_libmtp.h"

namespace stub {
// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on two File values fails,
// which is why it sits in File's own namespace and not in the anonymous one below. A missing name
// prints as "(null)", which keeps it apart from an empty one.
void PrintTo(const File& f, std::ostream* os) {
    *os << "{id " << f.id << ", parent " << f.parent << ", storage " << f.storage << ", name "
        << f.name.value_or("(null)") << ", size " << f.size << ", type " << f.type << "}";
}
}  // namespace stub

namespace {

using stub::library;

// The vendor name here differs on purpose from the "Acme" that kPhoneUsb gives, so a scan result
// shows whether its manufacturer came from libmtp's raw device or from the USB string.
const stub::RawDevice kPhone{3, 9, 0x1234, 0x5678, "Table Vendor"};
// The phone on libusb's list, with its manufacturer and product strings.
const stub::UsbDevice kPhoneUsb{.bus = 3,
                                .address = 9,
                                .vendor = 0x1234,
                                .product = 0x5678,
                                .manufacturer_index = 1,
                                .product_index = 2,
                                .strings = {{1, "Acme"}, {2, "Phone X"}}};

constexpr std::uint32_t kStorage = 0x10001;
const std::string kOpenFailed =
    "mtp.connection_failed: 无法打开设备。请解锁手机、选择“传输文件”，并退出正在占用设备的 "
    "Portavel、OpenMTP 或其他传输应用。";
// Expected when the scanned address is now held by a device with other ids. An address where
// nothing is found gives kOpenFailed instead.
const std::string kGone = "device.not_found: 设备已断开，请重新扫描。";

// Builds the record a caller would hand back after a scan, with the id made of bus and address,
// "3:9" for kPhone. Manufacturer and product name stay empty, so tests that use it match on
// numbers alone, and identify() has blanks to fill.
model::DeviceInfo info(const stub::RawDevice& raw) {
    return {std::to_string(raw.bus) + ":" + std::to_string(raw.address),
            raw.bus,
            raw.address,
            raw.vendor,
            raw.product,
            "",
            "",
            std::nullopt};
}

// Takes the device by value, so the shared constant stays as it is and only the returned copy
// carries the change. This lets a table row state its one difference in place.
template <typename Change>
stub::UsbDevice changed(stub::UsbDevice usb, Change change) {
    change(usb);
    return usb;
}

// "ok", or the fault as "code: message".
template <typename T>
std::string outcome(const model::Result<T>& result) {
    // Says nothing about the value on success; tests that care about it check it separately.
    return result ? "ok" : result.error().text();
}

std::string failed(const std::string& text) {
    return "mtp.operation_failed: 设备未完成操作：" + text;
}

// Everything the libraries handed out has been given back.
void expect_settled() {
    // Uses EXPECT throughout, so one run names each kind of object left over. Call it before
    // library() is assigned again, since that assignment wipes the counts and would hide a leak.
    const stub::Library& lib = library();
    EXPECT_EQ(lib.live_devices, 0) << "MTP devices not released";
    EXPECT_EQ(lib.live_files, 0) << "file records not destroyed";
    EXPECT_EQ(lib.live_contexts, 0) << "libusb contexts not exited";
    EXPECT_EQ(lib.live_lists, 0) << "libusb device lists not freed";
    EXPECT_EQ(lib.live_usb_devices, 0) << "libusb devices not unreferenced";
    EXPECT_EQ(lib.live_handles, 0) << "libusb handles not closed";
    // Compared with an empty list rather than tested with empty(), so a failure prints the
    // recorded entries.
    EXPECT_EQ(lib.misuse, std::vector<std::string>{});
}

class MtpShimTest : public testing::Test {
  protected:
    void SetUp() override { library() = {}; }
    // What the shim frees with free() is checked by LeakSanitizer at exit.
    void TearDown() override { expect_settled(); }
};

// With kPhone opened; the calls made to open it are forgotten.
class DeviceTest : public MtpShimTest {
  protected:
    // The base SetUp has to come first because it replaces the whole stub state, which would drop
    // the raw device set here. If opening fails, the ASSERT ends SetUp and GoogleTest skips the
    // test body, so no test uses a null device.
    void SetUp() override {
        MtpShimTest::SetUp();
        library().raw = {kPhone};
        auto opened = mtp::NativeDevice::open(info(kPhone));
        ASSERT_TRUE(opened) << opened.error().text();
        device = std::move(*opened);
        library().calls.clear();
    }
    void TearDown() override {
        // The device must be released before the base class checks the counts, or it would itself
        // be reported as not released.
        device.reset();
        MtpShimTest::TearDown();
    }

    std::unique_ptr<mtp::NativeDevice> device;
};

TEST_F(MtpShimTest, ScanReportsRawDevicesWithTheirUsbStrings) {
    const stub::RawDevice second{1, 12, 0x1234, 0x5679, "Second Vendor"};
    struct Case {
        std::string name;
        LIBMTP_error_number_t detect;
        std::vector<stub::RawDevice> raw;
        std::vector<stub::UsbDevice> usb;
        std::string outcome;
        std::vector<model::DeviceInfo> devices;
    };
    // Manufacturer and product fall back separately: without a product string the row still
    // expects "Acme", but with "MTP 设备" as product. When libusb cannot open the device or its ids
    // differ, both fall back, the manufacturer to libmtp's "Table Vendor". The first two rows
    // leave devices in the stub although detection reports an error, so a scan that ignored the
    // error code would return them.
    const std::vector<Case> cases = {
        {"no device attached is an empty scan",
         LIBMTP_ERROR_NO_DEVICE_ATTACHED,
         {kPhone},
         {kPhoneUsb},
         "ok",
         {}},
        {"any other detection failure",
         LIBMTP_ERROR_CONNECTING,
         {kPhone},
         {kPhoneUsb},
         "mtp.discovery_failed: 无法扫描 USB "
         "设备。请检查数据线、手机授权及其他文件传输应用是否正在占用设备。",
         {}},
        {"strings read through libusb",
         LIBMTP_ERROR_NONE,
         {kPhone},
         {kPhoneUsb},
         "ok",
         {{"3:9", 3, 9, 0x1234, 0x5678, "Acme", "Phone X", std::nullopt}}},
        {"libusb cannot open the device",
         LIBMTP_ERROR_NONE,
         {kPhone},
         {changed(kPhoneUsb, [](auto& u) { u.open_fails = true; })},
         "ok",
         {{"3:9", 3, 9, 0x1234, 0x5678, "Table Vendor", "MTP 设备", std::nullopt}}},
        {"no product string",
         LIBMTP_ERROR_NONE,
         {kPhone},
         {changed(kPhoneUsb, [](auto& u) { u.product_index = 0; })},
         "ok",
         {{"3:9", 3, 9, 0x1234, 0x5678, "Acme", "MTP 设备", std::nullopt}}},
        {"USB device at the address has other ids",
         LIBMTP_ERROR_NONE,
         {kPhone},
         {changed(kPhoneUsb, [](auto& u) { u.product = 0x5679; })},
         "ok",
         {{"3:9", 3, 9, 0x1234, 0x5678, "Table Vendor", "MTP 设备", std::nullopt}}},
        {"libmtp's order, each device with its own strings",
         LIBMTP_ERROR_NONE,
         {kPhone, second},
         {kPhoneUsb},
         "ok",
         {{"3:9", 3, 9, 0x1234, 0x5678, "Acme", "Phone X", std::nullopt},
          {"1:12", 1, 12, 0x1234, 0x5679, "Second Vendor", "MTP 设备", std::nullopt}}},
        {"vendor name not UTF-8",
         LIBMTP_ERROR_NONE,
         {{200, 255, 1, 2, "Caf\xe9"}},
         {},
         "ok",
         {{"200:255", 200, 255, 1, 2, "Caf\uFFFD", "MTP 设备", std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the complete state; fields not named here return to their defaults, so nothing
        // carries over from the previous row. That is also why each row settles its counts before
        // the loop goes on.
        library() = {.detect = c.detect, .raw = c.raw, .usb = c.usb};
        auto devices = mtp::scan();
        EXPECT_EQ(outcome(devices), c.outcome);
        if (devices) {
            EXPECT_EQ(model::to_json(*devices), model::to_json(c.devices));
        }
        expect_settled();
    }
}

TEST_F(MtpShimTest, PresenceNeedsBusAddressAndIds) {
    // Has the phone's vendor and product ids but sits at 1:2, so in the first row the search must
    // pass over it and go on to the real match.
    const stub::UsbDevice other{.bus = 1, .address = 2, .vendor = 0x1234, .product = 0x5678};
    auto with = [](auto change) {
        model::DeviceInfo device = info(kPhone);
        change(device);
        return device;
    };
    struct Case {
        std::string name;
        std::vector<stub::UsbDevice> usb;
        model::DeviceInfo device;
        std::string outcome;  // "present", "absent" or the fault
        bool init_fails = false;
        bool list_fails = false;
    };
    const std::string fault = "usb.discovery_failed: 暂时无法检查 USB 连接。";
    // Each mismatch row changes one field only, so each field is shown to matter by itself. Bus 3
    // + 256 = 259 has 3 as its low byte: if the bus were cut to a byte before comparing, it would
    // wrongly match the phone on bus 3. The last two rows expect a fault and not "absent", because
    // a failed check does not show that the phone is gone.
    const std::vector<Case> cases = {
        {"all four match", {other, kPhoneUsb}, info(kPhone), "present"},
        {"other bus", {kPhoneUsb}, with([](auto& d) { d.bus = 4; }), "absent"},
        {"bus beyond a byte", {kPhoneUsb}, with([](auto& d) { d.bus = 3 + 256; }), "absent"},
        {"other address", {kPhoneUsb}, with([](auto& d) { d.address = 10; }), "absent"},
        {"other vendor", {kPhoneUsb}, with([](auto& d) { d.vendor = 0x1235; }), "absent"},
        {"other product", {kPhoneUsb}, with([](auto& d) { d.product = 0x5679; }), "absent"},
        {"descriptor unreadable",
         {changed(kPhoneUsb, [](auto& u) { u.descriptor_fails = true; })},
         info(kPhone),
         "absent"},
        {"no USB device", {}, info(kPhone), "absent"},
        {"libusb does not start", {kPhoneUsb}, info(kPhone), fault, true},
        {"device list unreadable", {kPhoneUsb}, info(kPhone), fault, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library() = {.usb_init_fails = c.init_fails, .usb_list_fails = c.list_fails, .usb = c.usb};
        auto present = mtp::present(c.device);
        // Two questions are asked in turn: whether the check worked at all, then what it found. A
        // result that holds false is a successful check of an absent device.
        EXPECT_EQ(present ? (*present ? "present" : "absent") : present.error().text(), c.outcome);
        expect_settled();
    }
}

TEST_F(MtpShimTest, UsbStringsEndAtTheCountLibusbReturns) {
    struct Case {
        std::string name;
        stub::UsbDevice usb;
        int length;
        std::string manufacturer, product;
    };
    // The expected content of a buffer that was never written: all 32 bytes still 'x', with no
    // terminator among them.
    const std::string untouched(32, 'x');
    // The length counts the terminating NUL. With 5, "Acme" just fits, while "Phone X" is cut to
    // the four characters "Phon". Index 7 has no entry in the phone's string table, so that read
    // fails and leaves an empty string, unlike a failed open, which leaves both buffers alone.
    const std::vector<Case> cases = {
        {"both strings", kPhoneUsb, 32, "Acme", "Phone X"},
        {"cut to length - 1", kPhoneUsb, 5, "Acme", "Phon"},
        {"descriptor index 0", changed(kPhoneUsb, [](auto& u) { u.manufacturer_index = 0; }), 32,
         "", "Phone X"},
        {"string read fails", changed(kPhoneUsb, [](auto& u) { u.product_index = 7; }), 32, "Acme",
         ""},
        {"libusb cannot open the device", changed(kPhoneUsb, [](auto& u) { u.open_fails = true; }),
         32, untouched, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library() = {.usb = {c.usb}};
        char manufacturer[32];
        char product[32];
        // The filler makes a missing terminator visible: "Acme" without its NUL would read back as
        // "Acme" followed by x's.
        memset(manufacturer, 'x', sizeof manufacturer);
        memset(product, 'x', sizeof product);
        // The result is 1 in each row, even when no string could be read, so callers cannot take
        // it as a sign that the buffers were filled.
        EXPECT_EQ(tc_usb(3, 9, 0x1234, 0x5678, manufacturer, product, c.length), 1);
        // strnlen stops at the end of the buffer; building the string from the bare pointer would
        // run past it in the row where nothing is written.
        EXPECT_EQ(std::string(manufacturer, strnlen(manufacturer, sizeof manufacturer)),
                  c.manufacturer);
        EXPECT_EQ(std::string(product, strnlen(product, sizeof product)), c.product);
        expect_settled();
    }
}

TEST_F(MtpShimTest, OpenTakesOnlyTheDeviceScanned) {
    auto at = [](std::uint32_t bus, std::uint8_t address, std::uint16_t product) {
        return stub::RawDevice{bus, address, kPhone.vendor, product, "Table Vendor"};
    };
    struct Case {
        std::string name;
        std::vector<stub::RawDevice> raw;
        std::string outcome;
        // Kept apart from the outcome because a wrong device must be turned down before libmtp
        // opens it, not opened and then dropped.
        std::string opened;  // bus:address libmtp was asked to open, "" for none
        LIBMTP_error_number_t detect = LIBMTP_ERROR_NONE;
        bool open_fails = false;
    };
    // The first device at the scanned address decides. In the "other product" row 3:9 is listed
    // with product 0x5679 and then again as kPhone, yet the answer is kGone and nothing is opened.
    const std::vector<Case> cases = {
        {"matching device among others", {at(3, 8, 0x5678), at(2, 9, 0x5678), kPhone}, "ok", "3:9"},
        {"nothing at the address", {at(3, 8, 0x5678), at(2, 9, 0x5678)}, kOpenFailed, ""},
        {"other product at the address", {at(3, 9, 0x5679), kPhone}, kGone, ""},
        {"other vendor at the address", {{3, 9, 0x1235, 0x5678, "V"}}, kGone, ""},
        {"detection fails", {kPhone}, kOpenFailed, "", LIBMTP_ERROR_USB_LAYER},
        {"no device attached", {}, kOpenFailed, "", LIBMTP_ERROR_NO_DEVICE_ATTACHED},
        {"libmtp cannot open it", {kPhone}, kOpenFailed, "3:9", LIBMTP_ERROR_NONE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library() = {.detect = c.detect, .raw = c.raw, .open_fails = c.open_fails};
        // An opened device lives only in the temporary result and is released at the end of this
        // statement, so the counts are already settled when they are checked below.
        EXPECT_EQ(outcome(mtp::NativeDevice::open(info(kPhone))), c.outcome);
        const auto& opened = library().opened;
        EXPECT_EQ(opened ? std::to_string(opened->bus) + ":" + std::to_string(opened->address) : "",
                  c.opened);
        expect_settled();
    }
}

TEST_F(DeviceTest, FaultCarriesTheFirstErrorText) {
    struct Case {
        std::string name;
        std::vector<std::optional<std::string>> failure;
        std::string message;
    };
    // Only the first entry of the error stack is used: if it has no text, the general wording
    // appears and "Second" is not tried. Of 1500 characters, 1023 come back, which with a
    // terminating NUL makes 1024 bytes.
    const std::vector<Case> cases = {
        {"first of two", {"Disk full", "Second"}, failed("Disk full")},
        {"empty stack", {}, failed("设备没有完成操作")},
        {"entry without text", {std::nullopt, "Second"}, failed("设备没有完成操作")},
        {"not UTF-8", {"Bad \xff name"}, failed("Bad \uFFFD name")},
        {"longer than the buffer", {std::string(1500, 'a')}, failed(std::string(1023, 'a'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the failure settings change between rows. Replacing the whole state, as the scan
        // tests do, would also wipe the count of the device the fixture still holds open.
        library().failing = true;
        library().failure = c.failure;
        EXPECT_EQ(outcome(device->mkdir("Photos", kStorage, model::kRootFolder)), c.message);
    }
}

TEST_F(DeviceTest, EveryOperationStartsWithAClearedStack) {
    using Run = std::function<std::string(mtp::NativeDevice&)>;
    // The operations return different result types, so each row reduces its own to text and all
    // fit one signature.
    struct Case {
        std::string name;
        Run run;
    };
    const std::vector<Case> cases = {
        {"storages", [](auto& d) { return outcome(d.storages()); }},
        {"list that returns entries", [](auto& d) { return outcome(d.list(kStorage, 10)); }},
        {"metadata", [](auto& d) { return outcome(d.metadata(11)); }},
        {"upload",
         [](auto& d) {
             progress::Progress p;
             std::uint32_t created = 0;
             return outcome(d.upload(7, "a.txt", 1, kStorage, 10, p, created));
         }},
        {"download",
         [](auto& d) {
             progress::Progress p;
             return outcome(d.download(11, 7, p));
         }},
        {"mkdir", [](auto& d) { return outcome(d.mkdir("Photos", kStorage, 10)); }},
        {"remove", [](auto& d) { return outcome(d.remove(11)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool failing : {false, true}) {
            library().files = {{.id = 11, .parent = 10, .storage = kStorage, .name = "a.txt"}};
            library().new_id = 12;
            // Stands for an error left by an earlier call. As faults carry the first text on the
            // stack, an operation that did not clear it would report "Stale" instead of "Now".
            library().errors = {"Stale"};
            library().failing = failing;
            library().failure = {"Now"};
            EXPECT_EQ(c.run(*device), failing ? failed("Now") : "ok");
        }
    }
}

TEST_F(DeviceTest, ListingMapsLibmtpRecords) {
    // The second record has no name and a size beyond 32 bits; the third sets neither time nor
    // type. They should come out as an empty name, the full 5'000'000'000, a time of 0 and not a
    // folder.
    library().files = {
        {.id = 10,
         .parent = 0,
         .storage = kStorage,
         .name = "DCIM",
         .modified = 1700000000,
         .type = LIBMTP_FILETYPE_FOLDER},
        {.id = 11,
         .parent = 10,
         .storage = kStorage,
         .size = 5'000'000'000,
         .modified = 1,
         .type = LIBMTP_FILETYPE_JPEG},
        {.id = 12, .parent = 10, .storage = kStorage, .name = "notes.txt", .size = 3},
    };
    const std::vector<model::Entry> expected = {
        {10, 0, kStorage, "DCIM", 0, 1700000000, true},
        {11, 10, kStorage, "", 5'000'000'000, 1, false},
        {12, 10, kStorage, "notes.txt", 3, 0, false},
    };
    auto entries = device->list(kStorage, model::kRootFolder);
    ASSERT_TRUE(entries) << entries.error().text();
    // Must stop the test on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(entries->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ((*entries)[i].to_json(), expected[i].to_json());
    // libmtp takes the root as it is for a listing.
    EXPECT_EQ(library().listed_storage, kStorage);
    EXPECT_EQ(library().listed_folder, model::kRootFolder);

    // A single lookup has to give the same entry as the listing did for that object.
    auto entry = device->metadata(11);
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_EQ(entry->to_json(), expected[1].to_json());
}

TEST_F(DeviceTest, StoragesInTheDevicesOrder) {
    library().storages = {{kStorage, "Internal", 64'000'000'000, 1000},
                          {0x20001, std::nullopt, 2, 1}};
    auto storages = device->storages();
    ASSERT_TRUE(storages) << storages.error().text();
    ASSERT_EQ(storages->size(), 2u);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ((*storages)[0].to_json(),
              (model::Storage{kStorage, "Internal", 64'000'000'000, 1000}.to_json()));
    EXPECT_EQ((*storages)[1].to_json(), (model::Storage{0x20001, "", 2, 1}.to_json()));
}

TEST_F(DeviceTest, UploadAndMkdirGiveLibmtpTheRootAsFolderZero) {
    struct Case {
        std::uint32_t parent;
        std::uint32_t libmtp_parent;
    };
    // The root is turned into 0 on its way to libmtp, while an ordinary folder such as 42 passes
    // through unchanged.
    for (const Case& c : {Case{model::kRootFolder, 0}, Case{42, 42}}) {
        SCOPED_TRACE(c.parent);
        progress::Progress p;
        std::uint32_t created = 0;
        library().new_id = 777;
        auto object = device->upload(7, "photo.jpg", 1234, kStorage, c.parent, p, created);
        EXPECT_EQ(outcome(object), "ok");
        if (object) {
            EXPECT_EQ(*object, 777u);
        }
        EXPECT_EQ(library().fd, 7);
        // The type stays unknown even for a name ending in ".jpg": the shim does not derive it
        // from the extension.
        EXPECT_EQ(library().sent, (stub::File{.parent = c.libmtp_parent,
                                              .storage = kStorage,
                                              .name = "photo.jpg",
                                              .size = 1234,
                                              .type = LIBMTP_FILETYPE_UNKNOWN}));

        // A different id from the upload's, so an answer left over from that call cannot pass for
        // the folder's.
        library().new_id = 778;
        auto folder = device->mkdir("Photos", kStorage, c.parent);
        EXPECT_EQ(outcome(folder), "ok");
        if (folder) {
            EXPECT_EQ(*folder, 778u);
        }
        EXPECT_EQ(library().created,
                  (stub::File{.parent = c.libmtp_parent, .storage = kStorage, .name = "Photos"}));
    }
}

TEST_F(DeviceTest, NameWithNulNeverReachesTheDevice) {
    // The length is given because a constructor that takes only the pointer would stop at the NUL
    // and yield "a". A C interface would cut the name the same way, and the object would be made
    // under a name nobody asked for.
    const std::string name("a\0b", 3);
    progress::Progress p;
    std::uint32_t created = 0;
    EXPECT_EQ(outcome(device->upload(7, name, 1, kStorage, 10, p, created)),
              "file.invalid_name: 文件名包含无效字符。");
    EXPECT_EQ(outcome(device->mkdir(name, kStorage, 10)),
              "file.invalid_name: 文件夹名称包含无效字符。");
    // Relies on the fixture having cleared the calls made while opening; the list is empty only if
    // both names are refused before libmtp is called.
    EXPECT_EQ(library().calls, std::vector<std::string>{});
}

TEST_F(DeviceTest, ProgressReportsSentBytesAndStopsOnCancel) {
    using Run = std::function<model::Result<void>(mtp::NativeDevice&, progress::Progress&)>;
    std::uint32_t created = 0;
    // Drops the object id so that uploads and downloads share one signature. The id made on the
    // device is still seen through created, which is captured by reference and set back to 0 for
    // each row.
    const Run upload = [&](auto& d, auto& p) -> model::Result<void> {
        auto object = d.upload(7, "a.bin", 300, kStorage, 10, p, created);
        if (!object) return std::unexpected(object.error());
        return {};
    };
    const Run download = [](auto& d, auto& p) { return d.download(11, 7, p); };
    struct Case {
        std::string name;
        Run run;
        // Counts from 0. With 0, the report of 100 is answered 0, then cancel is set, and the
        // report of 200 is answered 1, which ends the transfer.
        std::optional<std::size_t> cancel_after;  // the report after which cancel is set
        std::vector<int> answers;
        std::uint64_t sent;
        std::string outcome;
        std::uint32_t created;  // what the upload reports as made on the device
    };
    // A report that is answered with a stop still counts its bytes: the cancelled upload ends at
    // 200, and the download cancelled after its second report ends at 300 yet fails. A cancelled
    // upload also still gives the id 777, so the caller can find the object left on the device.
    const std::vector<Case> cases = {
        {"upload to the end", upload, std::nullopt, {0, 0, 0}, 300, "ok", 777},
        {"upload cancelled", upload, 0, {0, 1}, 200, failed(stub::kCancelled), 777},
        {"download to the end", download, std::nullopt, {0, 0, 0}, 300, "ok", 0},
        {"download cancelled", download, 1, {0, 0, 1}, 300, failed(stub::kCancelled), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each row, because cancel stays set once a row has used it.
        progress::Progress p;
        p.prepare(10'000, 1);
        created = 0;
        library().new_id = 777;
        library().reports = {100, 200, 300};
        library().report_total = 999;  // libmtp's idea of the size is not passed on
        library().answers.clear();
        // Holds references to this row's p and c, so it must not run after the iteration ends.
        // Each row installs its own before it starts a transfer.
        library().after_report = [&](std::size_t i) {
            // An empty optional never equals an index, so the rows without a cancel point run to
            // the end.
            if (i == c.cancel_after) p.cancel = true;
        };
        EXPECT_EQ(outcome(c.run(*device, p)), c.outcome);
        EXPECT_EQ(library().answers, c.answers);
        EXPECT_EQ(p.sent.load(), c.sent);
        EXPECT_EQ(created, c.created);
    }
}

TEST_F(DeviceTest, IdentityReadsClearTheStackAfterwards) {
    library().friendly = "Kitchen phone";
    library().model = "AC-1";
    library().manufacturer = "Acme Corp";
    library().failing = true;  // the name reads leave errors
    library().failure = {"Name read failed"};
    model::DeviceInfo found = info(kPhone);
    device->identify(found);
    EXPECT_EQ(found.name, "Kitchen phone");
    EXPECT_EQ(found.model, "AC-1");
    EXPECT_EQ(found.manufacturer, "Acme Corp");
    // The names are filled in even though the reads left errors, and identify() removes those
    // errors itself rather than leaving them for a later call.
    EXPECT_EQ(library().errors, (std::vector<std::optional<std::string>>{}));
}

}  // namespace
