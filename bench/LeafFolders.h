// The folders a floor program shares out among its threads.

#pragma once

#include <dirent.h>

#include <string>
#include <vector>

namespace trovask::bench {

// Every folder under Path that holds no folder, depth first.
inline void LeafFolders(const std::string& Path, std::vector<std::string>& Leaves) {
  DIR* Listing = ::opendir(Path.c_str());
  if (Listing == nullptr) return;
  bool HasFolder = false;
  while (const dirent* Entry = ::readdir(Listing)) {
    if (Entry->d_name[0] == '.' || Entry->d_type != DT_DIR) continue;
    HasFolder = true;
    LeafFolders(Path + "/" + Entry->d_name, Leaves);
  }
  ::closedir(Listing);
  if (!HasFolder) Leaves.push_back(Path);
}

}  // namespace trovask::bench
