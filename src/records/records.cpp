/*
 * Keeps JSON records as files under `<dir>/<schema>/<name>.json` and serves them through Store.
 * Open resolves and creates the directory, then seeds each schema subdirectory that does not exist
 * yet from the example map, turning seeding problems into warnings instead of failing. Each
 * operation that takes names first passes them through IsSchemaName or IsRecordName, directly or
 * through path. It then takes mu_, shared for reading and exclusive for writing, and goes straight
 * to the file system. Besides the directory and the warnings, the only state kept is shipped_,
 * built once in Open and read by List and Save to mark records that carry a built-in example's
 * name.
 */
#include "records/records.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json_read.hpp"

namespace velk::records {

namespace {

namespace fs = std::filesystem;

// Passed to mkdir, so the umask still clears bits from it; the test reads the umask to predict the
// result.
constexpr mode_t kDirMode = 0755;
// Handed to WriteFileAtomic for every record file, both seeded and saved.
constexpr fs::perms kFileMode = fs::perms(0644);
constexpr std::string_view kJsonSuffix = ".json";
// One limit for both kinds of name: 1 to 64 bytes.
constexpr size_t kMaxNameLength = 64;

// Wraps a saved errno in the generic category, whose messages are the standard errno texts such as
// "not a directory" that the tests compare against.
std::error_code errnoCode(int err) { return std::error_code(err, std::generic_category()); }

// ASCII-only on purpose, unlike the locale-dependent std::isalnum, so bytes of multibyte
// characters such as those in "café" are refused.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The file's information; std::nullopt when it cannot be had (stat follows links).
std::optional<struct stat> statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Because statOf follows links, a link to a directory counts as a directory, while a dangling or
// looping link has no info.
struct DirItem {
  std::string name;
  std::optional<struct stat> info;  // std::nullopt when it cannot be had (a dangling link)

  // False when info is missing, so dangling links are treated as files: List shows them and Count
  // counts them.
  bool isDir() const { return info && S_ISDIR(info->st_mode); }
};

// The entries of a directory, without "." and "..". An absent directory's error carries
// base::ErrNotExist.
base::Result<std::vector<DirItem>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    int err = errno;
    base::Error e = base::PathError("open", dir, errnoCode(err));
    // ENOENT becomes ErrNotExist, with the path error's text kept, so List can tell an absent
    // group from a real failure using base::Is.
    if (err == ENOENT) return base::Fail(base::Error(base::ErrNotExist).WithText(e.Text()));
    return base::Fail(std::move(e));
  }
  std::vector<DirItem> out;
  for (;;) {
    // readdir returns nullptr both at the end and on error; only an errno changed from this zero
    // tells the two apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::Fail(base::PathError("readdirent", dir, errnoCode(err)));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // One stat per entry, so listing cost grows with the directory size.
    out.push_back(DirItem{name, statOf(dir + "/" + name)});
  }
  return out;
}

// Creates the directory and its missing parents with kDirMode (less the umask).
base::Status makeDirs(const fs::path& dir) {
  // Walks up from dir, collecting each path that cannot be stat'ed, and stops at the first
  // existing ancestor. Example: for a/b/c where only a exists, missing is [a/b/c, a/b], and the
  // loop below creates a/b and then a/b/c.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The parent of the root is the root itself, so without this stop the walk would never end on
    // an absolute path.
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDirMode) != 0) {
      // EEXIST is tolerated so that a directory created meanwhile by someone else is no error; the
      // final stat below decides.
      if (int err = errno; err != EEXIST) return base::Fail(base::PathError("mkdir", it->string(), errnoCode(err)));
    }
  }
  struct stat st {};
  // Example: for file/records where file is a regular file, stat fails, mkdir of file/records
  // fails with ENOTDIR, and that error is returned above. If dir itself exists as a file, missing
  // is empty and the S_ISDIR check below fails.
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    return base::Fail(base::PathError("mkdir", dir.string(), errnoCode(err)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::PathError("mkdir", dir.string(), std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

// Writes the bytes, with a line feed appended when they do not end in one, replacing the file
// atomically.
base::Status writeFile(const std::string& path, std::string_view bytes) {
  // Empty bytes are written unchanged, with no line feed. Otherwise "[2]" (3 bytes) is copied and
  // becomes "[2]\n" (4 bytes).
  if (bytes.empty() || bytes.back() == '\n') return base::WriteFileAtomic(path, bytes, kFileMode);
  std::string data;
  data.reserve(bytes.size() + 1);
  data.append(bytes).push_back('\n');
  return base::WriteFileAtomic(path, data, kFileMode);
}

// Keeps the nanoseconds and attaches the local UTC offset in effect at that second, so the
// formatted time shows local time.
base::Time modTime(const struct stat& st) {
  const int64_t seconds = st.st_mtim.tv_sec;
  return base::Time::FromUnix(seconds, static_cast<int32_t>(st.st_mtim.tv_nsec), base::LocalOffset(seconds));
}

base::Error schemaNameError(std::string_view schema) {
  return base::Errorf("records: {} is not a schema name", base::Quote(schema));
}

// Resolves the directory as an absolute path in clean form, without a trailing "/".
base::Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return base::Fail(base::Wrapf(base::FromErrorCode(ec), "records: resolve {}", dir));
  abs = abs.lexically_normal();
  // lexically_normal keeps a trailing "/" as an empty filename. Example: root/a/../b/records/
  // becomes root/b/records/, and parent_path gives root/b/records. A bare root stays as it is.
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs.string();
}

}  // namespace

bool IsSchemaName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // No "." or "/" is allowed, so "." and ".." cannot pass.
  return std::all_of(name.begin(), name.end(), [](char c) { return isAlnum(c) || c == '_'; });
}

bool IsRecordName(std::string_view name) {
  // The first character must be alphanumeric, which refuses leading ".", "-", " " and "_".
  if (name.empty() || name.size() > kMaxNameLength || !isAlnum(name.front())) return false;
  if (name == "." || name == "..") return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return isAlnum(c) || c == ' ' || c == '_' || c == '.' || c == '-';
  });
}

void WriteJson(base::JsonWriter& w, const Record& record) {
  w.BeginObject();
  w.Key("name").String(record.name);
  w.Key("schema").String(record.schema);
  w.Key("shipped").Bool(record.shipped);
  // A zero time formats as "0001-01-01T00:00:00Z", as the JSON test shows.
  w.Key("modified").String(record.modified.Format());
  w.Key("size").Int(record.size);
  w.EndObject();
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, const catalog::ExampleMap& examples) {
  auto abs = absoluteDir(dir);
  // Resolving and creating the top directory are the only failures Open reports; everything after
  // only adds warnings.
  if (!abs) return base::Fail(abs.error());
  if (auto st = makeDirs(*abs); !st) return base::Fail(base::Wrapf(st.error(), "records: create {}", *abs));

  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> shipped;
  std::vector<std::string> warnings;
  // The map is ascending by schema name, the order in which groups are seeded.
  for (const auto& [schema, variants] : examples) {
    // Filled for every schema before any checks, so groups that are skipped or were seeded earlier
    // still mark their examples as shipped.
    auto& names = shipped[schema];
    for (const auto& [name, bytes] : variants) names.insert(name);
    if (!IsSchemaName(schema)) continue;

    const std::string sub = *abs + "/" + schema;
    struct stat st {};
    // Anything already carrying the name (a directory, a file, or a link) blocks seeding. Deleting
    // single records therefore never brings them back; only removing the whole entry does.
    if (::stat(sub.c_str(), &st) == 0) continue;  // seeded before, or made by hand: leave it alone
    // A dangling link gives ENOENT here and then fails at mkdir with EEXIST; a link loop gives
    // ELOOP and is warned about here.
    if (int err = errno; err != ENOENT) {
      warnings.push_back(fmt::format("records: {}: {}", schema, base::PathError("stat", sub, errnoCode(err)).Text()));
      continue;
    }
    if (::mkdir(sub.c_str(), kDirMode) != 0) {
      int err = errno;
      warnings.push_back(fmt::format("records: create {}: {}", sub, base::PathError("mkdir", sub, errnoCode(err)).Text()));
      continue;
    }
    for (const auto& [name, bytes] : variants) {
      // Examples with unusable names are skipped without a warning.
      if (!IsRecordName(name)) continue;
      if (auto w = writeFile(sub + "/" + name + std::string(kJsonSuffix), bytes); !w) {
        warnings.push_back(fmt::format("records: seed {}/{}: {}", schema, name, w.error().Text()));
      }
    }
  }
  // Built with new because the constructor is private and std::make_unique cannot reach it.
  return std::unique_ptr<Store>(new Store(std::move(*abs), std::move(shipped), std::move(warnings)));
}

bool Store::isShipped(std::string_view schema, std::string_view name) const {
  // The std::less<> comparators allow lookup by string_view without building a std::string.
  auto it = shipped_.find(schema);
  return it != shipped_.end() && it->second.contains(name);
}

base::Result<std::string> Store::path(std::string_view schema, std::string_view name) const {
  if (!IsSchemaName(schema)) return base::Fail(schemaNameError(schema));
  if (!IsRecordName(name)) {
    return base::Fail(base::Errorf(
        "records: {} is not a usable record name \u2014 letters, digits, space, . _ - only", base::Quote(name)));
  }
  // Neither name can hold "/" or "\" or be "." or "..": the path stays below dir_/schema.
  std::string p;
  // The extra 2 covers the two "/" separators.
  p.reserve(dir_.size() + schema.size() + name.size() + kJsonSuffix.size() + 2);
  p.append(dir_).append("/").append(schema).append("/").append(name).append(kJsonSuffix);
  return p;
}

base::Result<std::vector<Record>> Store::List(std::string_view schema) const {
  if (!IsSchemaName(schema)) return base::Fail(schemaNameError(schema));
  // Taken only after the name check, so a bad name fails without waiting on writers.
  std::shared_lock lock(mu_);
  auto items = readDir(dir_ + "/" + std::string(schema));
  if (!items) {
    // An absent group yields an empty list, not an error.
    if (base::Is(items.error(), base::ErrNotExist)) return std::vector<Record>{};
    return base::Fail(base::Wrapf(items.error(), "records: list {}", schema));
  }
  std::vector<Record> out;
  for (const DirItem& item : *items) {
    // Skips directories, including links to them, and any name without ".json". Dangling links are
    // kept.
    if (item.isDir() || !item.name.ends_with(kJsonSuffix)) continue;
    std::string name = item.name.substr(0, item.name.size() - kJsonSuffix.size());
    // A file named just ".json" leaves an empty name, which is refused here, so it is counted by
    // Count but never listed.
    if (!IsRecordName(name)) continue;
    Record r;
    r.schema = std::string(schema);
    r.shipped = isShipped(schema, name);
    // Without stat info the record keeps a zero time and size 0.
    if (item.info) {
      r.modified = modTime(*item.info);
      r.size = static_cast<int64_t>(item.info->st_size);
    }
    r.name = std::move(name);
    out.push_back(std::move(r));
  }
  // Shipped records come first, then names in byte order, so uppercase sorts before lowercase:
  // "B", "Zeta", "alpha".
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.shipped != b.shipped) return a.shipped;
    return a.name < b.name;
  });
  return out;
}

base::Result<std::string> Store::Read(std::string_view schema, std::string_view name) const {
  auto p = path(schema, name);
  if (!p) return base::Fail(p.error());
  std::shared_lock lock(mu_);
  auto bytes = base::ReadFile(*p);
  if (!bytes) {
    // Covers both a missing file and a missing group; a directory in the record's place takes the
    // other branch instead.
    if (base::Is(bytes.error(), base::ErrNotExist)) return base::Fail(base::Errorf("records: no record {}/{}", schema, name));
    return base::Fail(base::Wrapf(bytes.error(), "records: read {}/{}", schema, name));
  }
  return std::move(*bytes);
}

base::Result<Record> Store::Save(std::string_view schema, std::string_view name, std::string_view bytes) {
  auto p = path(schema, name);
  if (!p) return base::Fail(p.error());
  // Checked before taking the lock and before touching disk, so invalid JSON writes nothing. The
  // name checks in path come first.
  if (!base::IsValidJson(bytes)) return base::Fail(base::Error("records: payload is not valid JSON"));

  std::unique_lock lock(mu_);
  const std::string sub = dir_ + "/" + std::string(schema);
  // Done under the exclusive lock; the first save into a new schema creates its group here.
  if (auto st = makeDirs(sub); !st) return base::Fail(base::Wrapf(st.error(), "records: create {}", sub));
  if (auto st = writeFile(*p, bytes); !st) {
    return base::Fail(base::Wrapf(st.error(), "records: write {}/{}", schema, name));
  }
  Record r;
  r.name = std::string(name);
  r.schema = std::string(schema);
  r.shipped = isShipped(schema, name);
  // Reads back the file just written. If that stat fails, Save still succeeds, with a zero time
  // and size.
  if (auto info = statOf(*p)) {
    r.modified = modTime(*info);
    r.size = static_cast<int64_t>(info->st_size);
  }
  return r;
}

base::Status Store::Delete(std::string_view schema, std::string_view name) {
  auto p = path(schema, name);
  if (!p) return base::Fail(p.error());
  std::unique_lock lock(mu_);
  // unlink refuses directories, giving the "delete" error rather than "no record".
  if (::unlink(p->c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return base::Fail(base::Errorf("records: no record {}/{}", schema, name));
    return base::Fail(base::Wrapf(base::PathError("remove", *p, errnoCode(err)), "records: delete {}/{}", schema, name));
  }
  return {};
}

int Store::Count() const {
  std::shared_lock lock(mu_);
  auto groups = readDir(dir_);
  // An unreadable top directory counts as zero, with no error.
  if (!groups) return 0;
  int n = 0;
  for (const DirItem& group : *groups) {
    if (!group.isDir()) continue;
    auto items = readDir(dir_ + "/" + group.name);
    if (!items) continue;
    // Names are not validated, so "bad!.json", ".json" and dangling links are counted. Files
    // directly in dir_ are not counted, because only subdirectories are scanned.
    n += static_cast<int>(std::count_if(items->begin(), items->end(), [](const DirItem& item) {
      return !item.isDir() && item.name.ends_with(kJsonSuffix);
    }));
  }
  return n;
}

}  // namespace velk::records
