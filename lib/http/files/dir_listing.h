// The HTML listing of a directory: "<pre>", one link per entry in byte order
// of the names, "</pre>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace http {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself, links not followed
};

// The entries of an open directory (the descriptor stays open and owned by
// the caller), "." and ".." left out, sorted by name.
base::Result<std::vector<DirEntry>> ReadDirectory(int dir_fd);

// A name as a relative URL path: escaped the way a URL path is, and with
// "./" in front when its first segment holds a ":" (so it is not a scheme).
std::string PathEscapeName(std::string_view name);
// & < > " ' as entities.
std::string HtmlEscape(std::string_view text);
// One listing line: <a href="LINK">TEXT</a>\n, a "/" after directory names.
void AppendListingLine(std::string& out, const DirEntry& entry);

}  // namespace http
