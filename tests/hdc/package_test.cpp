// Package reading against archives made by Info-ZIP's zip.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "hdc/package.h"
#include "shell.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::sha256sum;
using test_support::shell;
using test_support::shell_quoted;
using test_support::TempFolder;

std::string outcome(const model::Result<Json>& result) {
    return result ? jsonio::dump(*result) : result.error().text();
}

// "module.json" of `size` bytes: the document, padded with blanks.
std::string manifest(const std::string& app, std::size_t size = 0) {
    std::string text = R"({"app":)" + app + "}";
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

const std::string kDemoApp =
    R"({"bundleName":"com.example.demo","versionCode":1002000,"versionName":"1.2.0"})";

// A package made by zip in its own folder: `member` holding `content`, added
// with `options`.
struct Package {
    TempFolder folder{"tamsel-hap"};
    fs::path path;

    Package(const std::string& content, const std::string& member = "module.json",
            const std::string& options = "", const std::string& name = "entry.hap") {
        path = folder / name;
        fs::path file = folder / "src" / member;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        std::ofstream(folder / "src" / "resources.index") << "resources";
        shell("cd " + shell_quoted(folder / "src") + " && zip -q -X " + options + " " +
              shell_quoted(path) + " " + shell_quoted(member) + " resources.index");
    }
};

struct PackageCase {
    const char* name;
    std::string content;
    std::string expected;  // the record's JSON or the fault
    std::string member = "module.json";
    std::string options = "";
};

void PrintTo(const PackageCase& c, std::ostream* os) {
    *os << c.name;
}

class PackageRead : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageRead, RecordOrFault) {
    const PackageCase& c = GetParam();
    Package package(c.content, c.member, c.options);
    std::string expected = c.expected;
    if (auto at = expected.find("SHA"); at != std::string::npos)
        expected.replace(at, 3, sha256sum(package.path));
    if (auto at = expected.find("SIZE"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(fs::file_size(package.path)));
    EXPECT_EQ(outcome(hdc::files::package(package.path)), expected);
}

const std::string kDemoRecord =
    R"({"bundle":"com.example.demo","sha256":"SHA","size":SIZE,"versionCode":1002000,"versionName":"1.2.0"})";
const std::string kNoManifest = "hdc.invalid_package: HAP 中没有可识别的 module.json。";
const std::string kNoVersion = "hdc.invalid_package: HAP 缺少版本号。";
const std::string kNoBundle = "hdc.invalid_package: HAP 缺少应用包名。";

std::string app_with(const std::string& bundle, const std::string& code) {
    return R"({"bundleName":)" + bundle + R"(,"versionCode":)" + code + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Packages, PackageRead,
    ::testing::Values(
        PackageCase{"TopLevelManifest", manifest(kDemoApp), kDemoRecord},
        PackageCase{"Zip64", manifest(kDemoApp), kDemoRecord, "module.json", "-fz"},
        PackageCase{"ManifestOfExactlyTheLimit", manifest(kDemoApp, 1048576), kDemoRecord},
        PackageCase{"ManifestOneByteOver", manifest(kDemoApp, 1048577),
                    "hdc.invalid_package: 安装包清单过大。"},
        PackageCase{"ManifestInASubFolderOnly", manifest(kDemoApp), kNoManifest,
                    "entry/module.json"},
        PackageCase{"EncryptedManifest", manifest(kDemoApp), kNoManifest, "module.json",
                    "-P secret"},
        PackageCase{"NotJson", "{\"app\":", "hdc.invalid_package: 无法读取 HAP 应用清单。"},
        PackageCase{"AppNotAnObject", R"({"app":[1]})", kNoBundle},
        PackageCase{"AppMissing", R"({"module":{"name":"entry"}})", kNoBundle},
        PackageCase{"TopLevelArray", "[" + manifest(kDemoApp) + "]", kNoBundle},
        PackageCase{"BundleMissing", manifest(R"({"versionCode":1})"), kNoBundle},
        PackageCase{"BundleNotAString", manifest(app_with("7", "1")), kNoBundle},
        PackageCase{"BundleBreaksTheNameRule", manifest(app_with("\"com example\"", "1")),
                    "request.invalid_params: 应用或组件标识无效。"},
        PackageCase{"VersionAsString", manifest(app_with("\"a.b\"", "\"1\"")), kNoVersion},
        PackageCase{"VersionNegative", manifest(app_with("\"a.b\"", "-1")), kNoVersion},
        PackageCase{"VersionWithFraction", manifest(app_with("\"a.b\"", "1.0")), kNoVersion},
        PackageCase{"VersionWithExponent", manifest(app_with("\"a.b\"", "1e3")), kNoVersion},
        PackageCase{"VersionMissing", manifest(R"({"bundleName":"a.b"})"), kNoVersion},
        PackageCase{
            "LargestVersionAndNoName", manifest(app_with("\"a.b\"", "18446744073709551615")),
            R"({"bundle":"a.b","sha256":"SHA","size":SIZE,"versionCode":18446744073709551615,"versionName":null})"},
        PackageCase{
            "VersionNameKeptAsItIs",
            manifest(R"({"bundleName":"a.b","versionCode":0,"versionName":{"x":[1]}})"),
            R"({"bundle":"a.b","sha256":"SHA","size":SIZE,"versionCode":0,"versionName":{"x":[1]}})"}),
    [](const auto& info) { return info.param.name; });

TEST(PackagePath, OnlyAnAbsolutePathOfAHapFile) {
    Package package(manifest(kDemoApp));
    const std::string refused = "hdc.invalid_package: 请选择已签名的 .hap 安装包。";
    fs::copy_file(package.path, package.folder / "ENTRY.HAP");
    fs::copy_file(package.path, package.folder / "entry");
    fs::copy_file(package.path, package.folder / ".hap");
    fs::create_directory(package.folder / "folder.hap");
    EXPECT_TRUE(hdc::files::package(package.folder / "ENTRY.HAP"));
    // A NUL would cut the path short at the package beside it.
    const fs::path holding_nul = package.path.string() + std::string("\0/entry.hap", 11);
    for (const fs::path& path :
         {package.folder / "entry", package.folder / ".hap", package.folder / "folder.hap",
          fs::path("entry.hap"), package.folder / "missing.hap", holding_nul})
        EXPECT_EQ(outcome(hdc::files::package(path)), refused) << path;
    std::ofstream(package.folder / "text.hap") << "not an archive";
    EXPECT_EQ(outcome(hdc::files::package(package.folder / "text.hap")),
              "hdc.invalid_package: 安装包不是有效的 HAP 归档。");
}

TEST(PackageRead, TwoReadingsAgree) {
    Package package(manifest(kDemoApp));
    EXPECT_EQ(hdc::files::package(package.path), hdc::files::package(package.path));
}

// The archive declares 100 bytes of a manifest whose data inflates to 4 MiB of
// blanks before the document: nothing past the declared size is read, so no
// document is found.
TEST(PackageRead, AManifestInflatingPastItsDeclaredSizeIsCutOff) {
    Package package(std::string(4 * 1024 * 1024, ' ') + manifest(kDemoApp));
    shell(
        "python3 -c \"import struct, sys\n"
        "path = sys.argv[1]\n"
        "data = bytearray(open(path, 'rb').read())\n"
        "local = data.find(b'PK\\x03\\x04')\n"
        "central = data.find(b'PK\\x01\\x02')\n"
        "struct.pack_into('<I', data, local + 22, 100)\n"
        "struct.pack_into('<I', data, central + 24, 100)\n"
        "open(path, 'wb').write(data)\" " +
        shell_quoted(package.path));
    EXPECT_EQ(outcome(hdc::files::package(package.path)),
              "hdc.invalid_package: 无法读取 HAP 应用清单。");
}

}  // namespace
