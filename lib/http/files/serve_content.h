// Answers with the content of an open regular file: content type, last
// modified time, conditional requests, byte ranges, streamed body.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/http/server/context.h"

namespace http {

struct FileInfo {
  int fd = -1;           // open for reading; the caller closes it
  std::string_view name;  // the file's own name, for the type by extension
  int64_t size = 0;
  int64_t mtime = 0;     // whole seconds since the epoch; 0 when unknown
  const FileIdentity* identity = nullptr;  // when known: found while serving this request
};

Task ServeContent(Context& ctx, const FileInfo& file);

// A plain-text error answer: "text/plain; charset=utf-8", nosniff, the text
// and a line feed.
Task WriteError(Context& ctx, int status, std::string_view text);
// 304 without the headers that describe a body.
void WriteNotModified(ResponseWriter& w);
// Sets Last-Modified unless the time is unknown.
void SetLastModified(ResponseWriter& w, int64_t mtime);

}  // namespace http
