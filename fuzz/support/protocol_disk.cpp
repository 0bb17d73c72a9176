// The protocol tree of the fuzz build, read from the checkout instead of compiled in: every
// regular file under schema/1.3.0 and input, named by its path relative to the checkout, as the
// program's build embeds them. Read once, on first use; the bytes live for the whole process.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/embedded.hpp"
#include "base/file.hpp"

namespace velk::embedded {

namespace {

namespace fs = std::filesystem;

base::FileTree ReadProtocol() {
  static std::deque<std::string> storage;  // paths and bytes; a deque keeps them in place
  std::vector<base::FileEntry> entries;
  const fs::path root = VELK_SOURCE_DIR;
  for (const char* dir : {"schema/1.3.0", "input"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file()) continue;
      auto bytes = base::ReadFile(e.path().string());
      if (!bytes) continue;
      const std::string& path = storage.emplace_back(fs::relative(e.path(), root).generic_string());
      const std::string& data = storage.emplace_back(std::move(*bytes));
      entries.push_back(base::FileEntry{path, data});
    }
  }
  return base::FileTree(entries);
}

}  // namespace

const base::FileTree& Protocol() {
  static const base::FileTree tree = ReadProtocol();
  return tree;
}

}  // namespace velk::embedded
