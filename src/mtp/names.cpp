/*
 * Checks that a new item can be created on the phone and puts listings in display order. The
 * checks build on one another: valid_name needs no device, parent_exists asks for storages and
 * metadata, and available_name compares against a fresh listing. FolderNames keeps such a listing
 * as a set of lower-cased names, so a run of creations in one folder needs only one device
 * listing.
 */
#include "mtp/names.h"

#include <algorithm>

#include "base/text.h"

namespace connector {

model::Result<void> valid_name(const std::string& name) {
    // The limit counts bytes, not characters: 85 three-byte characters make 255 and pass, 86 make
    // 258 and fail. Only the exact names "." and ".." are refused, so "..." passes.
    bool valid = !name.empty() && name.size() <= 255 &&
                 name.find_first_of("/:\\") == std::string::npos && !text::has_controls(name) &&
                 name != "." && name != "..";
    if (!valid)
        return std::unexpected(model::Fault::make(
            "file.invalid_name",
            "文件名不可为空、超过 255 字节，或包含路径分隔符、冒号和控制字符。"));
    return {};
}

model::Result<void> parent_exists(mtp::DeviceIo& device, std::uint32_t storage,
                                  std::uint32_t parent) {
    auto storages = device.storages();
    if (!storages) return std::unexpected(storages.error());
    if (std::none_of(storages->begin(), storages->end(),
                     [&](const model::Storage& s) { return s.id == storage; }))
        return std::unexpected(
            model::Fault::make("storage.not_found", "存储位置已不可用，请重新连接设备。"));
    // The root is a marker and not an object, so it has no metadata to ask for; a present storage
    // is enough.
    if (parent == model::kRootFolder) return {};
    auto entry = device.metadata(parent);
    if (!entry) return std::unexpected(entry.error());
    // An object id alone does not prove the place: it may belong to a file, or to a folder on
    // another storage.
    if (!entry->folder || entry->storage != storage)
        return std::unexpected(
            model::Fault::make("folder.not_found", "目标文件夹已不可用，请刷新列表。"));
    return {};
}

model::Result<void> available_name(mtp::DeviceIo& device, std::uint32_t storage,
                                   std::uint32_t parent, const std::string& name) {
    // Lists the folder anew on each call. To create several items there, hold one FolderNames
    // instead.
    auto names = FolderNames::list(device, storage, parent);
    if (!names) return std::unexpected(names.error());
    return names->available(name);
}

model::Result<FolderNames> FolderNames::list(mtp::DeviceIo& device, std::uint32_t storage,
                                             std::uint32_t parent) {
    auto entries = device.list(storage, parent);
    if (!entries) return std::unexpected(entries.error());
    FolderNames names;
    for (const auto& entry : *entries) names.add(entry.name);
    return names;
}

model::Result<void> FolderNames::available(const std::string& name) const {
    // Only looks and reserves nothing; the holder calls add() after creating the item, or a second
    // "A.txt" or "a.txt" would still pass.
    if (lowered_.contains(text::lower(name)))
        return std::unexpected(model::Fault::make(
            "file.exists", "目标文件夹已有同名文件。请改名或选择其他文件夹。"));
    return {};
}

void FolderNames::add(const std::string& name) {
    lowered_.insert(text::lower(name));
}

void sort_entries(std::vector<model::Entry>& entries) {
    struct Keyed {
        std::string lowered;
        model::Entry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    // Lower-cases each name once instead of at each comparison. Braced initialisers run left to
    // right, so the name is read before its entry is moved away.
    for (auto& entry : entries) keyed.push_back({text::lower(entry.name), std::move(entry)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Files "b" (id 5) and "B" (id 3) with folder "z" come out as "z", "B", "b": the folder
        // leads, and the equal lowered names fall back to the id.
        if (a.entry.folder != b.entry.folder) return a.entry.folder;
        if (int order = a.lowered.compare(b.lowered); order != 0) return order < 0;
        return a.entry.id < b.entry.id;
    });
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

}  // namespace connector
