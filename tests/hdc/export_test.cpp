// The debug-data export against the fake device tool, whose "file recv -b"
// copies the simulated app folder as it is, links and FIFOs included.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "disk.h"
#include "hdc/debug_export.h"
#include "hdc/files.h"
#include "hdc_phone.h"
#include "mtp/file_transfer.h"
#include "shell.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::entry_names;
using test_support::read_bytes;
using test_support::sha256sum;
using test_support::shell;
using test_support::shell_quoted;
using test_support::TempFolder;
using test_support::write_bytes;

// Default bundle of the helpers below, and the start of the name that an exported folder gets.
const std::string kBundle = "com.example.demo";

// Folds success and failure into one string, so a single comparison covers both and a failing one
// prints the fault text.
std::string outcome(const model::Result<Json>& result) {
    return result ? "ok" : result.error().text();
}

// `provision` decides whether the export accepts the app: "debug" passes, while the NotDebuggable
// case is refused with "release". The label mixes Chinese text, quotes, a tab and an accented
// letter, so the details stored in the manifest need JSON escapes as well as raw UTF-8.
Json details(const std::string& bundle, const std::string& provision = "debug") {
    Json app = fake_hdc::demo_app_details();
    app["name"] = bundle;
    app["applicationInfo"]["appProvisionType"] = provision;
    app["label"] = "演示 \"app\"\t\u00e9";
    return app;
}

// `bundle` serves both as the key of the app and as the name inside its details, so the two agree
// for whatever bundle a test picks.
Json phone_state(const std::string& bundle = kBundle, const std::string& provision = "debug") {
    return {{"devices", {{{"id", "SER1"}, {"state", "Connected"}}}},
            {"apps", {{bundle, details(bundle, provision)}}}};
}

// The default argument is evaluated at each call, so a tool made without a flag gets a new one,
// which starts as false.
hdc::Tool tool(std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>()) {
    return hdc::Tool{fake_hdc::Phone::kTool, std::move(cancel)};
}

// The app folder on the simulated phone.
fs::path sandbox(const fake_hdc::Phone& phone, const std::string& bundle = kBundle) {
    // Calling this twice for one bundle is harmless, because create_directories accepts a folder
    // that exists. The refusal cases depend on it when they add to a folder that already holds
    // a.txt.
    fs::path folder = phone.folder() / "sandbox" / bundle;
    fs::create_directories(folder);
    return folder;
}

// The device check is `hdc::Tool::execute`'s, so it is not among them.
const std::vector<std::string> kProbeAndCopy = {"bm dump -n " + kBundle,
                                                "ls data/storage/el2/base/", "file recv"};

TEST(DebugExport, CopiesTheAppFolderWithAManifest) {
    TempFolder folder;
    fake_hdc::Phone phone(phone_state());
    fs::path app = sandbox(phone);
    write_bytes(app / "a.txt", "hello");
    // The capital Z matters for the order checked below: it is 0x5a and sorts before "a" (0x61)
    // when names are compared byte by byte.
    write_bytes(app / "Zeta" / "inner.bin", std::string(200000, '\x7f'));
    write_bytes(app / "b" / "c" / "d.txt", "deep");
    write_bytes(app / "数据.txt", "数据");
    fs::create_directory(app / "empty");

    auto exported = hdc::files::export_debug(tool(), "SER1", kBundle, folder.path().string());
    ASSERT_TRUE(exported) << exported.error().text();
    const fs::path path = (*exported)["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), folder.path());
    EXPECT_TRUE(path.filename().string().starts_with(kBundle + "-debug-data-"));
    EXPECT_EQ((*exported)["files"], 4);
    // Only file contents count: 5 + 200000 + 4 + 6 = 200015, as the two Chinese characters take
    // three UTF-8 bytes each. Folders add nothing here or to "files", which is 4 although the
    // manifest lists 9 entries.
    EXPECT_EQ((*exported)["bytes"], 5 + 200000 + 4 + std::string("数据").size());
    EXPECT_EQ((*exported)["message"],
              "调试应用数据副本已保存；不包含全部应用状态，不保证运行中数据库的一致性。");
    // The export is the single entry, so no working folder is left beside it.
    EXPECT_EQ(entry_names(folder.path()), std::vector<std::string>{path.filename().string()});
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(phone.commands(), kProbeAndCopy);

    const std::string text = read_bytes(path / "manifest.json");
    // Python parses the manifest and prints it again with sorted keys, an indent of two and
    // unescaped non-ASCII text. Comparing the raw text pins the layout too: a changed key order,
    // an escaped character or a newline at the end would fail.
    EXPECT_EQ(text, shell("python3 -c \"import json, sys\n"
                          "data = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                          "sys.stdout.write(json.dumps(data, indent=2, sort_keys=True, "
                          "ensure_ascii=False))\" " +
                          shell_quoted(path / "manifest.json")));
    Json manifest = Json::parse(text);
    std::vector<std::string> listed;
    for (const Json& entry : manifest["files"]) {
        listed.push_back(entry["path"]);
        // A folder's entry must equal these three fields exactly, so it carries no "sha256".
        if (entry.contains("folder")) {
            EXPECT_EQ(entry, Json({{"path", entry["path"]}, {"folder", true}, {"size", 0}}));
        } else {
            EXPECT_EQ(entry["sha256"], sha256sum(path / entry["path"].get<std::string>()));
            EXPECT_EQ(entry["size"], fs::file_size(path / entry["path"].get<std::string>()));
        }
    }
    // A folder comes before its contents, and names follow their bytes. The Chinese name is last
    // because its UTF-8 lead byte is above all ASCII letters.
    EXPECT_EQ(listed, (std::vector<std::string>{"base", "base/Zeta", "base/Zeta/inner.bin",
                                                "base/a.txt", "base/b", "base/b/c",
                                                "base/b/c/d.txt", "base/empty", "base/数据.txt"}));
    EXPECT_TRUE(manifest["createdAtUnixMillis"].is_string());
    // What is removed was checked above or changes with time, and the details are long. The
    // remainder is constant and can be compared as one line of text.
    manifest.erase("files");
    manifest.erase("createdAtUnixMillis");
    manifest["application"].erase("details");
    EXPECT_EQ(
        jsonio::dump(manifest),
        R"({"application":{"abilities":[{"module":"entry","name":"EntryAbility"}],"bundle":"com.example.demo","debug":true,"versionCode":1002000,"versionName":"1.2.0"},"consistency":"live-file-copy","kind":"tamsel-debug-data-export","schemaVersion":1,"sourcePath":"data/storage/el2/base","target":"SER1"})");
}

struct RefusalCase {
    const char* name;
    // Runs after the phone exists and a.txt is in the app folder, so it can replace the phone's
    // state or add entries.
    std::function<void(fake_hdc::Phone&)> prepare;
    std::string fault;
    // Shows how far the export got: the unsuitable app stops it after the first probe, while bad
    // contents are found only after the copy.
    std::vector<std::string> commands;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class DebugExportRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Nothing is left in the chosen folder, whatever the refusal.
TEST_P(DebugExportRefusal, LeavesNothingBehind) {
    const RefusalCase& c = GetParam();
    TempFolder folder;
    fake_hdc::Phone phone(phone_state());
    write_bytes(sandbox(phone) / "a.txt", "a");
    c.prepare(phone);
    EXPECT_EQ(outcome(hdc::files::export_debug(tool(), "SER1", kBundle, folder.path().string())),
              c.fault);
    // This would also list a partly filled working folder, so it covers the cleanup after a copy
    // that was made and then rejected.
    EXPECT_TRUE(entry_names(folder.path()).empty());
    EXPECT_EQ(phone.commands(), c.commands);
}

const std::string kSpecial =
    "hdc.invalid_backup: 导出结果包含符号链接或特殊文件，未保存为完整副本。";
// Shared by two limits: too many entries in the cases below, and folders nested too deep in the
// ManifestFiles test.
const std::string kTooLarge = "hdc.backup_too_large: 数据条目过多，请改用按文件夹导出。";

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugExportRefusal,
    ::testing::Values(
        RefusalCase{"NotDebuggable",
                    [](auto& p) { p.write(phone_state(kBundle, "release")); },
                    "hdc.backup_unavailable: 该应用不是调试签名应用，官方 HDC "
                    "不开放其私有数据。可在手机系统备份中处理。",
                    {"bm dump -n " + kBundle}},
        RefusalCase{"SymbolicLink",
                    [](auto& p) { fs::create_symlink("/etc/passwd", sandbox(p) / "x"); }, kSpecial,
                    kProbeAndCopy},
        RefusalCase{"DeepSymbolicLink",
                    [](auto& p) {
                        fs::create_directories(sandbox(p) / "d" / "e");
                        // The link points to a folder and lies two levels down. A walk that looked
                        // only at the top level would miss it, and one that followed links would
                        // wander through the root file system.
                        fs::create_directory_symlink("/", sandbox(p) / "d" / "e" / "root");
                    },
                    kSpecial, kProbeAndCopy},
        RefusalCase{"Fifo", [](auto& p) { ::mkfifo((sandbox(p) / "pipe").c_str(), 0600); },
                    kSpecial, kProbeAndCopy},
        RefusalCase{"OneEntryTooMany",
                    // base, a.txt, many and 99,998 files: 100,001.
                    [](auto& p) {
                        Json state = phone_state();
                        // `write` replaces the phone's state but leaves a.txt in the app folder,
                        // which is why that file is part of the sum above.
                        state["extra_files"] = 99998;
                        p.write(state);
                    },
                    kTooLarge, kProbeAndCopy}),
    [](const auto& info) { return info.param.name; });

TEST(DebugExport, ExactlyTheEntryLimitPasses) {
    TempFolder folder;
    Json state = phone_state();
    state["extra_files"] = 99997;  // with base, a.txt and many: 100,000
    fake_hdc::Phone phone(state);
    write_bytes(sandbox(phone) / "a.txt", "a");
    auto exported = hdc::files::export_debug(tool(), "SER1", kBundle, folder.path().string());
    ASSERT_TRUE(exported) << exported.error().text();
    // The 99,997 extra files plus a.txt. The folders base and many count toward the entry limit
    // but not as files.
    EXPECT_EQ((*exported)["files"], 99998);
}

// Refused before the copy: the name could never be published.
TEST(DebugExport, AFinalNameTooLongIsRefusedBeforeTheCopy) {
    TempFolder folder;
    // The bundle has 244 characters, which still fits a file name limit of 255, so the simulated
    // app folder can be created. Adding "-debug-data-" gives 256, too long even before the time
    // stamp.
    const std::string bundle = "com." + std::string(240, 'x');
    fake_hdc::Phone phone(phone_state(bundle));
    sandbox(phone, bundle);
    EXPECT_EQ(outcome(hdc::files::export_debug(tool(), "SER1", bundle, folder.path().string())),
              "file.save_failed: " + std::string(file_transfer::kFolderRefused) +
                  os::Error{ENAMETOOLONG}.text());
    EXPECT_EQ(phone.commands(),
              (std::vector<std::string>{"bm dump -n " + bundle, "ls data/storage/el2/base/"}));
    EXPECT_TRUE(entry_names(folder.path()).empty());
}

// Every name the export could take in the next seconds already exists.
TEST(DebugExport, AnExistingFinalNameIsLeftUntouched) {
    TempFolder folder;
    fake_hdc::Phone phone(phone_state());
    write_bytes(sandbox(phone) / "a.txt", "a");
    // Final names end in a millisecond stamp, so 10,000 consecutive names cover ten seconds from
    // here. The export has to reach its final step within that time for the collision to happen.
    const long long now = std::stoll(hdc::files::stamp());
    for (long long stamp = now; stamp < now + 10000; ++stamp)
        fs::create_directory(folder / (kBundle + "-debug-data-" + std::to_string(stamp)));
    // The other folders stay empty on purpose: a plain POSIX rename replaces an empty folder
    // without an error, so EEXIST shows that the export refuses even those. The file in the last
    // one shows that contents survive.
    write_bytes(folder / (kBundle + "-debug-data-" + std::to_string(now + 9999)) / "kept", "kept");
    EXPECT_EQ(outcome(hdc::files::export_debug(tool(), "SER1", kBundle, folder.path().string())),
              "file.save_failed: " + std::string(file_transfer::kFolderRefused) +
                  os::Error{EEXIST}.text());
    auto left = entry_names(folder.path());
    EXPECT_EQ(left.size(), 10000u);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](const auto& name) { return name.starts_with(".tamsel-backup-"); }));
    EXPECT_EQ(read_bytes(folder / (kBundle + "-debug-data-" + std::to_string(now + 9999)) / "kept"),
              "kept");
}

TEST(ManifestFiles, StopsWhenCancelledAndAtTheDepthLimit) {
    TempFolder root;
    fs::path deepest = root / "base";
    // Starts at 1 because base is itself a level. With a limit of 3 the tree would be base, base/d
    // and base/d/d, which gives as many entries as the limit.
    for (std::size_t depth = 1; depth < hdc::files::kMaxManifestDepth; ++depth) deepest /= "d";
    fs::create_directories(deepest);
    std::vector<hdc::files::ManifestEntry> entries;
    auto go = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(hdc::files::manifest_files(root.path(), root / "base", entries, go));
    EXPECT_EQ(entries.size(), hdc::files::kMaxManifestDepth);

    // One level more than allowed, with the entry count still far below its own limit, so the
    // depth alone causes the refusal.
    fs::create_directory(deepest / "d");
    entries.clear();
    EXPECT_EQ(hdc::files::manifest_files(root.path(), root / "base", entries, go).error().text(),
              kTooLarge);

    entries.clear();
    // The flag is up before the walk starts, and the tree is still too deep. The cancel must
    // therefore be noticed first, before an entry is recorded.
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(
        hdc::files::manifest_files(root.path(), root / "base", entries, cancelled).error().text(),
        "operation.cancelled: 数据导出已取消。");
    EXPECT_TRUE(entries.empty());
}

}  // namespace
