#include "lib/http/files/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "lib/base/fd.h"
#include "lib/base/strings.h"
#include "lib/http/files/conditional.h"
#include "lib/http/files/dir_listing.h"
#include "lib/http/files/open_file_cache.h"
#include "lib/http/files/serve_content.h"
#include "lib/http/server/clean_path.h"

namespace http {

namespace {

namespace bhttp = beast::http;

// The last element of a slash-separated path; "/" for a path of slashes
// only, "." for the empty path.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A 301 to a target relative to the request, its query kept.
void LocalRedirect(Context& ctx, std::string target) {
  if (!ctx.Req().raw_query.empty()) target += "?" + ctx.Req().raw_query;
  ctx.Writer().Header().set(bhttp::field::location, target);
  ctx.Writer().WriteHeader(301);
}

int OpenBelow(const std::string& root, const std::string& cleaned) {
  return ::open((root + cleaned).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

Task ServeListing(Context& ctx, int dir_fd, int64_t mtime) {
  ResponseWriter& w = ctx.Writer();
  if (NotModifiedSince(ctx.Req(), mtime)) {
    WriteNotModified(w);
    co_return;
  }
  SetLastModified(w, mtime);
  auto entries = ReadDirectory(dir_fd);
  if (!entries.Ok()) {
    co_await WriteError(ctx, 500, "Error reading directory");
    co_return;
  }
  w.Header().set(bhttp::field::content_type, "text/html; charset=utf-8");
  std::string out = "<pre>\n";
  for (const DirEntry& e : *entries) {
    AppendListingLine(out, e);
    if (out.size() >= 16 * 1024) {
      co_await w.Write(out);
      if (w.Failed()) co_return;
      out.clear();
    }
  }
  out += "</pre>\n";
  co_await w.Write(out);
}

int64_t Seconds(const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec); }

Task Serve(const std::string& root, OpenFileCache& files, Context& ctx) {
  const Request& req = ctx.Req();
  std::string upath = req.path;
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  // The cleaned path is rooted, so ".." can never climb above the root.
  const std::string name = CleanPath(upath);
  if (name.find('\0') != std::string::npos) {
    ctx.Writer().WriteHeader(404);
    ctx.Abort();
    co_return;
  }
  // The usual requests: a regular file by its name, or a directory's
  // index.html by the directory's name with its final "/". Both come from
  // the open-file cache; redirects, listings and the rest take the long way
  // below.
  if (!base::EndsWith(upath, "/index.html")) {
    const bool dir_wanted = upath.back() == '/';
    auto file = files.Open(dir_wanted ? root + (name == "/" ? "/index.html" : name + "/index.html") : root + name);
    if (file) {
      const std::string file_name = dir_wanted ? "index.html" : std::string(BaseName(name));
      FileInfo info{file->Fd(), file_name, file->Identity().size, file->Identity().MtimeSeconds(), &file->Identity()};
      co_await ServeContent(ctx, info);
      co_return;
    }
  }
  base::UniqueFd fd(OpenBelow(root, name));
  struct stat st{};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
    ctx.Writer().WriteHeader(404);
    ctx.Abort();
    co_return;
  }
  if (base::EndsWith(upath, "/index.html")) {
    LocalRedirect(ctx, "./");
    co_return;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir && upath.back() != '/') {
    LocalRedirect(ctx, std::string(BaseName(upath)) + "/");
    co_return;
  }
  if (!is_dir && upath.back() == '/') {
    LocalRedirect(ctx, "../" + std::string(BaseName(upath)));
    co_return;
  }
  std::string file_name(BaseName(name));
  if (is_dir) {
    base::UniqueFd index(::openat(fd.Get(), "index.html", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat ist{};
    if (index.Ok() && ::fstat(index.Get(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
      fd = std::move(index);
      st = ist;
      file_name = "index.html";
    } else {
      index.Reset();
      co_await ServeListing(ctx, fd.Get(), Seconds(st));
      co_return;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe under the root is nothing a browser should read.
    ctx.Writer().WriteHeader(404);
    ctx.Abort();
    co_return;
  }
  const FileIdentity id = IdentityFromStat(st);
  FileInfo info{fd.Get(), file_name, static_cast<int64_t>(st.st_size), Seconds(st), &id};
  co_await ServeContent(ctx, info);
}

}  // namespace

HandlerFunc FileServer(std::string root) {
  struct State {
    std::string root;
    OpenFileCache files;
  };
  auto state = std::make_shared<State>();
  state->root = root.empty() ? "." : std::move(root);
  return [state](Context& ctx) -> Task { return Serve(state->root, state->files, ctx); };
}

}  // namespace http
