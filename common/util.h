// Small file utilities for JSON files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/records.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace common {

// The whole content of a regular file of at most `limit` bytes. Errors:
// "open <path>: <cause>", "read <path>: <cause>", "read <path>: is a
// directory", "read <path>: not a regular file" (a FIFO, a device: opened
// without waiting for a writer, never read), "read <path>: file larger than
// <limit> bytes". Links are followed.
base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit);

// Reads the file (as ReadFileBounded with `limit`) and decodes it with
// `decode`. Errors: "read file error: <cause>" and "parse json error:
// <cause>". Text that is not JSON leaves the target untouched. The caller
// passes the same limit it writes the file with, so that whatever it wrote
// it can read back.
base::Error ReadJSON(const std::string& path, size_t limit,
                     const std::function<void(json::Decoder&, const json::Value&)>& decode);
base::Error ReadJSON(const std::string& path, ClaimResponse& target, size_t limit);

// Replaces the file's content with the value in indented JSON (four blanks,
// no final newline). A value whose JSON form is longer than `limit` bytes is
// not written: "write <path>: record of <n> bytes is larger than <limit>
// bytes", found before anything on disk is touched, so the file stays as it
// was. For a ClaimResponse the size is counted without building that form,
// however much its texts grow by escaping. The content goes to a new file beside the name (mode
// 0666 under the umask, owned by this process), which is synced and renamed
// over the name, so a crash leaves either the old or the new content, never
// a part. Nothing is ever written through a link: a link, FIFO or device
// under the name is itself replaced and what it points to is left alone.
// A regular file there is first opened for writing without being truncated,
// so one that may not be written fails as "open <path>: <cause>" and stays
// as it was; a directory fails as "open <path>: is a directory". Only where
// no new entry can be made beside it is a regular file rewritten in place.
base::Error WriteJSON(const std::string& path, size_t limit, const std::function<void(json::Writer&)>& write);
base::Error WriteJSON(const std::string& path, const ClaimResponse& value, size_t limit);

// The length of the indented JSON form WriteJSON gives `value`, counted in
// slices of bounded size.
size_t IndentedJSONSize(const ClaimResponse& value);

// The error WriteJSON gives for a record of `size` bytes over `limit`, for a
// caller that measured the record itself.
base::Error RecordTooLarge(const std::string& path, size_t size, size_t limit);

// Removes what writes of `path` that were cut short (a crash, a power cut)
// left beside it: WriteJSON's temporary files, each under a name of its own
// that nothing uses again. Only regular files and links go; anything else of
// such a name stays. Call it while nothing writes `path`. Gives how many went.
int RemoveStaleTemps(const std::string& path);

// True when the path's status can be read (any kind of entry, symbolic links
// followed).
bool Exists(const std::string& path);

// "<op> <path>: <cause>", the cause being the system's description of the
// error number in lower case ("open x: permission denied").
base::Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace common
