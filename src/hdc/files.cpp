#include "hdc/files.h"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "hdc/command.h"

namespace hdc::files {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashPiece = 64 * 1024;
constexpr std::size_t kPngLimit = 64 * 1024 * 1024;
constexpr std::uint64_t kReceiveSeconds = 90;
constexpr std::uint64_t kLogSeconds = 15;
constexpr std::uint64_t kReportSeconds = 180;

std::unexpected<model::Fault> fail(const char* code, const char* message) {
    return std::unexpected(model::Fault::make(code, message));
}

std::unexpected<model::Fault> io(int error) {
    return std::unexpected(model::Fault::io(error));
}

std::unexpected<model::Fault> invalid_screenshot(const char* message) {
    return fail("hdc.invalid_screenshot", message);
}

// Reads the PNG from an open file for the decoder.
int read_png(spng_ctx*, void* user, void* destination, std::size_t length) {
    int fd = *static_cast<int*>(user);
    auto* bytes = static_cast<char*>(destination);
    while (length > 0) {
        ssize_t n = ::read(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SPNG_IO_ERROR;
        if (n == 0) return SPNG_IO_EOF;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

model::Result<void> check_png(int fd) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> png(spng_ctx_new(0), spng_ctx_free);
    if (!png) return io(ENOMEM);
    spng_set_chunk_limits(png.get(), kPngLimit, kPngLimit);
    if (spng_set_png_stream(png.get(), read_png, &fd) != 0) return io(ENOMEM);
    // Every chunk before the image data, not the header alone: a file that ends
    // after its header, or an indexed image without its palette, is no PNG.
    spng_ihdr header{};
    if (spng_get_ihdr(png.get(), &header) != 0 || spng_decode_chunks(png.get()) != 0)
        return invalid_screenshot("设备没有返回有效 PNG 截图。");
    std::size_t size = 0;
    if (spng_decoded_image_size(png.get(), SPNG_FMT_RGBA8, &size) != 0 || size > kPngLimit)
        return invalid_screenshot("截图尺寸超过支持范围。");
    std::vector<unsigned char> pixels(size);
    if (spng_decode_image(png.get(), pixels.data(), size, SPNG_FMT_RGBA8, 0) != 0)
        return invalid_screenshot("截图数据不完整，未保存为成功结果。");
    return {};
}

namespace {

// Our own temporary file, opened again for reading.
model::Result<os::Fd> reopen(const os::Temporary& file) {
    auto fd = os::open_regular(file.name(), file.parent(), O_NOFOLLOW);
    if (!fd) return io(fd.error().number);
    return std::move(*fd);
}

// Steps of a screenshot once the phone file may exist; the Mac temporary file
// is gone when this returns unless it was saved.
model::Result<Json> fetch_screenshot(const Tool& tool, const std::string& target,
                                     const Folder& folder, os::Temporary file,
                                     const std::string& phone_path) {
    if (auto captured = tool.shell(target, "uitest screenCap -p " + phone_path); !captured)
        return std::unexpected(captured.error());
    auto received = tool.run_output(
        {"-t", target, "file", "recv", phone_path, (folder.path / file.name()).string()},
        kReceiveSeconds);
    if (!received) return std::unexpected(received.error());
    if (auto checked = command::check_remote_errors(*received); !checked)
        return std::unexpected(checked.error());
    auto image = reopen(file);
    if (!image) return std::unexpected(image.error());
    if (auto checked = check_png(image->get()); !checked) return std::unexpected(checked.error());
    return save(std::move(file), folder.path / ("tamsel-screenshot-" + stamp() + ".png"));
}

}  // namespace

model::Result<Folder> chosen_folder(const std::string& directory) {
    struct stat info {};
    if (!os::whole_path(directory) || !fs::path(directory).is_absolute() ||
        ::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("file.invalid_directory", "请选择 Mac 上的保存文件夹。");
    std::error_code error;
    fs::path real = fs::canonical(directory, error);
    if (error) return io(error.value());
    os::Fd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return io(errno);
    return Folder{std::move(real), std::move(fd)};
}

model::Result<os::Temporary> temporary_file(const Folder& folder) {
    auto file = os::Temporary::file(folder.fd.get(), ".tmp", "", 0600, true);
    if (!file) return io(file.error().number);
    return std::move(*file);
}

model::Result<Json> save(os::Temporary file, const fs::path& final_path) {
    struct stat info {};
    if (::fstat(file.fd().get(), &info) != 0) return io(errno);
    if (info.st_size == 0)
        return fail("hdc.empty_result", "设备没有返回文件内容，未生成成功记录。");
    if (auto flushed = os::flush(file.fd().get()); !flushed) return io(flushed.error().number);
    auto reader = reopen(file);
    if (!reader) return std::unexpected(reader.error());
    auto digest = hash_reader(reader->get());
    if (!digest) return std::unexpected(digest.error());
    if (auto moved = os::rename_exclusive(file.parent(), file.name(), AT_FDCWD, final_path); !moved)
        return std::unexpected(model::Fault::make(
            "file.save_failed", "无法保存文件（不会覆盖已有文件）：" + moved.error().text()));
    file.keep();
    // The file is saved; a failing flush of its folder changes nothing the user can act on.
    (void)os::flush(file.parent());
    return Json{{"path", final_path.string()},
                {"bytes", static_cast<std::uint64_t>(info.st_size)},
                {"sha256", *digest}};
}

std::string stamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? "0" : std::to_string(ms);
}

model::Result<std::string> hash(const fs::path& path) {
    auto file = os::open_regular(path.string());
    if (!file) return io(file.error().number);
    return hash_reader(file->get());
}

model::Result<Sha256> Sha256::make() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Sha256 digest(context);
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        return std::unexpected(model::Fault::io(std::string_view("SHA-256 unavailable")));
    return digest;
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

model::Result<std::string> hash_reader(int fd) {
    return copy_reader(fd, -1);
}

model::Result<std::string> copy_reader(int from, int to) {
    auto digest = Sha256::make();
    if (!digest) return std::unexpected(digest.error());
    // On the stack and left uninitialised: an export hashes up to 100,000
    // mostly small files, and a zeroed heap buffer for each cost more than
    // hashing them.
    char piece[kHashPiece];
    for (;;) {
        ssize_t n = ::read(from, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io(errno);
        if (n == 0) return digest->hex();
        std::string_view bytes(piece, static_cast<std::size_t>(n));
        if (to >= 0)
            if (auto written = os::write_all(to, bytes); !written)
                return io(written.error().number);
        digest->update(bytes);
    }
}

model::Result<Json> screenshot(const Tool& tool, const std::string& target,
                               const std::string& directory) {
    auto folder = chosen_folder(directory);
    if (!folder) return std::unexpected(folder.error());
    auto file = temporary_file(*folder);
    if (!file) return std::unexpected(file.error());
    std::string letters = file->name();
    std::erase(letters, '.');
    const std::string phone_path = "/data/local/tmp/tamsel-" + stamp() + "-" + letters + ".png";
    auto result = fetch_screenshot(tool, target, *folder, std::move(*file), phone_path);
    // Under a flag of its own, so that a cancelled job still removes the phone file.
    Tool cleaner{tool.path, std::make_shared<std::atomic<bool>>(false)};
    (void)cleaner.shell(target, "rm -f " + phone_path);
    return result;
}

model::Result<Json> logs(const Tool& tool, const std::string& target,
                         const std::string& directory) {
    auto folder = chosen_folder(directory);
    if (!folder) return std::unexpected(folder.error());
    // Saved as the device wrote it; lines that look like failures are log text.
    auto log = tool.run_raw({"-t", target, "shell", "hilog -x"}, kLogSeconds);
    if (!log) return std::unexpected(log.error());
    auto file = temporary_file(*folder);
    if (!file) return std::unexpected(file.error());
    if (auto written = os::write_all(file->fd().get(), *log); !written)
        return io(written.error().number);
    return save(std::move(*file), folder->path / ("tamsel-logs-" + stamp() + ".txt"));
}

model::Result<Json> report(const Tool& tool, const std::string& target,
                           const std::string& directory) {
    auto folder = chosen_folder(directory);
    if (!folder) return std::unexpected(folder.error());
    auto file = temporary_file(*folder);
    if (!file) return std::unexpected(file.error());
    auto output = tool.run_output(
        {"-t", target, "bugreport", (folder->path / file->name()).string()}, kReportSeconds);
    if (!output) return std::unexpected(output.error());
    if (auto checked = command::check_remote_errors(*output); !checked)
        return std::unexpected(checked.error());
    return save(std::move(*file), folder->path / ("tamsel-report-" + stamp() + ".txt"));
}

}  // namespace hdc::files
