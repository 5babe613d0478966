/*
 * Shortens a slash-separated path by its text alone, dropping empty and "." elements and letting
 * ".." remove the element before it.
 */
#include "lib/http/server/clean_path.h"

#include <vector>

namespace http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leading_up = 0;  // ".." elements a relative path cannot resolve
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      kept.push_back(elem);
    } else if (kept.size() > leading_up) {
      // Only real names are popped: "a/../../b" drops "a", keeps the second ".." and gives "../b",
      // while "/../a" gives "/a".
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(elem);
      ++leading_up;
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(kept[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace http
