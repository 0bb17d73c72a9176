/*
 * Serves a read-only file tree from a vector of path/data entries kept sorted by path. Every
 * lookup cleans the path and binary-searches that vector: ReadFile needs an exact path, IsDir
 * needs any path under "<dir>/", and ReadDir scans the contiguous run of paths with that prefix.
 * Walk builds on IsFile and ReadDir, recursing into subdirectories.
 */
#include "base/filetree.hpp"

#include <algorithm>
#include <set>

#include "base/file.hpp"

namespace velk::base {

namespace {

// Strips every leading and trailing slash and maps "." to the empty root, so "/a/", "a" and "a/"
// match the same entries; inner ".." or "//" are not resolved.
std::string_view Clean(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == ".") return {};
  return path;
}

Error NotExist(std::string_view path) {
  return Error(ErrNotExist).WithText(fmt::format("open {}: file does not exist", path));
}

}  // namespace

FileTree::FileTree(std::span<const FileEntry> entries) {
  for (const auto& e : entries) {
    // Entries with an empty path are dropped; duplicate paths are not merged.
    if (!e.path.empty()) files_.push_back(e);
  }
  std::sort(files_.begin(), files_.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
}

Result<std::string_view> FileTree::ReadFile(std::string_view path) const {
  std::string_view p = Clean(path);
  auto it = std::lower_bound(files_.begin(), files_.end(), p,
                             [](const FileEntry& e, std::string_view k) { return e.path < k; });
  if (it == files_.end() || it->path != p) return Fail(NotExist(path));
  return it->data;
}

bool FileTree::IsFile(std::string_view path) const { return ReadFile(path).has_value(); }

bool FileTree::IsDir(std::string_view path) const {
  std::string_view p = Clean(path);
  // The root exists even in an empty tree.
  if (p.empty()) return true;
  // The trailing slash keeps "inp" from matching "input/...", because the first path at or after
  // "inp/" does not start with it.
  std::string prefix = std::string(p) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const FileEntry& e, std::string_view k) { return e.path < k; });
  return it != files_.end() && it->path.starts_with(prefix);
}

Result<std::vector<DirEntry>> FileTree::ReadDir(std::string_view path) const {
  std::string_view p = Clean(path);
  if (!IsDir(p)) return Fail(NotExist(path));
  std::string prefix = p.empty() ? "" : std::string(p) + "/";
  std::vector<DirEntry> out;
  std::set<std::string> seen_dirs;
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const FileEntry& e, std::string_view k) { return e.path < k; });
  // All paths under the prefix are contiguous in the sorted vector, so the scan stops at the first
  // one without it.
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(DirEntry{std::string(rest), false});
    } else if (seen_dirs.insert(std::string(rest.substr(0, slash))).second) {
      // A subdirectory appears once however many files lie beneath it.
      out.push_back(DirEntry{std::string(rest.substr(0, slash)), true});
    }
  }
  // Path order differs from name order: "a.txt" sorts before "a/x" because '.' is below '/', yet
  // the directory name "a" must come before "a.txt".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status FileTree::Walk(std::string_view root,
                      const std::function<Status(std::string_view path, bool is_dir)>& visit) const {
  std::string_view r = Clean(root);
  // A file root is visited alone; a missing root fails through ReadDir with the not-exist error.
  if (IsFile(r)) return visit(r, false);
  auto entries = ReadDir(r);
  if (!entries) return Fail(entries.error());
  if (auto st = visit(r, true); !st) return st;
  for (const auto& e : *entries) {
    // Children of the root get no leading slash.
    std::string child = r.empty() ? e.name : std::string(r) + "/" + e.name;
    if (e.is_dir) {
      if (auto st = Walk(child, visit); !st) return st;
    } else if (auto st = visit(child, false); !st) {
      return st;
    }
  }
  return {};
}

std::vector<std::string_view> FileTree::Files() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

}  // namespace velk::base
