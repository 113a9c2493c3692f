// Saved device outputs through the fake device tool: screenshots checked as
// PNG, device logs, bug reports, and the file helpers they share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "disk.h"
#include "hdc/debug_export.h"
#include "hdc/files.h"
#include "hdc_phone.h"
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

// A template because the helpers under test return different types: a hash is text, a saved file
// is a JSON record. Only success or the fault text matters to the callers.
template <typename T>
std::string outcome(const model::Result<T>& result) {
    return result ? "ok" : result.error().text();
}

// Lets a test put arbitrary bytes into the phone's JSON state, where a string has to be valid
// UTF-8.
std::string hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // The loop variable is unsigned, so both indexes stay within 0 to 15; a negative char would
    // index before the table. The byte 0xc3 gives "c3", and a newline gives "0a" with its leading
    // zero.
    for (unsigned char c : bytes) text += std::string{kHex[c >> 4], kHex[c & 15]};
    return text;
}

// The smallest usable phone: no screen, log or report. Tests add the key they need, and
// FilesEmptyResult relies on their absence.
Json connected_phone() {
    return {{"devices", {{{"id", "SER1"}, {"state", "Connected"}}}}};
}

// Pass a flag to keep a handle on it and cancel the job from another thread; otherwise the tool
// gets one of its own that stays false.
hdc::Tool tool(std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>()) {
    return hdc::Tool{fake_hdc::Phone::kTool, std::move(cancel)};
}

// A saved-file record must describe the file on disk, saved owner-only in `folder`.
void expect_saved(const Json& saved, const fs::path& folder, const std::string& prefix) {
    fs::path path = saved["path"].get<std::string>();
    // Compared with the folder's own path, so a caller that chose the folder through a link also
    // checks that the link was resolved.
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_TRUE(path.filename().string().starts_with(prefix)) << path;
    EXPECT_EQ(saved["bytes"], fs::file_size(path));
    EXPECT_EQ(saved["sha256"], sha256sum(path));
    struct stat info {};
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FilesHash, MatchesSha256sum) {
    TempFolder folder;
    write_bytes(folder / "empty", "");
    // Random content rules out a match by chance. The size is no multiple of 4096, so reading in
    // blocks of that size ends with a partial one.
    shell("head -c 3000000 /dev/urandom > " + shell_quoted(folder / "random"));
    for (const char* name : {"empty", "random"})
        EXPECT_EQ(hdc::files::hash(folder / name), sha256sum(folder / name)) << name;
    // The well-known digest of empty input, written out so that this case does not rest on the
    // outside program alone.
    EXPECT_EQ(*hdc::files::hash(folder / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FilesHash, ReaderHashesFromTheCurrentPosition) {
    TempFolder folder;
    write_bytes(folder / "whole", "0123456789");
    write_bytes(folder / "tail", "3456789");
    os::Fd fd(::open((folder / "whole").c_str(), O_RDONLY | O_CLOEXEC));
    // Moves past "012", so the digest must equal that of the remaining seven bytes. A reader that
    // rewound first would hash all ten.
    ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
    EXPECT_EQ(hdc::files::hash_reader(fd.get()), sha256sum(folder / "tail"));
}

// A FIFO where a file was expected must fail at once, not block the open.
TEST(FilesHash, RefusesWhatIsNoRegularFile) {
    TempFolder folder;
    // With no writer on the other end, an ordinary blocking open for reading would wait forever
    // here.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "dir");
    // Each kind of wrong path keeps its own error number: EINVAL for the pipe, EISDIR for the
    // folder and ENOENT for nothing at all.
    EXPECT_EQ(outcome(hdc::files::hash(folder / "pipe")), model::Fault::io(EINVAL).text());
    EXPECT_EQ(outcome(hdc::files::hash(folder / "dir")), model::Fault::io(EISDIR).text());
    EXPECT_EQ(outcome(hdc::files::hash(folder / "missing")), model::Fault::io(ENOENT).text());
}

TEST(FilesStamp, IsWholeMillisecondsInDecimal) {
    // The clock is read before and after the call with the same truncation to milliseconds, so the
    // stamp has to lie between the two values, ends included.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string stamp = hdc::files::stamp();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    ASSERT_FALSE(stamp.empty());
    // Checked on the text, because stoll below would accept a leading zero.
    EXPECT_NE(stamp[0], '0');
    long long value = std::stoll(stamp);
    EXPECT_LE(before, value);
    EXPECT_LE(value, after);
}

struct FolderCase {
    const char* name;
    // A function rather than a string, since the temporary folder exists only once the test body
    // runs.
    std::function<std::string(const TempFolder&)> directory;
};

class FilesFolderCheck : public ::testing::TestWithParam<FolderCase> {};

// Refused before any device command, for every saving job.
TEST_P(FilesFolderCheck, RefusedBeforeAnyDeviceCommand) {
    TempFolder folder;
    write_bytes(folder / "file", "x");
    fake_hdc::Phone phone(connected_phone());
    const std::string directory = GetParam().directory(folder);
    // These three share one signature and can be looped over. The debug export takes a bundle as
    // well, so it is called separately below.
    for (auto job : {hdc::files::screenshot, hdc::files::logs, hdc::files::report})
        EXPECT_EQ(outcome(job(tool(), "SER1", directory)),
                  "file.invalid_directory: 请选择 Mac 上的保存文件夹。");
    EXPECT_EQ(outcome(hdc::files::export_debug(tool(), "SER1", "com.example.app", directory)),
              "file.invalid_directory: 请选择 Mac 上的保存文件夹。");
    // No call at all was recorded, not even a check of the device, so the folder is judged before
    // the tool is started.
    EXPECT_TRUE(phone.invocations().empty());
}

// The last case passes a length of 3 because the literal begins with a NUL; without it the string
// would be empty and the path would simply be the valid folder.
INSTANTIATE_TEST_SUITE_P(
    Directories, FilesFolderCheck,
    ::testing::Values(FolderCase{"Relative", [](auto&) { return std::string("tmp"); }},
                      FolderCase{"AFile", [](auto& f) { return (f / "file").string(); }},
                      FolderCase{"Missing", [](auto& f) { return (f / "none").string(); }},
                      // Cut at the NUL, it would name the existing folder.
                      FolderCase{"HoldingANul",
                                 [](auto& f) { return f.path().string() + std::string("\0/x", 3); }}),
    [](const auto& info) { return info.param.name; });

TEST(FilesSave, NeverReplacesAndRemovesItsTemporaryFile) {
    TempFolder folder;
    auto chosen = hdc::files::chosen_folder(folder.path().string());
    ASSERT_TRUE(chosen);
    write_bytes(folder / "taken.txt", "first");
    // The temporary file is created in the chosen folder itself, so the listings below would show
    // it if it were left over.
    auto file = hdc::files::temporary_file(*chosen);
    ASSERT_TRUE(file);
    ASSERT_TRUE(os::write_all(file->fd().get(), "second"));
    // `save` takes the file by move. Even on failure the caller has nothing to clean up: the
    // temporary file is gone and the earlier content stays.
    EXPECT_EQ(outcome(hdc::files::save(std::move(*file), folder / "taken.txt")),
              "file.save_failed: 无法保存文件（不会覆盖已有文件）：" + os::Error{EEXIST}.text());
    EXPECT_EQ(read_bytes(folder / "taken.txt"), "first");
    EXPECT_EQ(entry_names(folder.path()), std::vector<std::string>{"taken.txt"});

    // Nothing is written this time. The target name is free, so only the missing content can cause
    // the refusal, and "new.txt" must not appear.
    auto empty = hdc::files::temporary_file(*chosen);
    ASSERT_TRUE(empty);
    EXPECT_EQ(outcome(hdc::files::save(std::move(*empty), folder / "new.txt")),
              "hdc.empty_result: 设备没有返回文件内容，未生成成功记录。");
    EXPECT_EQ(entry_names(folder.path()), std::vector<std::string>{"taken.txt"});
}

// PNG fixtures made by ImageMagick and by hand.
class Screens {
  public:
    // The first four images are valid and vary what a decoder must handle: 8-bit RGBA, 16-bit
    // channels, a palette and interlacing. The others each break one thing. For the handmade ones,
    // 40000 x 40000 RGBA would need 6.4 GB although the file holds 64 zero bytes before
    // compression, and a 4 x 4 palette image needs 4 rows of 1 filter byte and 4 indices, the 20
    // bytes given.
    Screens() {
        const std::string base =
            "convert -size 360x640 gradient:'#3366cc-#ffffff' -fill black "
            "-draw 'rectangle 20,20 340,80' ";
        shell(base + "PNG32:" + shell_quoted(dir_ / "screen.png"));
        shell("convert -size 64x48 gradient: -depth 16 PNG48:" + shell_quoted(dir_ / "deep.png"));
        shell("convert -size 64x48 gradient:red-blue PNG8:" + shell_quoted(dir_ / "palette.png"));
        shell("convert -size 64x48 gradient: -interlace PNG PNG24:" +
              shell_quoted(dir_ / "interlaced.png"));
        shell("convert -size 64x48 gradient: " + shell_quoted(dir_ / "photo.jpg"));
        std::string screen = read_bytes(dir_ / "screen.png");
        // Half the file keeps the signature and header intact, so the damage shows only when the
        // pixel data runs out.
        write_bytes(dir_ / "truncated.png", screen.substr(0, screen.size() / 2));
        write_bytes(dir_ / "empty.png", "");
        // A valid header declaring 40000 x 40000 RGBA pixels.
        chunks("huge.png", "header(40000, 40000, 6) + chunk(b'IDAT', zlib.compress(bytes(64))) + "
                           "chunk(b'IEND', b'')");
        // A file that ends right after its header.
        chunks("header_only.png", "header(64, 48, 6)");
        // 4 x 4 palette indices with no palette.
        chunks("no_palette.png", "header(4, 4, 3) + chunk(b'IDAT', zlib.compress(bytes(20))) + "
                                 "chunk(b'IEND', b'')");
    }
    fs::path operator/(const char* name) const { return dir_ / name; }

  private:
    // Writes the PNG signature followed by the chunks that `body`, a Python
    // expression over `chunk(kind, data)` and `header(width, height, colour)`, gives.
    void chunks(const char* name, const std::string& body) {
        // Every chunk gets its true length and a CRC over kind and data, so a fixture is rejected
        // for its intended defect and not for a bad checksum. The script stands in double quotes
        // for the shell, so `body` must use single quotes and avoid double quotes and dollar
        // signs.
        shell("python3 -c \"import zlib, struct, sys\n"
              "def chunk(kind, data):\n"
              "    return struct.pack('>I', len(data)) + kind + data + "
              "struct.pack('>I', zlib.crc32(kind + data))\n"
              "def header(width, height, colour):\n"
              "    return chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, colour, 0, 0, 0))\n"
              "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + " +
              body + ")\" > " + shell_quoted(dir_ / name));
    }

    TempFolder dir_{"tamsel-screens"};
};

// Made once for the whole run and removed at its end.
const Screens& screens() {
    // Built on the first call. The case list names fixtures by file name only, so the image tools
    // do not run until a test body asks for a path.
    static const Screens made;
    return made;
}

struct ScreenCase {
    const char* name;
    const char* fixture;
    std::string fault;  // empty for a saved screenshot
};

class FilesScreenshot : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(FilesScreenshot, CheckedSavedAndRemovedFromThePhone) {
    const ScreenCase& c = GetParam();
    TempFolder folder;
    TempFolder links;
    // The job is given a link to the folder, while the record is checked against the folder's own
    // path.
    fs::create_directory_symlink(folder.path(), links / "chosen");
    Json state = connected_phone();
    state["screen"] = (screens() / c.fixture).string();
    fake_hdc::Phone phone(state);

    auto saved = hdc::files::screenshot(tool(), "SER1", (links / "chosen").string());
    if (c.fault.empty()) {
        ASSERT_TRUE(saved) << saved.error().text();
        expect_saved(*saved, folder.path(), "tamsel-screenshot-");
        // Decoding is only a check: the saved file must hold the original bytes, not a re-encoded
        // image.
        EXPECT_EQ(read_bytes((*saved)["path"].get<std::string>()),
                  read_bytes(screens() / c.fixture));
        EXPECT_EQ(entry_names(folder.path()).size(), 1u);
    } else {
        EXPECT_EQ(outcome(saved), c.fault);
        EXPECT_TRUE(entry_names(folder.path()).empty());
    }
    auto calls = phone.invocations();
    // Exactly three calls for good and bad images alike: the capture, the copy and the removal.
    ASSERT_EQ(calls.size(), 3u);
    // A call is recorded as its argument list, here "-t", "SER1", "shell" and the command, so
    // index 3 is the command line.
    const std::string capture = calls[0][3];
    ASSERT_TRUE(capture.starts_with("uitest screenCap -p /data/local/tmp/tamsel-")) << capture;
    // Skips the four characters of " -p " to get the path used for this capture, which differs
    // from run to run. The removal must name the same path.
    const std::string phone_path = capture.substr(capture.find(" -p ") + 4);
    EXPECT_EQ(calls[2], Json({"-t", "SER1", "shell", "rm -f " + phone_path}));
    EXPECT_TRUE(entry_names(phone.folder() / "fs/data/local/tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FilesScreenshot,
    ::testing::Values(
        ScreenCase{"Screen", "screen.png", ""}, ScreenCase{"SixteenBit", "deep.png", ""},
        ScreenCase{"Palette", "palette.png", ""}, ScreenCase{"Interlaced", "interlaced.png", ""},
        ScreenCase{"Jpeg", "photo.jpg", "hdc.invalid_screenshot: 设备没有返回有效 PNG 截图。"},
        ScreenCase{"Empty", "empty.png", "hdc.invalid_screenshot: 设备没有返回有效 PNG 截图。"},
        ScreenCase{"Truncated", "truncated.png",
                   "hdc.invalid_screenshot: 截图数据不完整，未保存为成功结果。"},
        ScreenCase{"HugeHeader", "huge.png", "hdc.invalid_screenshot: 截图尺寸超过支持范围。"},
        ScreenCase{"EndsAfterTheHeader", "header_only.png",
                   "hdc.invalid_screenshot: 设备没有返回有效 PNG 截图。"},
        ScreenCase{"PaletteMissing", "no_palette.png",
                   "hdc.invalid_screenshot: 设备没有返回有效 PNG 截图。"}),
    [](const auto& info) { return info.param.name; });

// The phone file is removed under a fresh flag even when the job was cancelled.
TEST(FilesScreenshotCancel, CleansUpThePhoneAfterACancel) {
    TempFolder folder;
    Json state = connected_phone();
    state["screen"] = (screens() / "screen.png").string();
    // The copy would take a minute, so the job is certain to be inside it when the cancel arrives.
    state["faults"] = {{"file recv", {{"delay_ms", 60000}}}};
    fake_hdc::Phone phone(state);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::jthread canceller([&](std::stop_token stop) {
        // The second recorded call is the copy, so the capture has already left a file on the
        // phone. The stop token ends the wait if the job returns early: the thread's destructor
        // requests a stop and joins, instead of hanging.
        while (!stop.stop_requested() && phone.invocations().size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel->store(true);
    });
    auto saved = hdc::files::screenshot(tool(cancel), "SER1", folder.path().string());
    EXPECT_EQ(outcome(saved), "operation.cancelled: 操作已取消；设备端已完成的更改不会自动撤销。");
    auto calls = phone.invocations();
    // The third call is the removal. It runs although the job's own flag is still raised.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[2][3].get<std::string>().starts_with("rm -f /data/local/tmp/tamsel-"));
    EXPECT_TRUE(entry_names(phone.folder() / "fs/data/local/tmp").empty());
    EXPECT_TRUE(entry_names(folder.path()).empty());
}

TEST(FilesLogs, SavedByteForByteEvenWithFailureLikeLines) {
    TempFolder folder;
    // Lines that begin with "error:" or "failed" would look like a failed command, and the middle
    // line is invalid UTF-8. A log may contain both, so neither may turn the job into a failure or
    // change a byte.
    const std::string log = std::string("error: first line\n\xff\xfe broken \xc3\x28 utf-8\n") +
                            std::string("failed to do x\n");
    Json state = connected_phone();
    state["log_hex"] = hex(log);
    fake_hdc::Phone phone(state);
    auto saved = hdc::files::logs(tool(), "SER1", folder.path().string());
    ASSERT_TRUE(saved) << saved.error().text();
    expect_saved(*saved, folder.path(), "tamsel-logs-");
    EXPECT_EQ(read_bytes((*saved)["path"].get<std::string>()), log);
    // One call in total: the log comes straight from the command's output, with no file on the
    // phone to copy or remove.
    EXPECT_EQ(phone.invocations(), std::vector<Json>{Json({"-t", "SER1", "shell", "hilog -x"})});
}

TEST(FilesReport, SavedFromTheFileTheToolWrote) {
    TempFolder folder;
    Json state = connected_phone();
    // The text begins a line with "error:", which here is report content and not a failure of the
    // tool.
    state["report"] = "== report ==\nerror: a line of the report\n";
    fake_hdc::Phone phone(state);
    auto saved = hdc::files::report(tool(), "SER1", folder.path().string());
    ASSERT_TRUE(saved) << saved.error().text();
    expect_saved(*saved, folder.path(), "tamsel-report-");
    EXPECT_EQ(read_bytes((*saved)["path"].get<std::string>()), state["report"]);
    auto calls = phone.invocations();
    ASSERT_EQ(calls.size(), 1u);
    // This is a command of the tool itself and not a shell command, so its name is at index 2 and
    // the output path at index 3.
    EXPECT_EQ(calls[0][2], "bugreport");
    // The tool writes directly into the chosen folder, so no copy from elsewhere is needed.
    EXPECT_EQ(fs::path(calls[0][3].get<std::string>()).parent_path(), folder.path());
}

TEST(FilesEmptyResult, NothingIsSavedAndNothingLeftBehind) {
    TempFolder folder;
    fake_hdc::Phone phone(connected_phone());
    // The phone state has neither a log nor a report. An empty log output and an empty report file
    // must end in the same fault, with the temporary file removed.
    for (auto job : {hdc::files::logs, hdc::files::report})
        EXPECT_EQ(outcome(job(tool(), "SER1", folder.path().string())),
                  "hdc.empty_result: 设备没有返回文件内容，未生成成功记录。");
    EXPECT_TRUE(entry_names(folder.path()).empty());
}

}  // namespace
