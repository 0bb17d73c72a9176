// The record store: the composer's library of saved messages, JSON texts kept under a name and
// grouped by the schema they belong to.
//
//   auto store = records::Store::Open(data_dir + "/records", catalog.Examples());
//   if (!store) return store.error();                  // "records: resolve ...", "records: create ..."
//   for (const auto& w : (*store)->Warnings()) logger.Logf("warning: {}", w);
//   base::Result<records::Record> r = (*store)->Save("ping_request", "my ping", body);
//   base::Result<std::string> bytes = (*store)->Read("ping_request", "my ping");
//
// Layout: <dir>/<schema>/<record>.json, one subdirectory per schema name. A record file holds the
// saved JSON text byte for byte, with a line feed appended when the text does not end in one.
// Files are replaced atomically (a temporary file in the same directory, renamed over the
// record), so a crash or a full disk leaves the old record or the new one, never a partial one.
// Files are written with permissions 0644, directories created with 0755 (less the umask).
//
// Names (the whole text must match):
//   schema name: "^[A-Za-z0-9_]{1,64}$"
//   record name: "^[A-Za-z0-9][A-Za-z0-9 _.-]{0,63}$", and neither "." nor ".."
// Neither admits "/" or "\", so a path built from them always stays inside the directory. Every
// name is checked before any file access.
//
// Seeding: Open gives every schema of the examples that has no entry of its name in the directory
// yet a new subdirectory holding one file per example (the catalog's variants: "example",
// "example_meter", ...). A group is seeded only once: deleted shipped records do not come back
// unless the whole subdirectory is removed. A record is "shipped" when a built-in example of its
// schema has its name, whether or not its content was changed since.
//
// The store keeps nothing of the records in memory: every listing, read and count goes to the
// file system, so files placed or removed by hand show at once.
//
// Thread safety: safe for concurrent use; guards itself with its own reader-writer lock. List,
// Read and Count take it shared; Save and Delete exclusively. Seeding runs inside Open before the
// store is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"

namespace velk::records {

// The store's directory inside the data directory.
inline constexpr std::string_view kDirName = "records";

// One entry of a listing. JSON members in this order: "name", "schema", "shipped", "modified"
// (RFC 3339, up to nine fractional digits), "size".
struct Record {
  std::string name;
  std::string schema;
  bool shipped = false;  // a built-in example of this schema has this name
  base::Time modified;   // the file's modification time; the zero time when it cannot be read
  int64_t size = 0;      // the file's size in bytes; 0 when it cannot be read

  friend bool operator==(const Record&, const Record&) = default;
};
void WriteJson(base::JsonWriter& w, const Record& record);

// Whether the text is a usable schema name / record name (see "Names" above).
bool IsSchemaName(std::string_view name);
bool IsRecordName(std::string_view name);

class Store {
 public:
  // Resolves `dir` to an absolute path, creates it with its missing parents and seeds it from
  // `examples` (schema name -> example name -> bytes; the bytes are needed only during Open).
  // Seeding never fails Open; its problems become Warnings():
  //   "records: create <subdir>: <cause>"         a schema's subdirectory cannot be created
  //   "records: seed <schema>/<example>: <cause>" an example cannot be written
  //   "records: <schema>: <cause>"                looking at the subdirectory failed otherwise
  // Errors: "records: resolve <dir>: <cause>", "records: create <absolute dir>: <cause>".
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                                                 const catalog::ExampleMap& examples);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The records directory, absolute and without a trailing "/".
  const std::string& Dir() const { return dir_; }
  // The warnings of Open, in the order they arose.
  const std::vector<std::string>& Warnings() const { return warnings_; }

  // The records of a schema: every file of its subdirectory that is no directory and whose name
  // is a record name followed by ".json"; shipped records first, then by name in ascending byte
  // order. A missing subdirectory gives an empty list.
  // Errors: "records: %q is not a schema name", "records: list <schema>: <cause>".
  [[nodiscard]] base::Result<std::vector<Record>> List(std::string_view schema) const;

  // The record file's bytes, as stored (with the final line feed).
  // Errors: "records: %q is not a schema name",
  //   "records: %q is not a usable record name — letters, digits, space, . _ - only",
  //   "records: no record <schema>/<name>" (no such file), "records: read <schema>/<name>: <cause>".
  [[nodiscard]] base::Result<std::string> Read(std::string_view schema, std::string_view name) const;

  // Stores the bytes unchanged (a line feed appended when missing) as the record, creating the
  // schema's subdirectory when missing, and returns its Record read back from the file (time
  // and size zero when that fails). Errors, in the order checked: the two name errors of Read,
  // "records: payload is not valid JSON" (the bytes are not exactly one JSON value),
  // "records: create <subdir>: <cause>", "records: write <schema>/<name>: <cause>". Nothing is
  // written when a check fails; after a failed write the previous record is intact.
  [[nodiscard]] base::Result<Record> Save(std::string_view schema, std::string_view name,
                                          std::string_view bytes);

  // Removes the record file; an empty subdirectory stays.
  // Errors: the two name errors of Read, "records: no record <schema>/<name>",
  //   "records: delete <schema>/<name>: <cause>".
  [[nodiscard]] base::Status Delete(std::string_view schema, std::string_view name);

  // The number of record files: in every subdirectory, the entries that are no directory and
  // whose name ends in ".json" (names are not checked otherwise). Unreadable directories count 0.
  int Count() const;

 private:
  Store(std::string dir, std::map<std::string, std::set<std::string, std::less<>>, std::less<>> shipped,
        std::vector<std::string> warnings)
      : dir_(std::move(dir)), shipped_(std::move(shipped)), warnings_(std::move(warnings)) {}

  bool isShipped(std::string_view schema, std::string_view name) const;
  // The record's file path, or the name error.
  base::Result<std::string> path(std::string_view schema, std::string_view name) const;

  // Constant after Open.
  const std::string dir_;
  // Schema name -> the names of its built-in examples.
  const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> shipped_;
  const std::vector<std::string> warnings_;

  // Guards the files below dir_: shared for List, Read, Count; exclusive for Save, Delete.
  mutable std::shared_mutex mu_;
};

}  // namespace velk::records
