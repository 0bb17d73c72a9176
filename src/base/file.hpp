// Whole-file reading and atomic file replacement.
//
// WriteFileAtomic writes the bytes to a temporary file in the same directory, flushes it to disk,
// sets the permissions and renames it over the target, so a crash or a full disk leaves either
// the old file or the new one, never a partial file. Safe from any thread for distinct paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk::base {

// The file's bytes. Errors: "open <path>: <reason>", "read <path>: <reason>"; an absent file's
// error carries ErrNotExist.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// Whether WriteFileAtomic flushes the new bytes to the disk before the rename. Without the flush
// the replacement is still all-or-nothing for a process crash or a full disk, and costs no disk
// wait; only a power loss may then leave the older file.
enum class Durability { kSync, kNoSync };

// Replaces the file atomically with the bytes and leaves it with exactly these permissions.
// Errors: "create <temp>: <reason>", "write <temp>: <reason>", "sync <temp>: <reason>",
// "rename <temp> <path>: <reason>"; the temporary file is removed on failure.
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                     std::filesystem::perms perms, Durability durability = Durability::kSync);

// Carried by errors for a file or directory that does not exist.
inline const Sentinel ErrNotExist{"file does not exist"};

}  // namespace velk::base
