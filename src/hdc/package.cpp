#include "hdc/package.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <string>

#include "base/jsonio.h"
#include "base/record.h"
#include "base/text.h"
#include "hdc/data.h"
#include "hdc/files.h"

namespace hdc::files {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kManifestDepth = 64;

std::unexpected<model::Fault> invalid(const char* message) {
    return std::unexpected(model::Fault::make("hdc.invalid_package", message));
}

// The text after the last "." of the name; none for a name without a "."
// after its first character.
std::string extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string found = name.substr(dot + 1);
    for (char& c : found)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return found;
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Member = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

// The content of the top-level "module.json", at most one byte past the limit.
model::Result<std::string> manifest(zip_t* archive) {
    zip_int64_t index = zip_name_locate(archive, "module.json", ZIP_FL_ENC_RAW);
    zip_stat_t info;
    zip_stat_init(&info);
    Member member(index < 0 ? nullptr : zip_fopen_index(archive, index, 0), zip_fclose);
    if (!member || zip_stat_index(archive, index, 0, &info) != 0 || !(info.valid & ZIP_STAT_SIZE))
        return invalid("HAP 中没有可识别的 module.json。");
    if (info.size > kManifestLimit) return invalid("安装包清单过大。");
    // Read in pieces: the declared size may be a lie, and most manifests are small.
    std::string content;
    char piece[16 * 1024];
    while (content.size() <= kManifestLimit) {
        std::size_t wanted = std::min(sizeof piece, kManifestLimit + 1 - content.size());
        zip_int64_t n = zip_fread(member.get(), piece, wanted);
        if (n < 0)
            return std::unexpected(
                model::Fault::io(std::string_view(zip_file_strerror(member.get()))));
        if (n == 0) break;
        content.append(piece, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace

model::Result<Json> package(const fs::path& path) {
    struct stat info {};
    const std::string name = path.filename().string();
    if (!os::whole_path(path.native()) || !path.is_absolute() ||
        ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !text::valid_utf8(name) || extension(name) != "hap")
        return invalid("请选择已签名的 .hap 安装包。");
    auto file = os::open_regular(path.string());
    if (!file) return std::unexpected(model::Fault::io(file.error().number));
    if (::fstat(file->get(), &info) != 0) return std::unexpected(model::Fault::io(errno));
    auto digest = hash_reader(file->get());
    if (!digest) return std::unexpected(digest.error());
    if (::lseek(file->get(), 0, SEEK_SET) != 0) return std::unexpected(model::Fault::io(errno));

    int error = 0;
    // The archive takes the descriptor over and closes it.
    Archive archive(zip_fdopen(file->get(), ZIP_RDONLY, &error), zip_discard);
    if (!archive) return invalid("安装包不是有效的 HAP 归档。");
    file->release();
    auto content = manifest(archive.get());
    if (!content) return std::unexpected(content.error());
    auto document = jsonio::parse(*content, kManifestDepth);
    if (!document) return invalid("无法读取 HAP 应用清单。");

    static const Json kNone;
    auto app = document->is_object() ? document->find("app") : document->end();
    const Json& fields = app != document->end() && app->is_object() ? *app : kNone;
    auto bundle = fields.is_object() ? record::member(fields, "bundleName") : std::unexpected("");
    auto bundle_name = bundle ? record::string(**bundle) : std::unexpected(bundle.error());
    if (!bundle_name) return invalid("HAP 缺少应用包名。");
    if (auto named = hdc_data::identifier(*bundle_name); !named)
        return std::unexpected(named.error());
    auto code = fields.is_object() ? record::member(fields, "versionCode") : std::unexpected("");
    auto version_code = code ? record::u64(**code) : std::unexpected(code.error());
    if (!version_code) return invalid("HAP 缺少版本号。");
    auto version_name = fields.find("versionName");
    return Json{{"bundle", *bundle_name},
                {"versionCode", *version_code},
                {"versionName", version_name == fields.end() ? Json(nullptr) : *version_name},
                {"sha256", *digest},
                {"size", static_cast<std::uint64_t>(info.st_size)}};
}

}  // namespace hdc::files
