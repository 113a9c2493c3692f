/*
 * Runs uploads and downloads between a temporary folder on the computer and a fake phone, then
 * compares both sides, the returned JSON or fault text, and the progress counters with what each
 * case expects. A case builds its own fixture, lays out a tree, may install hooks or faults on the
 * phone, and makes one transfer. Hooks fire from inside the transfer, at a folder listing or
 * around a file's bytes, so a change can be placed at an exact moment without threads. The
 * planning, totalling, publishing and removal functions are also called directly where a whole
 * transfer would be too slow or too indirect. Expected texts are compared in full, code and
 * message together, so rewording a message means changing it here too.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/os.h"
#include "fake_phone.h"
#include "mtp/file_transfer.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint32_t kStorage = 65537;
constexpr std::uint32_t kRoot = model::kRootFolder;

using test_support::TempFolder;

// The stream is a temporary, so it is flushed and closed by the end of the statement and the
// content is on disk when this returns. An existing file is truncated first.
void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}
void append(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
}
// A file that cannot be opened reads as an empty string rather than failing.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Relative path to content; a folder has none.
using Tree = std::map<std::string, std::optional<std::string>>;
// A named empty optional lets the conditional expressions below choose between a folder and a
// string; std::nullopt and a std::string have no common type there.
const std::optional<std::string> kFolder;

// Missing parents are created on the way, so a tree may list files alone: "Top/sub/Photo.JPG"
// needs no entry for "Top" or "Top/sub". make_phone is stricter about this.
void make_local(const fs::path& root, const Tree& tree) {
    for (const auto& [path, content] : tree) {
        if (!content) {
            fs::create_directories(root / path);
            continue;
        }
        fs::create_directories((root / path).parent_path());
        write(root / path, *content);
    }
}

// The iteration does not descend into linked folders. A dangling link is not a directory and
// cannot be opened, so it appears as an entry with empty content; a snapshot before and after a
// transfer still shows whether the name is there.
Tree read_local(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto path = fs::relative(entry.path(), root).string();
        tree[path] = entry.is_directory() ? kFolder : read(entry.path());
    }
    return tree;
}

// Names below `root` beginning ".tamsel-".
std::vector<std::string> leftovers(const fs::path& root) {
    // The order of the result is whatever the file system yields, so callers must not rely on it
    // beyond a folder coming before its own contents.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with(".tamsel-"))
            found.push_back(entry.path().string());
    return found;
}

// Takes a result with or without a value, so transfers, plans and publishing share one comparison.
// A success gives "ok" and drops its value; tests that care about the value look at the result
// itself.
std::string outcome(const auto& result) {
    return result ? "ok" : result.error().text();
}

const std::string kCancelled =
    "transfer.cancelled: 传输已取消。手机可能保留已发送的文件，请检查后再重试。";
const std::string kTooLarge = "folder.too_large: 文件夹条目过多或层级过深，请分批传输。";
// Also the beginning of a longer message: when the incomplete object cannot be deleted, the fault
// continues with a second sentence naming the file and the reason.
const std::string kSentMismatch = "mtp.size_mismatch: 传输后文件大小不一致，请检查手机上的文件。";

// The computer's side as a temporary folder, the phone as a fake whose files
// live in another one.
struct Sides {
    // Members are destroyed in reverse order, so the device goes before the fixture's hold on the
    // phone, and the two folders go last. Keep the folders first when adding members.
    TempFolder local;
    TempFolder store;
    std::shared_ptr<fake_phone::Phone> phone = std::make_shared<fake_phone::Phone>();
    std::unique_ptr<mtp::DeviceIo> device;
    // Passed to each run of this fixture and not reset here, so a cancel flag set by a hook stays
    // set. Tests avoid carrying it over by making a new fixture for each case.
    progress::Progress progress;

    // The storage starts with 2^40 bytes free, far more than any tree here, so space plays no part
    // until a test lowers `free`.
    Sides() {
        phone->store = store.path();
        phone->storages = {{kStorage, "Internal", 1ull << 40, 1ull << 40}};
        model::DeviceInfo usb = phone->usb;
        device = std::move(*fake_phone::bus(phone).open(usb));
    }

    model::Result<Json> upload(const fs::path& path) {
        return file_transfer::run(*device, model::Upload{path.string(), kStorage, kRoot}, progress);
    }
    // The receiving folder is fixed to `local`; a test that needs another directory calls
    // file_transfer::run itself.
    model::Result<Json> download(std::uint32_t object) {
        return file_transfer::run(*device, model::Download{object, local.path().string()},
                                  progress);
    }

    // Adds the tree in the storage's root; the id of each path.
    std::map<std::string, std::uint32_t> make_phone(const Tree& tree) {
        // Needs an explicit entry for each parent folder, otherwise ids.at throws. The map's order
        // does the rest: "Album" is a prefix of "Album/sub" and sorts before it, so a parent's id
        // is known when its children are added.
        std::map<std::string, std::uint32_t> ids;
        for (const auto& [path, content] : tree) {
            fs::path p(path);
            std::uint32_t folder = p.has_parent_path() ? ids.at(p.parent_path().string()) : kRoot;
            ids[path] = content ? phone->add_file(folder, p.filename().string(), *content)
                                : phone->add(folder, p.filename().string(), true);
        }
        return ids;
    }

    // Rebuilds each path by climbing from the object to the root: "x.bin" becomes "deep/x.bin",
    // then "sub/deep/x.bin", then "Album/sub/deep/x.bin". The parent chain must reach kRoot; a
    // cycle would not end and an unknown parent throws. Two objects with the same path would merge
    // into one entry.
    Tree read_phone() {
        Tree tree;
        for (const auto& [id, entry] : phone->objects) {
            std::string path = entry.name;
            for (auto up = entry.parent; up != kRoot; up = phone->objects.at(up).parent)
                path = phone->objects.at(up).name + "/" + path;
            tree[path] = entry.folder ? kFolder : std::optional(phone->content(id));
        }
        return tree;
    }

    // Folders are left out, so a count of zero says that no file remains but nothing about folders
    // made before a failure.
    std::size_t phone_files() {
        return std::count_if(phone->objects.begin(), phone->objects.end(),
                             [](const auto& object) { return !object.second.folder; });
    }
};

// Covers an empty folder, a file several levels down, and a name and content outside ASCII, so
// that sizes in bytes and in characters differ.
const Tree kAlbum = {{"Album", kFolder},
                     {"Album/a.txt", "abc"},
                     {"Album/empty", kFolder},
                     {"Album/sub", kFolder},
                     {"Album/sub/deep", kFolder},
                     {"Album/sub/deep/x.bin", std::string(5000, 'x')},
                     {"Album/Ünïcode 文件.txt", "é"}};

struct Moved {
    const char* what;
    Tree tree;
    const char* top;
    // Expected totals over the files of the tree; folders add to neither number.
    std::uint64_t bytes;
    std::uint64_t files;
};

// For the nested tree, "abc" is 3 bytes, x.bin is 5000 and "é" is 2 in UTF-8, which makes 5005 in
// 3 files. The download of concurrently created targets picks cases by index, so keep the order.
const Moved kMoved[] = {
    {"nested tree", kAlbum, "Album", 5005, 3},
    {"empty folder", {{"Nothing", kFolder}}, "Nothing", 0, 0},
    {"single file", {{"one.txt", "1"}}, "one.txt", 1, 1},
};

TEST(FileTransferUpload, TreeArrivesWholeWithFreeSpaceExactlyEnough) {
    for (const auto& c : kMoved) {
        SCOPED_TRACE(c.what);
        Sides sides;
        make_local(sides.local.path(), c.tree);
        // The boundary itself: 5005 bytes free for 5005 bytes to send must pass, and an empty
        // folder must pass with nothing free. The refusal cases hold the other side of it.
        sides.phone->storages[0].free = c.bytes;
        auto result = sides.upload(sides.local.path() / c.top);
        ASSERT_TRUE(result) << outcome(result);
        // The lookup throws if the returned id is not an object on the phone, so the JSON is
        // checked against the phone's own record and not just against the input.
        const auto& top = sides.phone->objects.at((*result)["object"].get<std::uint32_t>());
        EXPECT_EQ(top.name, c.top);
        EXPECT_EQ(top.parent, kRoot);
        EXPECT_EQ(*result, (Json{{"object", top.id},
                                 {"name", c.top},
                                 {"bytes", c.bytes},
                                 {"files", c.files},
                                 {"folder", top.folder}}));
        // Comparing whole trees also catches extra objects, which checking the expected paths one
        // by one would miss.
        EXPECT_EQ(sides.read_phone(), c.tree);
        EXPECT_EQ(sides.progress.files_completed.load(), c.files);
        EXPECT_EQ(sides.progress.sent.load(), c.bytes);
    }
}

struct Refusal {
    const char* what;
    Tree tree;
    const char* path;  // relative to the local folder
    // Runs after the local tree is made and before the phone's objects are counted. An empty
    // function means that the tree alone causes the refusal.
    std::function<void(Sides&)> setup;
    std::string fault;
};

TEST(FileTransferUpload, RefusedBeforeAnythingIsCreated) {
    const std::string top_link = "file.not_regular: 请选择原始文件或文件夹，不支持符号链接。";
    const std::string link_inside =
        "file.not_regular: 文件夹包含符号链接或特殊文件，请移除这些条目后再传输。";
    const std::string case_only = "file.exists: 文件夹中有仅大小写不同的同名条目，无法安全传输。";
    const Tree with_file = {{"Top", kFolder}, {"Top/a.txt", "abc"}};
    // The first two cases need a temporary folder on a case-sensitive file system, because
    // otherwise the second name would overwrite the first file. In the space case "abc" needs 3
    // bytes and 2 are free.
    const Refusal cases[] = {
        {"names differing only in case",
         {{"Top/sub/Photo.JPG", "1"}, {"Top/sub/photo.jpg", "2"}},
         "Top",
         {},
         case_only},
        {"non-ASCII names differing only in case",
         {{"Top/Ärger.txt", "1"}, {"Top/ärger.txt", "2"}},
         "Top",
         {},
         case_only},
        {"top item is a symbolic link", with_file, "link",
         [](Sides& s) {
             fs::create_directory_symlink(s.local.path() / "Top", s.local.path() / "link");
         },
         top_link},
        {"top item is a symbolic link, named with a trailing slash", with_file, "link/",
         [](Sides& s) {
             // A trailing slash makes the system resolve the link even in calls that normally look
             // at the link itself, so "link/" would pass for a real folder unless the path is
             // treated specially.
             fs::create_directory_symlink(s.local.path() / "Top", s.local.path() / "link");
         },
         top_link},
        {"symbolic link inside", with_file, "Top",
         [](Sides& s) { fs::create_symlink("/etc/hostname", s.local.path() / "Top" / "link"); },
         link_inside},
        {"name not UTF-8 inside",
         {{"Top/\xff.txt", "1"}},
         "Top",
         {},
         "file.invalid_name: 文件名不是有效的 UTF-8。"},
        {"free space one byte short", with_file, "Top",
         [](Sides& s) { s.phone->storages[0].free = 2; }, "storage.full: 手机剩余空间不足。"},
        {"name on the phone in another case", with_file, "Top",
         [](Sides& s) { s.phone->add(kRoot, "TOP", true); },
         "file.exists: 目标文件夹已有同名文件。请改名或选择其他文件夹。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        make_local(sides.local.path(), c.tree);
        if (c.setup) c.setup(sides);
        // Counted after the setup, since the last case puts a folder of its own on the phone. An
        // unchanged count shows that not even the top folder was made.
        const std::size_t objects = sides.phone->objects.size();
        EXPECT_EQ(outcome(sides.upload(sides.local.path() / c.path)), c.fault);
        EXPECT_EQ(sides.phone->objects.size(), objects);
    }
    // Separate from the table because those cases join their path to the temporary folder, which
    // makes it absolute.
    Sides sides;
    EXPECT_EQ(outcome(sides.upload("relative/a.txt")),
              "file.invalid_path: 请选择 Mac 上的文件或文件夹。");
}

struct Change {
    const char* what;
    // Run at each listing of the phone, counted from 1; the first comes before planning.
    std::function<void(const fs::path& top, int listing)> change;
    std::string fault;
};

// The hooks use the fact that the target folder is listed once before planning and again before
// the top item is made. A change at listing 2 therefore falls after the plan recorded the source
// and before any file is opened for sending.
TEST(FileTransferUpload, SourceChangedAfterPlanningIsRefusedAtOpen) {
    const std::string changed = "file.changed: 源文件已改变，请重新开始传输。";
    // The growing file gets a "+" at each listing: 11 bytes when planned, at least 12 when opened,
    // which is the mismatch that must be noticed.
    const Change cases[] = {
        {"file grows", [](const fs::path& top, int) { append(top / "sub" / "f.txt", "+"); },
         changed},
        {"file becomes a pipe",
         [](const fs::path& top, int listing) {
             // At listing 1 planning itself would meet the pipe and give a different fault, and at
             // a later listing the replacement would be repeated. An ordinary blocking open of a
             // pipe without a writer would hang the transfer, so this case also shows that opening
             // does not wait.
             if (listing != 2) return;
             fs::remove(top / "sub" / "f.txt");
             ::mkfifo((top / "sub" / "f.txt").c_str(), 0600);
         },
         changed},
        {"symbolic link swapped in",
         [](const fs::path& top, int listing) {
             // Through the link, f.txt is still reachable with the same size and content, so a
             // comparison of sizes could not reveal the swap. The ELOOP text expected here comes
             // from declining to follow the link.
             if (listing != 2) return;
             fs::rename(top / "sub", top.parent_path() / "elsewhere");
             fs::create_directory_symlink(top.parent_path() / "elsewhere", top / "sub");
         },
         model::Fault::io(ELOOP).text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        const fs::path top = sides.local.path() / "Top";
        make_local(sides.local.path(), {{"Top/sub/f.txt", "0123456789"}});
        // The counter lives in the stored callable, so it starts from zero for each case, and the
        // first call passes 1.
        sides.phone->on_list = [&, listings = 0]() mutable { c.change(top, ++listings); };
        EXPECT_EQ(outcome(sides.upload(top)), c.fault);
        // Only files are counted, because the refusal comes at the open, when folders of the tree
        // may already have been created.
        EXPECT_EQ(sides.phone_files(), 0u);
    }
}

struct Incomplete {
    const char* what;
    std::function<void(Sides&)> setup;
    std::string fault;
    // Files still on the phone afterwards; 1 only in the case where the deletion itself fails.
    std::size_t files_left;
};

// Runs `change` inside each upload, once the object's bytes are stored.
std::function<void(Sides&)> during_upload(std::function<void(Sides&, std::uint32_t)> change) {
    // The callable is copied into the hook, which runs long after this setup has returned. The
    // fixture is captured by reference; that holds because the fixture owns the phone during the
    // upload.
    return [change](Sides& s) {
        s.phone->on_upload = [change, &s](std::uint32_t id) { change(s, id); };
    };
}

TEST(FileTransferUpload, UploadThatDoesNotCompleteLeavesNoObject) {
    // The file has 10 bytes. A phone that records 9 and a local file that has grown to 11 must
    // give the same mismatch, so both ends are compared after the send. In the cancelled case the
    // device reports success, so the flag has to be looked at once more after the bytes are sent.
    const Incomplete cases[] = {
        {"phone holds fewer bytes",
         during_upload([](Sides& s, std::uint32_t id) { --s.phone->objects[id].size; }),
         kSentMismatch, 0},
        {"local file grew after the send",
         during_upload([](Sides& s, std::uint32_t) { append(s.local.path() / "f.txt", "+"); }),
         kSentMismatch, 0},
        {"device fails after making the object",
         [](Sides& s) { s.phone->faults["upload"] = fake_phone::operation_failed(); },
         fake_phone::operation_failed().text(), 0},
        {"cancelled while sending, device succeeds",
         during_upload([](Sides& s, std::uint32_t) { s.progress.cancel = true; }), kCancelled, 0},
        {"object cannot be deleted", during_upload([](Sides& s, std::uint32_t id) {
             // The smaller size forces the mismatch, and the fault on "remove" then makes the
             // cleanup fail. The first problem must stay at the front of the message, with the
             // failed deletion added to it instead of replacing it.
             --s.phone->objects[id].size;
             s.phone->faults["remove"] = model::Fault::make("mtp.operation_failed", "busy");
         }),
         kSentMismatch + "另外，无法删除手机上不完整的文件“f.txt”：busy", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        write(sides.local.path() / "f.txt", "0123456789");
        c.setup(sides);
        EXPECT_EQ(outcome(sides.upload(sides.local.path() / "f.txt")), c.fault);
        EXPECT_EQ(sides.phone_files(), c.files_left);
    }
}

// A phone that registers what it created a moment later: folders and files are
// used only once they read back, a send libmtp reports as failed although every
// byte arrived counts as sent, and what must be taken back is deleted once known.
TEST(FileTransferUpload, PhoneThatRegistersObjectsLateStillGetsTheWholeTree) {
    struct Case {
        const char* what;
        std::function<void(Sides&)> setup;
        std::string fault;  // empty: the transfer completes
        std::size_t files_left;
    };
    // The two files left are a.txt and inner/b.txt. The cancelled case must end with none,
    // although its object is not yet registered when the send ends.
    const Case cases[] = {
        {"registered late", [](Sides&) {}, "", 2},
        {"send reported failed after every byte arrived",
         [](Sides& s) { s.phone->faults["upload_reported"] = fake_phone::operation_failed(); }, "",
         2},
        {"cancelled while sending",
         during_upload([](Sides& s, std::uint32_t) { s.progress.cancel = true; }), kCancelled, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        fs::create_directories(sides.local.path() / "top" / "inner");
        write(sides.local.path() / "top" / "a.txt", "0123456789");
        write(sides.local.path() / "top" / "inner" / "b.txt", "abc");
        sides.phone->late_registration = 3;
        c.setup(sides);
        auto result = sides.upload(sides.local.path() / "top");
        // A success is mapped to the empty string to match `fault`, because outcome() would give
        // "ok".
        EXPECT_EQ(result ? "" : outcome(result), c.fault);
        EXPECT_EQ(sides.phone_files(), c.files_left);
    }
}

// The phone path of every folder listed, with how often; "" is the root.
std::map<std::string, int> listings_by_path(const fake_phone::Phone& phone) {
    // Climbs to the root as read_phone does; for the root itself the loop does not run and the
    // path stays empty. The separator is added only once there is something after it, so a path
    // has no trailing slash.
    std::map<std::string, int> listings;
    for (const auto& [folder, count] : phone.listings) {
        std::string path;
        for (auto up = folder; up != kRoot; up = phone.objects.at(up).parent)
            path = phone.objects.at(up).name + (path.empty() ? "" : "/" + path);
        listings[path] = count;
    }
    return listings;
}

// Each folder the transfer makes is listed once, before its first item, however
// many items it then receives; the target folder is listed before planning and
// again right before the top item is made.
TEST(FileTransferUpload, ListsEachFolderOnceNotOnceForEachItem) {
    // "Top" receives 42 items and "Top/sub" 31, so a listing for each item would stand out clearly
    // from the expected count of 1.
    Tree tree = {{"Top", kFolder},
                 {"Top/empty", kFolder},
                 {"Top/sub", kFolder},
                 {"Top/sub/deeper", kFolder},
                 {"Top/sub/deeper/z.txt", "z"}};
    for (int i = 0; i < 40; ++i) tree["Top/" + std::to_string(i) + ".txt"] = std::to_string(i);
    for (int i = 0; i < 30; ++i) tree["Top/sub/" + std::to_string(i) + ".txt"] = "s";
    struct Case {
        const char* what;
        Tree tree;
        const char* top;
        std::map<std::string, int> listings;
    };
    // "Top/empty" is made but missing from the expected listings, since nothing is put into it. A
    // single file needs just the two listings of the target folder.
    const Case cases[] = {
        {"folder tree",
         tree,
         "Top",
         {{"", 2}, {"Top", 1}, {"Top/sub", 1}, {"Top/sub/deeper", 1}}},
        {"single file", {{"one.txt", "1"}}, "one.txt", {{"", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        make_local(sides.local.path(), c.tree);
        // The target folder already holds other names.
        Tree expected = c.tree;
        // "top.txt" resembles "Top" apart from case and extension, yet it is a different name and
        // must not count as a clash. Both files must also survive the transfer unchanged.
        for (const std::string name : {"Other.txt", "top.txt"}) {
            sides.phone->add_file(kRoot, name, "theirs");
            expected[name] = "theirs";
        }
        auto result = sides.upload(sides.local.path() / c.top);
        ASSERT_TRUE(result) << outcome(result);
        EXPECT_EQ(listings_by_path(*sides.phone), c.listings);
        EXPECT_EQ(sides.read_phone(), expected);
    }
}

// A name another writer adds before the transfer looks at the folder is never
// overwritten or doubled in another case: in the target folder between planning
// and the top item, or in a folder the transfer made before its listing.
TEST(FileTransferUpload, NameAddedMeanwhileIsRefusedWhereTheTransferLooks) {
    struct Case {
        const char* what;
        const char* folder;  // where the other writer adds "B.TXT"; "" is the root
        int listing;         // before which listing, counted from 1
        Tree phone;          // afterwards
    };
    // Listings 1 and 2 are of the root, so listing 3 is that of the new folder "b.txt" before its
    // first item. There a.txt is still sent, and then b.txt is refused because of "B.TXT"; the
    // expected tree shows that what was already sent stays.
    const Case cases[] = {
        {"target folder, before the top item", "", 2, {{"B.TXT", "theirs"}}},
        {"folder the transfer made",
         "b.txt",
         3,
         {{"b.txt", kFolder}, {"b.txt/a.txt", "a"}, {"b.txt/B.TXT", "theirs"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        // A folder that shares the name of the file inside it.
        make_local(sides.local.path(), {{"b.txt/a.txt", "a"}, {"b.txt/b.txt", "mine"}});
        sides.phone->on_list = [&, listings = 0]() mutable {
            if (++listings != c.listing) return;
            // No object has an empty name, so "" leaves the root selected. At listing 3 the folder
            // is the only object called "b.txt", because the file of that name has not been sent
            // yet.
            std::uint32_t folder = kRoot;
            for (const auto& [id, entry] : sides.phone->objects)
                if (entry.name == c.folder) folder = id;
            sides.phone->add_file(folder, "B.TXT", "theirs");
        };
        EXPECT_EQ(outcome(sides.upload(sides.local.path() / "b.txt")),
                  "file.exists: 目标文件夹已有同名文件。请改名或选择其他文件夹。");
        EXPECT_EQ(sides.read_phone(), c.phone);
    }
}

TEST(FileTransferDownload, TreeArrivesWithPrivateFilesAndNoLeftovers) {
    for (const auto& c : kMoved) {
        SCOPED_TRACE(c.what);
        Sides sides;
        auto ids = sides.make_phone(c.tree);
        auto result = sides.download(ids.at(c.top));
        ASSERT_TRUE(result) << outcome(result);
        // The reported path is canonical, so the expectation resolves the temporary folder too; it
        // may itself be reached through a link.
        EXPECT_EQ(*result, (Json{{"path", (fs::canonical(sides.local.path()) / c.top).string()},
                                 {"name", c.top},
                                 {"bytes", c.bytes},
                                 {"files", c.files},
                                 {"folder", !c.tree.at(c.top).has_value()}}));
        // Temporary names left behind would show up as extra entries here.
        EXPECT_EQ(read_local(sides.local.path()), c.tree);
        for (const auto& entry : fs::recursive_directory_iterator(sides.local.path())) {
            if (!entry.is_regular_file()) continue;
            // Exactly owner read and write is required, whatever the umask. The mask drops the
            // bits outside the ordinary permissions, and folders are skipped above.
            EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << entry.path();
        }
        EXPECT_EQ(sides.progress.files_completed.load(), c.files);
    }
}

struct Failure {
    const char* what;
    // Builds the phone and the computer's side; the object to download.
    std::function<std::uint32_t(Sides&)> setup;
    std::string fault;
};

// Each case fails at a different stage: while reading the phone's tree, at the check for an
// existing target, while receiving, or when comparing sizes. The receiving folder must look the
// same afterwards in all of them.
TEST(FileTransferDownload, FailureLeavesNothingBehind) {
    const Tree two_files = {{"Album", kFolder}, {"Album/a.txt", "a"}, {"Album/b.txt", "b"}};
    const Failure cases[] = {
        {"device fails on the second file",
         [&](Sides& s) {
             // The fault is set during the second download, when the first file has already
             // arrived, so there is a partly filled temporary tree to remove.
             s.phone->on_download = [&s, n = 0](std::uint32_t) mutable {
                 if (++n == 2) s.phone->faults["download"] = fake_phone::operation_failed();
             };
             return s.make_phone(two_files).at("Album");
         },
         fake_phone::operation_failed().text()},
        {"cancelled while receiving, device succeeds",
         [&](Sides& s) {
             // The device itself reports no failure, so the result depends on the cancel flag
             // being read after the bytes have come in.
             s.phone->on_download = [&s](std::uint32_t) { s.progress.cancel = true; };
             return s.make_phone(two_files).at("Album");
         },
         kCancelled},
        {"a lone file fails",
         [](Sides& s) {
             s.phone->faults["download"] = fake_phone::operation_failed();
             return s.make_phone({{"one.txt", "1"}}).at("one.txt");
         },
         fake_phone::operation_failed().text()},
        {"phone sends fewer bytes than it lists",
         [&](Sides& s) {
             auto ids = s.make_phone(two_files);
             // The phone now lists 2 bytes for b.txt and still delivers 1.
             ++s.phone->objects[ids.at("Album/b.txt")].size;
             return ids.at("Album");
         },
         "mtp.size_mismatch: 接收到的文件不完整，请重新连接后重试。"},
        {"cycle in the phone's folders",
         [](Sides& s) {
             auto ids = s.make_phone({{"A", kFolder}, {"A/B", kFolder}});
             // A and B become each other's parent, so following children from A leads back to A.
             // The download must recognise an id it has visited instead of descending without end.
             s.phone->objects[ids.at("A")].parent = ids.at("A/B");
             return ids.at("A");
         },
         "folder.invalid_tree: 设备返回了重复或循环的文件夹条目。"},
        {"names differing only in case on the phone",
         [](Sides& s) {
             return s.make_phone({{"A", kFolder}, {"A/x.txt", "1"}, {"A/X.TXT", "2"}}).at("A");
         },
         "folder.invalid_tree: 设备返回了冲突或不属于当前目录的条目。"},
        {"target exists as a dangling link",
         [&](Sides& s) {
             // A check that follows links would report that nothing exists here; the name is taken
             // all the same and must be refused.
             fs::create_symlink("/nonexistent", s.local.path() / "Album");
             return s.make_phone(two_files).at("Album");
         },
         "file.exists: Mac 上已有同名条目。请选择其他接收文件夹。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        std::uint32_t object = c.setup(sides);
        // Taken after the setup, because the dangling link belongs to the state that has to be
        // preserved.
        const Tree before = read_local(sides.local.path());
        EXPECT_EQ(outcome(sides.download(object)), c.fault);
        EXPECT_EQ(read_local(sides.local.path()), before);
        EXPECT_EQ(leftovers(sides.local.path()), std::vector<std::string>{});
    }
}

TEST(FileTransferDownload, TargetCreatedMeanwhileIsNeverReplaced) {
    const std::string exists = os::Error{EEXIST}.text();
    // The nested tree and the single file. The empty folder is left out because it has no file to
    // receive, so the hook that creates the target would not run.
    const Moved* cases[] = {&kMoved[0], &kMoved[2]};
    for (const Moved* c : cases) {
        SCOPED_TRACE(c->what);
        Sides sides;
        auto ids = sides.make_phone(c->tree);
        const fs::path target = sides.local.path() / c->top;
        // By the time a file is being received, the early check for an existing target has passed.
        // Only a final move that refuses to replace can protect "mine". A tree calls this hook for
        // each file, hence the test for existence.
        sides.phone->on_download = [&](std::uint32_t) {
            if (!fs::exists(target)) write(target, "mine");
        };
        const bool folder = !c->tree.at(c->top);
        EXPECT_EQ(outcome(sides.download(ids.at(c->top))),
                  folder ? "file.save_failed: 无法保存文件夹（不会覆盖已有条目）：" + exists
                         : "file.save_failed: 无法保存文件（不会覆盖已有文件）：" + exists);
        EXPECT_EQ(read_local(sides.local.path()), (Tree{{c->top, "mine"}}));
    }
}

TEST(FileTransferDownload, SymbolicLinkSwappedIntoTheTemporaryTreeRedirectsNothing) {
    Sides sides;
    TempFolder outside;
    auto ids = sides.make_phone({{"Album", kFolder},
                                 {"Album/sub", kFolder},
                                 {"Album/sub/a.txt", "a"},
                                 {"Album/sub/b.txt", "b"}});
    sides.phone->on_download = [&, done = false](std::uint32_t) mutable {
        // Acts on the first file only; on the second the folder would already have been swapped.
        if (std::exchange(done, true)) return;
        auto temporary = leftovers(sides.local.path());
        // A failed assertion returns from the hook, not from the test, and the download goes on.
        ASSERT_EQ(temporary.size(), 2u);  // the folder and the file being received
        // A path sorts before any longer path that begins with it, so the smaller one is the
        // folder. This relies on the file being received lying somewhere below it.
        const fs::path folder = std::min(temporary[0], temporary[1]);
        // The real folder is moved aside and a link to `outside` takes its name. Code that
        // reopened "sub" by path for b.txt would now write into `outside`.
        fs::rename(folder / "sub", sides.local.path() / "moved");
        fs::create_directory_symlink(outside.path(), folder / "sub");
    };
    (void)sides.download(ids.at("Album"));
    // Whether the download succeeds or fails does not matter here, just that nothing was written
    // through the link.
    EXPECT_EQ(read_local(outside.path()), Tree{});
}

TEST(FileTransferDownload, TreeDeeperThanThePathLimitArrives) {
    Sides sides;
    const std::string long_name(200, 'd');
    Tree tree = {{"Deep", kFolder}};
    std::string path = "Deep";
    // Starts at 1 because end.txt takes the deepest permitted level. Each folder adds 201 bytes to
    // the path; with the 128 levels checked in the plan tests that is 4 + 127 × 201 = 25,531
    // bytes.
    for (std::size_t depth = 1; depth < file_transfer::kMaxDepth; ++depth)
        tree[path += "/" + long_name] = kFolder;
    tree[path + "/end.txt"] = "end";
    ASSERT_GT(path.size(), std::size_t{PATH_MAX});
    auto ids = sides.make_phone(tree);
    // Deeper than a path can name, so removed through open folders.
    struct Removal {
        const fs::path& folder;
        // Declared after the fixture, so it runs before the temporary folder's own destructor, and
        // also when an assertion leaves the test early.
        ~Removal() { (void)file_transfer::remove_tree(AT_FDCWD, folder / "Deep"); }
    } removal{sides.local.path()};
    auto result = sides.download(ids.at("Deep"));
    ASSERT_TRUE(result) << outcome(result);

    os::Fd folder(::open((sides.local.path() / "Deep").c_str(), O_RDONLY | O_DIRECTORY));
    // Goes down one name at a time, since the whole path is too long for a single open. The next
    // folder is opened relative to the current one before reset replaces it, and a failed open
    // stops the loop for the assertion below.
    for (std::size_t depth = 1; depth < file_transfer::kMaxDepth && folder; ++depth)
        folder.reset(::openat(folder.get(), long_name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder);
    os::Fd end(::openat(folder.get(), "end.txt", O_RDONLY));
    // Zero-filled and larger than the content, so the 3 bytes read are followed by a terminator
    // for the string comparison.
    char bytes[8] = {};
    EXPECT_EQ(::read(end.get(), bytes, sizeof bytes), 3);
    EXPECT_STREQ(bytes, "end");
}

struct Limit {
    const char* what;
    // Receives an empty vector and may fill it in advance to stand for nodes planned earlier.
    std::function<model::Result<void>(Sides&, std::vector<file_transfer::Node>&)> plan;
    std::string fault;
    std::size_t nodes;  // planned in all when it succeeds
};

// `depth` folders nested below `root`.
fs::path nest_local(const fs::path& root, std::size_t depth) {
    fs::path path = root;
    for (std::size_t i = 0; i < depth; ++i) path /= "d";
    fs::create_directories(path);
    return path;
}

model::Result<void> plan_remote(Sides& s, std::uint32_t top,
                                std::vector<file_transfer::Node>& nodes) {
    // A fresh set for each plan, so ids seen in one case cannot pass for a cycle in another.
    std::set<std::uint32_t> visited;
    return file_transfer::remote_plan(*s.device, s.phone->objects.at(top), {}, nodes, visited,
                                      s.progress);
}

TEST(FileTransferPlan, LimitsOfNodesAndDepthInBothDirections) {
    using Nodes = std::vector<file_transfer::Node>;
    // A folder of two files after `planned` nodes.
    auto local_nodes = [](std::size_t planned) {
        // Captures by value because the returned callable outlives this call and its parameter.
        return [planned](Sides& s, Nodes& nodes) {
            make_local(s.local.path(), {{"Top/a", ""}, {"Top/b", ""}});
            // Default nodes fill the vector so that the limit is reached without making 100,000
            // files. The plan then adds three: the folder, a and b.
            nodes.resize(planned);
            return file_transfer::local_plan(s.local.path() / "Top", {}, nodes, s.progress);
        };
    };
    auto local_depth = [](std::size_t depth) {
        return [depth](Sides& s, Nodes& nodes) {
            nest_local(s.local.path() / "Top", depth);
            return file_transfer::local_plan(s.local.path() / "Top", {}, nodes, s.progress);
        };
    };
    // A phone folder holding `files` files.
    auto remote_nodes = [](std::size_t files) {
        return [files](Sides& s, Nodes& nodes) {
            auto top = s.phone->add(kRoot, "Top", true);
            for (std::size_t i = 0; i < files; ++i) s.phone->add(top, std::to_string(i), false);
            return plan_remote(s, top, nodes);
        };
    };
    auto remote_depth = [](std::size_t depth) {
        return [depth](Sides& s, Nodes& nodes) {
            auto top = s.phone->add(kRoot, "Top", true);
            auto folder = top;
            for (std::size_t i = 0; i < depth; ++i) folder = s.phone->add(folder, "d", true);
            return plan_remote(s, top, nodes);
        };
    };
    // The node limit counts the top folder: 99,997 + 3 = 100,000 passes and 99,998 + 3 does not;
    // on the phone, 99,999 files and their folder pass. Depth counts the levels below the top
    // folder, so 128 nested folders give 129 nodes.
    const Limit cases[] = {
        {"local: exactly 100,000 nodes", local_nodes(99997), "ok", 100000},
        {"local: one node more", local_nodes(99998), kTooLarge, 0},
        {"local: 128 levels", local_depth(128), "ok", 129},
        {"local: 129 levels", local_depth(129), kTooLarge, 0},
        {"phone: exactly 100,000 nodes", remote_nodes(99999), "ok", 100000},
        {"phone: one node more", remote_nodes(100000), kTooLarge, 0},
        {"phone: 128 levels", remote_depth(128), "ok", 129},
        {"phone: 129 levels", remote_depth(129), kTooLarge, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides sides;
        Nodes nodes;
        EXPECT_EQ(outcome(c.plan(sides, nodes)), c.fault);
        // After a refusal the vector may hold part of a plan, so its size is compared only on
        // success.
        if (c.fault == "ok") {
            EXPECT_EQ(nodes.size(), c.nodes);
        }
    }
}

TEST(FileTransferPlan, TotalsCountFilesAndRefuseAnOverflowingSum) {
    using Node = file_transfer::Node;
    // The folder adds nothing, while "b" counts as a file although it has 0 bytes: 7 bytes in 2
    // files.
    auto sum = file_transfer::totals({Node{"", 0, 0, true}, Node{"a", 7}, Node{"b", 0}});
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->bytes, 7u);
    EXPECT_EQ(sum->files, 2u);
    // Unsigned addition would wrap UINT64_MAX + 1 round to 0, and such a total would pass any
    // check of free space.
    EXPECT_EQ(outcome(file_transfer::totals({Node{"a", UINT64_MAX}, Node{"b", 1}})),
              "folder.too_large: 文件夹总大小超出支持范围。");
}

struct Publish {
    const char* what;
    std::function<void(const fs::path& to)> existing;
    std::string fault;
};

// A NUL would cut a path short in every system call, which would then name
// the file or folder before it.
TEST(FileTransferPaths, APathHoldingANulIsRefusedAndNothingMoves) {
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and be empty.
    const std::string nul("\0", 1);
    Sides sides;
    make_local(sides.local.path(), {{"Top", kFolder}, {"Top/a.txt", "abc"}});
    const std::size_t objects = sides.phone->objects.size();
    // Cut at the NUL, both paths name the existing folder "Top", so a truncated path would start a
    // real upload instead of failing by itself.
    for (const std::string& path : {(sides.local.path() / "Top").string() + nul,
                                    (sides.local.path() / "Top").string() + nul + "/a.txt"}) {
        EXPECT_EQ(outcome(sides.upload(path)), "file.invalid_path: 请选择 Mac 上的文件或文件夹。");
        EXPECT_EQ(sides.phone->objects.size(), objects);
    }
    const std::uint32_t object = sides.make_phone({{"one.txt", "1"}}).at("one.txt");
    const Tree before = read_local(sides.local.path());
    // Cut at the NUL, these name the existing receiving folder and "Top", both of which could take
    // the file. The unchanged snapshot shows that nothing was saved in either.
    for (const std::string& directory : {sides.local.path().string() + nul,
                                         (sides.local.path() / "Top").string() + nul + "/x"}) {
        EXPECT_EQ(outcome(file_transfer::run(*sides.device, model::Download{object, directory},
                                             sides.progress)),
                  "file.invalid_directory: 请选择 Mac 上的接收文件夹。");
        EXPECT_EQ(read_local(sides.local.path()), before);
    }
}

TEST(FileTransferPublish, DirectoryIsMovedButNeverReplacesAnything) {
    const std::string refused =
        "file.save_failed: 无法保存文件夹（不会覆盖已有条目）：" + os::Error{EEXIST}.text();
    // The empty folder is the telling case: a plain rename replaces an empty target directory
    // without an error, so the move has to demand that the name is free.
    const Publish cases[] = {
        {"nothing there", [](const fs::path&) {}, "ok"},
        {"an empty folder there", [](const fs::path& to) { fs::create_directory(to); }, refused},
        {"a file there", [](const fs::path& to) { write(to, "old"); }, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        make_local(dir.path(), {{"from/x.txt", "x"}});
        c.existing(dir.path() / "to");
        const Tree before = read_local(dir.path());
        EXPECT_EQ(outcome(file_transfer::publish_directory(dir.path() / "from", dir.path() / "to")),
                  c.fault);
        // After a success "from" is gone, since the folder is moved and not copied; after a
        // refusal both the source and the existing entry are untouched.
        const Tree after = c.fault == "ok" ? Tree{{"to", kFolder}, {"to/x.txt", "x"}} : before;
        EXPECT_EQ(read_local(dir.path()), after);
    }
    TempFolder dir;
    // The length of 3 keeps the NUL inside the name; cut short, the path would name "a".
    EXPECT_EQ(outcome(file_transfer::publish_directory(dir.path() / std::string("a\0b", 3),
                                                       dir.path() / "to")),
              "file.invalid_path: 路径无效。");
}

}  // namespace
