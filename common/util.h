// Small file utilities for JSON files.
#pragma once

#include <functional>
#include <string>

#include "common/records.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace common {

// Reads the whole file and decodes it with `decode`. Errors: "read file
// error: <cause>" and "parse json error: <cause>". Text that is not JSON
// leaves the target untouched.
base::Error ReadJSON(const std::string& path,
                     const std::function<void(json::Decoder&, const json::Value&)>& decode);
base::Error ReadJSON(const std::string& path, ClaimResponse& target);

// Replaces the file's content with the value in indented JSON (four blanks,
// no final newline). The file is first opened for writing without being
// truncated, so a path that cannot be written fails as "open <path>: <cause>"
// with the file left as it was. The new content then goes to a temporary file
// beside it (same permission bits), which is synced and renamed over the
// path, so a crash leaves either the old or the new content, never a part.
base::Error WriteJSON(const std::string& path, const std::function<void(json::Writer&)>& write);
base::Error WriteJSON(const std::string& path, const ClaimResponse& value);

// True when the path's status can be read (any kind of entry, symbolic links
// followed).
bool Exists(const std::string& path);

// "<op> <path>: <cause>", the cause being the system's description of the
// error number in lower case ("open x: permission denied").
base::Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace common
