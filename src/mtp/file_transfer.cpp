/*
 * Copies a file or a whole folder between the Mac and an MTP device, in either direction. Before
 * data moves, the source is flattened into a pre-order list of nodes, so bad names, excess depth
 * and overflowing totals are refused while nothing has been written. The transfer then walks that
 * list once, and a stack of the folders above the current node supplies each item's parent. A
 * download is built under a temporary name and takes its real name by a rename at the end, while
 * an upload creates items on the device directly and takes back the file that fails. Cancellation
 * is a flag in the shared progress, polled between steps, and failures are returned as faults.
 */
#include "mtp/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/os.h"
#include "base/text.h"
#include "mtp/names.h"

namespace file_transfer {

namespace {

namespace fs = std::filesystem;
using model::Fault;
using Json = nlohmann::json;

std::unexpected<Fault> fail(std::string code, std::string message) {
    return std::unexpected(Fault::make(std::move(code), std::move(message)));
}

std::unexpected<Fault> io(int error) {
    return std::unexpected(Fault::io(error));
}

// Carries a fault from a result of one type into a function that returns another. The result must
// hold an error.
template <typename T>
std::unexpected<Fault> passed(const model::Result<T>& result) {
    return std::unexpected(result.error());
}

// Raising the flag interrupts nothing here by itself; a step sees it at its next call of this
// check.
model::Result<void> check(const progress::Progress& progress) {
    if (progress.cancel.load())
        return fail("transfer.cancelled", "传输已取消。手机可能保留已发送的文件，请检查后再重试。");
    return {};
}

std::unexpected<Fault> not_utf8() {
    return fail("file.invalid_name", "文件名不是有效的 UTF-8。");
}

std::unexpected<Fault> no_target_folder() {
    return fail("folder.invalid_tree", "无法定位目标文件夹。");
}

// Runs before a node is appended, so a list may reach exactly kMaxNodes. Depth is the number of
// path components: the empty path of a top folder counts 0 and "a/b/c" counts 3. This also bounds
// the recursion of both planners.
model::Result<void> within_limits(const std::vector<Node>& nodes, const fs::path& relative) {
    if (nodes.size() >= kMaxNodes ||
        static_cast<std::size_t>(std::distance(relative.begin(), relative.end())) > kMaxDepth)
        return fail("folder.too_large", "文件夹条目过多或层级过深，请分批传输。");
    return {};
}

model::Result<void> flushed(int fd) {
    if (auto ok = os::flush(fd); !ok) return io(ok.error().number);
    return {};
}

model::Result<std::vector<std::string>> entry_names(int folder) {
    auto names = os::entry_names(folder);
    if (!names) return io(names.error().number);
    return std::move(*names);
}

constexpr std::string_view kFileRefused = "无法保存文件（不会覆盖已有文件）：";

// Renames with a rename that fails if anything exists at `to`; `refused` leads
// the fault's text.
model::Result<void> publish_rename(int from_dir, const std::string& from, int to_dir,
                                   const std::string& to, std::string_view refused) {
    // The test for an existing entry and the rename are one operation, so an entry that appears
    // after a caller's own earlier check is still not overwritten.
    if (auto moved = os::rename_exclusive(from_dir, from, to_dir, to); !moved)
        return fail("file.save_failed", std::string(refused) + moved.error().text());
    return {};
}

model::Result<os::Fd> open_folder(int parent, const std::string& name) {
    // O_NOFOLLOW refuses a symbolic link in the last component and O_DIRECTORY anything that is
    // not a folder, so later steps relative to this descriptor work in the folder that was named.
    os::Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io(errno);
    return fd;
}

// A file or folder under a temporary name (".tamsel-XXXXXX.part") in an open
// folder, removed with everything in it unless published.
class Temporary {
  public:
    // Borrows the descriptor: the caller keeps the folder open for as long as this object lives.
    explicit Temporary(int folder) : folder_(folder) {}

    // Created exclusively, owner read and write only whatever the umask.
    model::Result<os::Fd> create_file() {
        auto made = os::Temporary::file(folder_, ".tamsel-", ".part", 0600, true);
        if (!made) return io(made.error().number);
        entry_.emplace(std::move(*made));
        // The caller takes the descriptor while `entry_` keeps the name, so publishing does not
        // depend on who closes the file, or when.
        return std::move(entry_->fd());
    }

    // With the default permissions; opened.
    model::Result<os::Fd> create_folder() {
        auto made = os::Temporary::folder(folder_, ".tamsel-", ".part", 0777);
        if (!made) return io(made.error().number);
        entry_.emplace(std::move(*made));
        return std::move(entry_->fd());
    }

    // One of the create methods must have succeeded first, because `entry_` is dereferenced
    // unchecked.
    model::Result<void> publish(const std::string& target, std::string_view refused) {
        if (auto ok = publish_rename(folder_, entry_->name(), folder_, target, refused); !ok)
            return ok;
        // Comes after the rename has succeeded: a refused rename leaves the entry marked for
        // removal.
        entry_->keep();
        return {};
    }

  private:
    int folder_;
    std::optional<os::Temporary> entry_;
};

// The folders above the current node of a plan in pre-order, each with the
// value made for it.
template <typename T>
class Ancestry {
  public:
    // Call it as soon as the folder is made, before the nodes inside it are reached; the stack
    // then stays a chain from the top folder down.
    void enter(fs::path path, T value) { open_.push_back({std::move(path), std::move(value)}); }

    // The value of the folder holding `path`. Folders not above `path` are done:
    // each is handed to `leave`, deepest first, and forgotten.
    template <typename Leave>
    model::Result<T*> parent(const fs::path& path, Leave leave) {
        const fs::path up = path.parent_path();
        // With "", "a" and "a/b" open, the node "a/c" has the parent "a": "a/b" is left and
        // popped, and "a" stays. A following node "d" has the empty parent path, so "a" goes too
        // and the top folder remains.
        while (!open_.empty() && open_.back().path.native() != up.native())
            if (auto ok = pop(leave); !ok) return passed(ok);
        // The stack runs empty when the node's folder was never entered or was already left, which
        // means the list is not in pre-order.
        if (open_.empty()) return no_target_folder();
        // Points into the vector, so it is good only until the next `enter` or `parent` call.
        return &open_.back().value;
    }

    template <typename Leave>
    model::Result<void> leave_all(Leave leave) {
        while (!open_.empty())
            if (auto ok = pop(leave); !ok) return ok;
        return {};
    }

  private:
    template <typename Leave>
    model::Result<void> pop(Leave leave) {
        // The folder is popped even when `leave` fails, so no folder is handed over twice.
        auto ok = leave(open_.back().value);
        open_.pop_back();
        return ok;
    }

    struct Folder {
        fs::path path;
        T value;
    };
    std::vector<Folder> open_;
};

// Some devices register an object they have just created only a moment later,
// so its metadata is asked for again, for a bounded time, until it reads back
// (with the expected size, when one is given). A device that registers at once
// costs one request.
model::Result<model::Entry> settled_metadata(mtp::DeviceIo& device, std::uint32_t object,
                                             std::optional<std::uint64_t> size) {
    constexpr auto kSettle = std::chrono::seconds(3);
    constexpr auto kStep = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
        auto entry = device.metadata(object);
        bool known = entry && (!size || entry->size == *size);
        // The device is asked before the clock is read, so there is at least one request. At the
        // deadline the last answer is returned as it is, perhaps a fault or an entry of another
        // size; a caller that needs the size must compare it again.
        if (known || std::chrono::steady_clock::now() >= deadline) return entry;
        std::this_thread::sleep_for(kStep);
    }
}

// Sends one planned file. Whatever the device created for it is taken back
// unless the file arrived complete.
model::Result<std::uint32_t> send_file(mtp::DeviceIo& device, const fs::path& root,
                                       const Node& node, const std::string& name,
                                       const std::string& label, std::uint32_t storage,
                                       std::uint32_t folder, progress::Progress& progress) {
    // Non-blocking, so that a pipe swapped in cannot hold the open.
    auto file = os::open_no_symlinks(AT_FDCWD, node.path.empty() ? root : root / node.path,
                                     O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return io(file.error().number);
    struct stat info;
    if (::fstat(file->get(), &info) != 0) return io(errno);
    // The plan may be old by now. The open descriptor is examined, not the path, and its size must
    // equal the planned one, because the free-space check, the progress total and the size given
    // to the device all come from the plan.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != node.size)
        return fail("file.changed", "源文件已改变，请重新开始传输。");

    progress.begin_file(label);
    // Filled in by the upload separately from its result, so a failed send can still tell which
    // object to remove. Zero is taken as no object.
    std::uint32_t created = 0;
    auto sent = device.upload(file->get(), name, node.size, storage, folder, progress, created);
    // All checks after the send sit in one lambda that is called at once, so whichever fails, the
    // clean-up below is reached by the same route.
    auto complete = [&]() -> model::Result<void> {
        // A cancellation replaces both success and failure.
        if (auto ok = check(progress); !ok) return ok;
        // libmtp reports a send as failed when it cannot read the new object back at
        // once although the data went through; an object that then reads back whole
        // was sent.
        if (!sent) {
            if (created == 0) return passed(sent);
            // When the object does not read back whole, the fault reported is that of the send,
            // not that of this query.
            auto whole = settled_metadata(device, created, node.size);
            if (!whole || whole->size != node.size) return passed(sent);
            // From here `sent` holds an id on both routes, which the check below and the final
            // return rely on.
            sent = created;
        }
        auto entry = settled_metadata(device, *sent, node.size);
        if (!entry) return passed(entry);
        auto mismatch = [] {
            return fail("mtp.size_mismatch", "传输后文件大小不一致，请检查手机上的文件。");
        };
        if (entry->size != node.size) return mismatch();
        // The same descriptor is measured again: a source that grew or shrank during the send no
        // longer has the planned size, even if the device's copy does.
        if (::fstat(file->get(), &info) != 0) return io(errno);
        if (static_cast<std::uint64_t>(info.st_size) != node.size) return mismatch();
        return {};
    }();
    if (!complete) {
        // The first fault keeps its code. A failed removal only adds a sentence to its message, so
        // a cancellation is still reported as one.
        Fault fault = complete.error();
        if (created != 0) {
            // A device that registers objects late cannot delete one before it knows it.
            (void)settled_metadata(device, created, std::nullopt);
            if (auto removed = device.remove(created); !removed)
                fault.message +=
                    "另外，无法删除手机上不完整的文件“" + name + "”：" + removed.error().message;
        }
        return std::unexpected(std::move(fault));
    }
    // Counted only after the checks, so a file that was taken back does not show as completed.
    progress.update(node.size);
    progress.files_completed.fetch_add(1);
    return *sent;
}

// A path without the separators at its end ("/" stays).
fs::path without_trailing_separators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

model::Result<Json> upload(mtp::DeviceIo& device, const model::Upload& request,
                           progress::Progress& progress) {
    // For "/Users/a/" filename() would be empty and the name refused; trimmed, it gives "a". A
    // slash at the end would also make lstat follow a symbolic link and hide it from the check
    // below.
    const fs::path path = without_trailing_separators(request.path);
    if (!os::whole_path(request.path) || !path.is_absolute())
        return fail("file.invalid_path", "请选择 Mac 上的文件或文件夹。");
    auto top_name = name(path);
    if (!top_name) return passed(top_name);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return io(errno);
    if (S_ISLNK(info.st_mode))
        return fail("file.not_regular", "请选择原始文件或文件夹，不支持符号链接。");
    std::error_code error;
    // Must follow the link check, since resolving would replace a chosen link by its target. Links
    // higher up are resolved here because `send_file` opens without following any: on macOS
    // "/tmp/a" becomes "/private/tmp/a".
    const fs::path root = fs::canonical(path, error);
    if (error) return io(error.value());

    const std::uint32_t storage = request.storage;
    if (auto ok = connector::parent_exists(device, storage, request.parent); !ok) return passed(ok);
    // An early answer before the source tree is walked, which can take long. The name is checked
    // again right before the top item is made.
    if (auto ok = connector::available_name(device, storage, request.parent, *top_name); !ok)
        return passed(ok);
    std::vector<Node> nodes;
    if (auto ok = local_plan(root, {}, nodes, progress); !ok) return passed(ok);
    auto sum = totals(nodes);
    if (!sum) return passed(sum);
    auto storages = device.storages();
    if (!storages) return passed(storages);
    auto target = std::find_if(storages->begin(), storages->end(),
                               [&](const model::Storage& s) { return s.id == storage; });
    if (target == storages->end()) return fail("storage.not_found", "存储位置已不可用。");
    // Folders count as zero bytes in the sum, and a sum equal to the free space is accepted.
    if (target->free < sum->bytes) return fail("storage.full", "手机剩余空间不足。");
    progress.prepare(sum->bytes, sum->files);

    // The folders this transfer made, each with its names once something is to
    // be made in it: one listing per folder, not one per item. The top item is
    // checked against a fresh listing right before it is made.
    struct Made {
        std::uint32_t id = 0;
        std::optional<connector::FolderNames> names;
    };
    Ancestry<Made> folders;
    // A folder on the device leaves nothing open here, which is also why the loop is not followed
    // by `leave_all`.
    auto nothing_to_leave = [](Made&) -> model::Result<void> { return {}; };
    std::uint32_t top_object = 0;
    for (const Node& node : nodes) {
        if (auto ok = check(progress); !ok) return passed(ok);
        // Recognised by address, so the loop must keep iterating by reference; with a copied node
        // this would never be true.
        const bool top = &node == &nodes.front();
        std::uint32_t folder = request.parent;
        std::string item_name = *top_name;
        connector::FolderNames* names = nullptr;
        if (top) {
            if (auto ok = connector::available_name(device, storage, folder, item_name); !ok)
                return passed(ok);
        } else {
            auto parent = folders.parent(node.path, nothing_to_leave);
            if (!parent) return passed(parent);
            Made& into = **parent;
            folder = into.id;
            auto named = name(node.path);
            if (!named) return passed(named);
            item_name = std::move(*named);
            if (!into.names) {
                auto listed = connector::FolderNames::list(device, storage, folder);
                if (!listed) return passed(listed);
                into.names = std::move(*listed);
            }
            // Points into the value held by `folders`, so it must not be used after the `enter`
            // below, which may move the values.
            names = &*into.names;
            if (auto ok = names->available(item_name); !ok) return passed(ok);
        }
        auto made = node.folder ? device.mkdir(item_name, storage, folder)
                                : send_file(device, root, node, item_name,
                                            top ? *top_name : node.path.string(), storage, folder,
                                            progress);
        // Folders and files finished before a failure stay on the phone; `send_file` takes back
        // just its own file.
        if (!made) return passed(made);
        // Keeps the listing current without asking the device again, so later siblings are checked
        // against this item as well.
        if (names) names->add(item_name);
        if (node.folder) {
            // Its children are named against its listing: it must be known first.
            if (auto known = settled_metadata(device, *made, std::nullopt); !known)
                return passed(known);
            folders.enter(node.path, {*made, std::nullopt});
        }
        if (top) top_object = *made;
    }
    // The planned totals are also what was sent, because each file's size was compared with its
    // node.
    return Json{{"object", top_object},
                {"name", *top_name},
                {"bytes", sum->bytes},
                {"files", sum->files},
                {"folder", nodes.front().folder}};
}

// An entry that already exists makes mkdirat fail, so a folder is never merged into another one.
model::Result<os::Fd> make_folder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0) return io(errno);
    return open_folder(parent, name);
}

// Builds the planned folder complete under a temporary name in `base`, every
// step relative to an open folder, then publishes it as `target`.
model::Result<void> receive_tree(mtp::DeviceIo& device, const std::vector<Node>& nodes, int base,
                                 const std::string& target, progress::Progress& progress) {
    // Declared before `folders`, so on an early return the open folders are closed first and the
    // partial tree is removed after that.
    Temporary temporary(base);
    auto top = temporary.create_folder();
    if (!top) return passed(top);
    Ancestry<os::Fd> folders;
    // The top folder has the empty path, which is what parent_path() gives for an item directly in
    // it, such as "a.jpg".
    folders.enter({}, std::move(*top));
    // A folder is flushed once all its entries are in place.
    auto flush_folder = [](os::Fd& folder) { return flushed(folder.get()); };
    // The first node is the top folder itself, already made under its temporary name.
    for (auto node = std::next(nodes.begin()); node != nodes.end(); ++node) {
        if (auto ok = check(progress); !ok) return ok;
        auto parent = folders.parent(node->path, flush_folder);
        if (!parent) return passed(parent);
        const std::string leaf = node->path.filename().string();
        if (node->folder) {
            auto made = make_folder((*parent)->get(), leaf);
            if (!made) return passed(made);
            folders.enter(node->path, std::move(*made));
        } else if (auto ok = save_file(device, *node, {(*parent)->get(), leaf}, progress); !ok) {
            return ok;
        }
    }
    // Flushes the folders still open, the top one last. This must precede the rename, so that the
    // final name does not stand for contents that are not yet flushed.
    if (auto ok = folders.leave_all(flush_folder); !ok) return ok;
    // The last point at which a cancellation counts; once published, the folder stays.
    if (auto ok = check(progress); !ok) return ok;
    if (auto ok = temporary.publish(target, kFolderRefused); !ok) return ok;
    // The rename changed `base`, so that folder is flushed as well.
    return flushed(base);
}

model::Result<Json> download(mtp::DeviceIo& device, const model::Download& request,
                             progress::Progress& progress) {
    const fs::path directory = request.directory;
    struct stat info;
    if (!os::whole_path(request.directory) || !directory.is_absolute() ||
        ::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("file.invalid_directory", "请选择 Mac 上的接收文件夹。");
    std::error_code error;
    // Unlike an upload's source, the receiving folder may be a symbolic link: stat has followed
    // it, and resolving it here lets the open below refuse links.
    const fs::path folder = fs::canonical(directory, error);
    if (error) return io(error.value());

    auto top = device.metadata(request.object);
    if (!top) return passed(top);
    // The name comes from the device and is about to be used as a file name on the Mac, so it is
    // checked first.
    if (auto ok = connector::valid_name(top->name); !ok) return passed(ok);
    auto base = os::open_no_symlinks(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY);
    if (!base) return io(base.error().number);
    // A dangling symbolic link counts as an existing entry.
    if (::fstatat(base->get(), top->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return fail("file.exists", "Mac 上已有同名条目。请选择其他接收文件夹。");
    // Still the errno of fstatat, so no call may come between them. Only ENOENT means that the
    // name is free.
    if (errno != ENOENT) return io(errno);

    std::vector<Node> nodes;
    std::set<std::uint32_t> visited;
    // Paths are relative to the top folder: a folder "DCIM" holding "a.jpg" gives the nodes "" and
    // "a.jpg". A single file has its own name as path, which is then its label in the progress.
    const fs::path top_path = top->folder ? fs::path() : fs::path(top->name);
    if (auto ok = remote_plan(device, *top, top_path, nodes, visited, progress); !ok)
        return passed(ok);
    auto sum = totals(nodes);
    if (!sum) return passed(sum);
    progress.prepare(sum->bytes, sum->files);

    if (top->folder) {
        if (auto ok = receive_tree(device, nodes, base->get(), top->name, progress); !ok)
            return passed(ok);
    } else {
        // A plan that succeeded holds at least the top node, so front() exists.
        if (auto ok = save_file(device, nodes.front(), {base->get(), top->name}, progress); !ok)
            return passed(ok);
        // `save_file` flushes the file's contents but not the folder that received the new name;
        // that is left to its caller.
        if (auto ok = flushed(base->get()); !ok) return passed(ok);
    }
    return Json{{"path", (folder / top->name).string()},
                {"name", top->name},
                {"bytes", sum->bytes},
                {"files", sum->files},
                {"folder", top->folder}};
}

}  // namespace

model::Result<Json> run(mtp::DeviceIo& device, const model::Transfer& transfer,
                        progress::Progress& progress) {
    if (auto ok = check(progress); !ok) return passed(ok);
    if (const auto* request = std::get_if<model::Upload>(&transfer))
        return upload(device, *request, progress);
    return download(device, std::get<model::Download>(transfer), progress);
}

model::Result<void> publish_directory(const fs::path& from, const fs::path& to) {
    const std::string& source = from.native();
    const std::string& target = to.native();
    if (!os::whole_path(source) || !os::whole_path(target))
        return fail("file.invalid_path", "路径无效。");
    if (auto ok = publish_rename(AT_FDCWD, source, AT_FDCWD, target, kFolderRefused); !ok)
        return ok;
    // A bare name such as "out" has no parent path, and the folder to flush is then the current
    // one.
    const fs::path holder = to.has_parent_path() ? to.parent_path() : fs::path(".");
    // A fault from here comes after the rename, so `to` is already in place when it is returned.
    if (auto ok = os::flush_directory(holder); !ok) return io(ok.error().number);
    return {};
}

// Appends the item and then, recursively, what it contains. On a fault `nodes` keeps what was
// added so far, so callers drop the list.
model::Result<void> local_plan(const fs::path& root, const fs::path& relative,
                               std::vector<Node>& nodes, progress::Progress& progress) {
    if (auto ok = check(progress); !ok) return ok;
    if (auto ok = within_limits(nodes, relative); !ok) return ok;
    const fs::path item = relative.empty() ? root : root / relative;
    struct stat info;
    // lstat reports a link as a link, so it is refused below instead of being followed out of the
    // tree or round in a circle.
    if (::lstat(item.c_str(), &info) != 0) return io(errno);
    const bool folder = S_ISDIR(info.st_mode);
    if (!folder && !S_ISREG(info.st_mode))
        return fail("file.not_regular", "文件夹包含符号链接或特殊文件，请移除这些条目后再传输。");
    // The top item has the empty path and no name to check here; `upload` has already checked it.
    if (!relative.empty())
        if (auto ok = name(relative); !ok) return passed(ok);
    // A folder goes in before its children, the order that `Ancestry` depends on. A local node has
    // no object, hence 0.
    nodes.push_back({relative, folder ? 0 : static_cast<std::uint64_t>(info.st_size), 0, folder});
    if (!folder) return {};

    os::Fd dir(::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return io(errno);
    auto names = entry_names(dir.get());
    if (!names) return passed(names);
    // Closed before the recursion, so a deep tree does not hold one descriptor for each level.
    dir.reset();
    // Byte order; a name before every longer name it begins.
    std::sort(names->begin(), names->end());
    std::unordered_set<std::string> lowered;
    for (const std::string& entry : *names) {
        const fs::path child = relative / entry;
        // Checked before lowering, so `text::lower` is given valid UTF-8.
        if (auto ok = name(child); !ok) return passed(ok);
        // "Photo.jpg" and "photo.jpg" lower to the same string; the second insertion fails and the
        // whole plan is refused.
        if (!lowered.insert(text::lower(entry)).second)
            return fail("file.exists", "文件夹中有仅大小写不同的同名条目，无法安全传输。");
        if (auto ok = local_plan(root, child, nodes, progress); !ok) return ok;
    }
    return {};
}

// The device's counterpart of `local_plan`. `visited` must start empty and is shared by the whole
// walk, not by one branch.
model::Result<void> remote_plan(mtp::DeviceIo& device, const model::Entry& entry,
                                const fs::path& relative, std::vector<Node>& nodes,
                                std::set<std::uint32_t>& visited, progress::Progress& progress) {
    if (auto ok = check(progress); !ok) return ok;
    if (auto ok = within_limits(nodes, relative); !ok) return ok;
    if (auto ok = connector::valid_name(entry.name); !ok) return ok;
    // Ends a loop in what the device reports: if folder 7 lists 9 and 9 lists 7 again, the second
    // 7 is already in the set.
    if (!visited.insert(entry.id).second)
        return fail("folder.invalid_tree", "设备返回了重复或循环的文件夹条目。");
    nodes.push_back({relative, entry.folder ? 0 : entry.size, entry.id, entry.folder});
    if (!entry.folder) return {};

    auto children = device.list(entry.storage, entry.id);
    if (!children) return passed(children);
    std::unordered_set<std::string> lowered;
    for (const model::Entry& child : *children) {
        if (auto ok = connector::valid_name(child.name); !ok) return ok;
        // A child must itself name this folder and storage as its own. Names that differ only in
        // case are refused because they would collide on a Mac volume that ignores case, which is
        // the usual kind.
        if (child.parent != entry.id || child.storage != entry.storage ||
            !lowered.insert(text::lower(child.name)).second)
            return fail("folder.invalid_tree", "设备返回了冲突或不属于当前目录的条目。");
        if (auto ok = remote_plan(device, child, relative / child.name, nodes, visited, progress);
            !ok)
            return ok;
    }
    return {};
}

// A folder with files of 3 and 5 bytes gives 8 bytes and 2 files; the folder itself adds to
// neither.
model::Result<Totals> totals(const std::vector<Node>& nodes) {
    Totals sum;
    for (const Node& node : nodes) {
        // The builtin returns true when the sum wrapped, and the wrapped value is then discarded
        // with `sum`.
        if (__builtin_add_overflow(sum.bytes, node.size, &sum.bytes))
            return fail("folder.too_large", "文件夹总大小超出支持范围。");
        if (!node.folder) ++sum.files;
    }
    return sum;
}

// The checked last component: "a/b.txt" gives "b.txt". The path may also be absolute, as in
// `upload`; "/" has an empty last component and is refused.
model::Result<std::string> name(const fs::path& relative) {
    std::string last = relative.filename().string();
    if (last.empty() || !text::valid_utf8(last)) return not_utf8();
    if (auto ok = connector::valid_name(last); !ok) return passed(ok);
    return last;
}

// Used both for a single file and for each file of a tree. The file gets its name only when it is
// complete, and every earlier return removes the temporary one.
model::Result<void> save_file(mtp::DeviceIo& device, const Node& node, const Place& target,
                              progress::Progress& progress) {
    if (auto ok = check(progress); !ok) return ok;
    Temporary temporary(target.folder);
    auto file = temporary.create_file();
    if (!file) return passed(file);
    progress.begin_file(node.path.string());
    auto received = device.download(node.object, file->get(), progress);
    // A cancellation replaces both success and failure.
    if (auto ok = check(progress); !ok) return ok;
    if (!received) return received;
    struct stat info;
    // The size is read from the file itself, so a download reported as successful but short is
    // still caught.
    if (::fstat(file->get(), &info) != 0) return io(errno);
    if (static_cast<std::uint64_t>(info.st_size) != node.size)
        return fail("mtp.size_mismatch", "接收到的文件不完整，请重新连接后重试。");
    // Flushed before the rename, so the final name does not appear ahead of the contents on disk.
    if (auto ok = flushed(file->get()); !ok) return ok;
    if (auto ok = temporary.publish(target.name, kFileRefused); !ok) return ok;
    file->reset();
    progress.update(node.size);
    progress.files_completed.fetch_add(1);
    return {};
}

model::Result<void> remove_tree(int folder, const std::string& name) {
    if (auto removed = os::remove_tree(folder, name); !removed) return io(removed.error().number);
    return {};
}

}  // namespace file_transfer
