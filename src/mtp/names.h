// The name rules for new files and folders on the phone, shared by the
// connector's folder creation and the transfer engine.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/model.h"
#include "mtp/mtp.h"

namespace connector {

// Name rule for a new file or folder on the phone.
model::Result<void> valid_name(const std::string& name);
model::Result<void> parent_exists(mtp::DeviceIo& device, std::uint32_t storage,
                                  std::uint32_t parent);
// No entry of the folder has the name, ignoring case.
model::Result<void> available_name(mtp::DeviceIo& device, std::uint32_t storage,
                                   std::uint32_t parent, const std::string& name);

// The names in one phone folder, ignoring case: one listing of it, and the names
// its holder has created there since. Nothing another writer adds after the
// listing is seen.
class FolderNames {
  public:
    static model::Result<FolderNames> list(mtp::DeviceIo& device, std::uint32_t storage,
                                           std::uint32_t parent);
    // No name of the folder equals `name`, ignoring case.
    model::Result<void> available(const std::string& name) const;
    void add(const std::string& name);

  private:
    std::unordered_set<std::string> lowered_;
};
// Folders first, then by lower-cased name, then by id; stable.
void sort_entries(std::vector<model::Entry>& entries);

}  // namespace connector
