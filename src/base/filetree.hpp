// Read-only file trees compiled into the program.
//
// A FileTree holds files by their slash-separated paths ("schema/1.3.0/ping_request.json");
// directories are implied by the paths. The build generates one tree per embedded folder
// (tools/embed_gen.cpp) and exposes it through velk::embedded (embedded.hpp). Immutable after
// construction; safe for concurrent use.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::base {

struct FileEntry {
  std::string_view path;
  std::string_view data;
};

struct DirEntry {
  std::string name;  // the entry's own name, without directories
  bool is_dir = false;
};

class FileTree {
 public:
  // The entries must stay alive as long as the tree; their order does not matter.
  explicit FileTree(std::span<const FileEntry> entries);

  // The bytes of the file at `path`. Errors: "open <path>: file does not exist" (carrying
  // ErrNotExist, also for a directory).
  [[nodiscard]] Result<std::string_view> ReadFile(std::string_view path) const;
  // Whether a file or a directory exists at `path` ("" and "." are the root).
  bool IsDir(std::string_view path) const;
  bool IsFile(std::string_view path) const;
  // The entries directly inside the directory, in ascending name order. Errors:
  // "open <path>: file does not exist".
  [[nodiscard]] Result<std::vector<DirEntry>> ReadDir(std::string_view path) const;
  // Visits `root` and everything below it depth first, each directory's entries in ascending
  // name order, directories before their contents. The visitor gets the path (root-relative
  // paths are prefixed by root) and whether it is a directory; its error ends the walk and is
  // returned.
  [[nodiscard]] Status Walk(std::string_view root,
                            const std::function<Status(std::string_view path, bool is_dir)>& visit) const;
  // Every file path, ascending.
  std::vector<std::string_view> Files() const;

 private:
  std::vector<FileEntry> files_;  // ascending by path
};

}  // namespace velk::base
