// 64-bit file offsets and inode numbers on 32-bit targets too: files over
// 2 GiB and directories on filesystems with large inode numbers must not
// fail with EOVERFLOW. Nothing here hands a struct stat to other code.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "lib/http/files/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/fd.h"
#include "lib/base/strings.h"

namespace http {

base::Result<std::vector<DirEntry>> ReadDirectory(int dir_fd) {
  // fdopendir takes the descriptor it is given, so it gets a copy of ours.
  base::UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Ok()) return base::Error(std::string("read directory: ") + std::strerror(errno));
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) {
    const int err = errno;
    return base::Error(std::string("read directory: ") + std::strerror(err));
  }
  fd.Release();  // closedir closes it now
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Error(std::string("read directory: ") + std::strerror(err));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string PathEscapeName(std::string_view name) {
  std::string out;
  const std::string_view first = name.substr(0, name.find('/'));
  if (first.find(':') != std::string_view::npos) out = "./";
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      base::AppendHex(out, c, 2, /*upper=*/true);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void AppendListingLine(std::string& out, const DirEntry& entry) {
  std::string name = entry.name;
  if (entry.is_dir) name.push_back('/');
  out += "<a href=\"";
  out += PathEscapeName(name);
  out += "\">";
  out += HtmlEscape(name);
  out += "</a>\n";
}

}  // namespace http
