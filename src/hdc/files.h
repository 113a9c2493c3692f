// Files that administration jobs bring from the phone to a folder the user
// chose: screenshots, device logs and bug reports; and the helpers they share
// with package reading and the debug-data export: the time stamp, the SHA-256
// digest, the folder check and the publishing of a finished file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/model.h"
#include "base/os.h"
#include "hdc/tool.h"

namespace hdc::files {

using Json = nlohmann::json;

// A folder the user chose, checked and resolved.
struct Folder {
    std::filesystem::path path;  // the real path
    os::Fd fd;                   // the folder, open
};

// `directory` must be an absolute path of an existing folder (links followed):
// "file.invalid_directory" otherwise; resolved to its real path and opened.
model::Result<Folder> chosen_folder(const std::string& directory);

// A new hidden file ".tmpXXXXXX" in the folder, owner read and write only.
model::Result<os::Temporary> temporary_file(const Folder& folder);

// Publishes a finished temporary file of `final_path`'s folder under that path,
// never replacing an existing entry; the saved-file record {`path`, `bytes`,
// `sha256`}. Consumes the file: on failure it is deleted.
model::Result<Json> save(os::Temporary file, const std::filesystem::path& final_path);

// Milliseconds since 1970-01-01 00:00 UTC in decimal; "0" before that moment.
std::string stamp();

// A SHA-256 digest fed piece by piece.
class Sha256 {
  public:
    static model::Result<Sha256> make();
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; ends the digest.
    std::string hex();

  private:
    explicit Sha256(EVP_MD_CTX* context) : context_(context, EVP_MD_CTX_free) {}
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// SHA-256 of a regular file, 64 lower-case hexadecimal digits.
model::Result<std::string> hash(const std::filesystem::path& path);
// SHA-256 of what is left to read of an open file, read in 64 KiB pieces.
model::Result<std::string> hash_reader(int fd);
// `hash_reader` of `from` that also writes every piece read to `to`: the
// digest is of the bytes copied.
model::Result<std::string> copy_reader(int from, int to);

// The check of a screenshot: the open file, read from its current position,
// must hold one PNG image whose chunks before the image data read well, whose
// decoded size is at most 64 MiB and whose first frame decodes completely;
// "hdc.invalid_screenshot" otherwise. The pixels are discarded.
model::Result<void> check_png(int fd);

// The saving jobs; each answers the saved-file record.
model::Result<Json> screenshot(const Tool& tool, const std::string& target,
                               const std::string& directory);
model::Result<Json> logs(const Tool& tool, const std::string& target, const std::string& directory);
model::Result<Json> report(const Tool& tool, const std::string& target,
                           const std::string& directory);

}  // namespace hdc::files
