// URL pieces of a request target: splitting and path unescaping.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace http {

struct Target {
  std::string raw_path;   // still escaped
  std::string raw_query;  // after "?", without it
};

// Splits a request target. Origin form ("/a?b") and absolute form
// ("http://host/a?b") give their path; anything else ("*", an authority)
// is kept whole as the path.
Target SplitTarget(std::string_view target);

// Decodes %XX escapes of a path ("+" stays as it is). A "%" that is not
// followed by two hex digits is an error.
base::Result<std::string> UnescapePath(std::string_view raw);

}  // namespace http
