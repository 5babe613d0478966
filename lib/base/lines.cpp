/*
 * Feeds a file's lines to a callback, one getline buffer serving them all.
 */
#include "lib/base/lines.h"

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace base {

bool ForEachLine(const std::string& path, const std::function<bool(std::string_view)>& line) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return false;
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  bool more = true;
  while (more && (n = ::getline(&buf, &cap, file.get())) >= 0) {
    // The next getline overwrites or moves `buf`, so the callback must copy what it wants to keep.
    std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    more = line(text);
  }
  // getline returns -1 both at the end and on an error; only ferror tells them apart.
  const bool failed = std::ferror(file.get()) != 0;
  std::free(buf);
  return !failed;
}

}  // namespace base
