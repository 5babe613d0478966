#include "common/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "lib/base/fd.h"
#include "lib/base/utf8.h"

namespace common {
namespace {

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For a regular file in a directory that takes no new entries (so no rename
// can replace it): the file itself, opened without following a link, is
// rewritten.
base::Error WriteInPlace(int fd, const std::string& path, std::string_view content) {
  if (::ftruncate(fd, 0) != 0) return PathError("truncate", path, errno);
  if (const int e = base::WriteAll(fd, content)) return PathError("write", path, e);
  return {};
}

// Creates a new file beside `target` with a name of its own; `mode` is
// subject to the file-creation mask. Returns the descriptor or -1 (errno set).
// The temporary files of `target` are named "." + its name + ".tmp" and
// kTempSuffix letters.
constexpr std::size_t kTempSuffix = 8;
std::string TempPrefix(const std::string& target) { return "." + Base(target) + ".tmp"; }

int CreateTemp(const std::string& target, mode_t mode, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::string dir = Dir(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(kTempSuffix, 'x');
    for (char& c : suffix) c = kLetters[rng() % (sizeof(kLetters) - 1)];
    name = (dir == "/" ? "" : dir) + "/" + TempPrefix(target) + suffix;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  std::string cause = desc != nullptr ? desc : "errno " + std::to_string(errnum);
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return base::Error(std::string(op) + " " + std::string(path) + ": " + cause);
}

base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit) {
  // Without O_NONBLOCK a FIFO in the file's place would block the open until
  // some writer came, for ever if none does.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Ok()) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return PathError("read", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error("read " + path + ": not a regular file");
  const auto too_large = [&] {
    return base::Error("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
  };
  if (static_cast<uintmax_t>(st.st_size) > limit) return too_large();

  // The file may still grow while it is read: the limit holds whatever its
  // size said.
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (got >= limit) {
        char extra;
        const ssize_t n = ::read(fd.Get(), &extra, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return PathError("read", path, errno);
        if (n > 0) return too_large();
        break;
      }
      content.resize(std::min(limit, std::max<size_t>(2 * got, 8192)));
    }
    const ssize_t n = ::read(fd.Get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  return content;
}

base::Error ReadJSON(const std::string& path, size_t limit,
                     const std::function<void(json::Decoder&, const json::Value&)>& decode) {
  auto content = ReadFileBounded(path, limit);
  if (!content) return content.Err().Wrap("read file error");
  if (auto err = json::Unmarshal(*content, decode)) return err.Wrap("parse json error");
  return {};
}

base::Error ReadJSON(const std::string& path, ClaimResponse& target, size_t limit) {
  return ReadJSON(path, limit, [&target](json::Decoder& d, const json::Value& v) {
    DecodeClaimResponse(d, v, target);
  });
}

base::Error RecordTooLarge(const std::string& path, size_t size, size_t limit) {
  return base::Error("write " + path + ": record of " + std::to_string(size) + " bytes is larger than " +
                     std::to_string(limit) + " bytes");
}

namespace {

// The bytes json::Writer writes for `s` as a string value, quotes included.
// Escaping goes character by character, so the text is escaped in slices
// cut between characters and only their lengths are summed: a text of `<`
// grows sixfold, and no copy of that size is ever made.
size_t QuotedSize(std::string_view s) {
  constexpr size_t kSlice = 64 << 10;
  size_t size = 2;
  std::string piece;
  while (!s.empty()) {
    std::string_view slice = base::CutUTF8(s, kSlice);
    piece.clear();
    json::AppendQuoted(piece, slice);
    size += piece.size() - 2;
    s.remove_prefix(slice.size());
  }
  return size;
}

// Puts `content` in the file's place; see WriteJSON.
base::Error WriteContent(const std::string& path, std::string_view content) {
  // The name itself is looked at, never what a link there points to: a link,
  // a FIFO or a device under the name is replaced by the rename below and
  // whatever it leads to is left alone.
  struct stat st {};
  const bool present = ::lstat(path.c_str(), &st) == 0;
  if (!present && errno != ENOENT) return PathError("open", path, errno);
  if (present && S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);
  // Opening a regular file itself, without truncating it, tells whether it
  // may be written at all, with the same error a plain rewrite would give,
  // and leaves it as it is when not.
  base::UniqueFd existing;
  nlink_t names = 0;
  if (present && S_ISREG(st.st_mode)) {
    base::UniqueFd probe(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!probe.Ok()) return PathError("open", path, errno);
    struct stat opened {};
    if (::fstat(probe.Get(), &opened) != 0) return PathError("open", path, errno);
    if (S_ISREG(opened.st_mode)) {
      existing = std::move(probe);
      names = opened.st_nlink;
    }
  }

  // The new content goes to a file of our own beside the name, created with
  // the usual bits under the umask and owned by this process. An absent file
  // is not created empty first: a crash before the rename would leave an
  // empty file that the next start cannot read.
  std::string temp;
  base::UniqueFd out(CreateTemp(path, 0666, temp));
  if (!out.Ok()) {
    const int e = errno;
    const bool locked = e == EACCES || e == EPERM;
    // Rewriting in place would also write into whatever other name the file
    // has, so only a file with this one name is rewritten.
    if (existing.Ok() && locked && names == 1) return WriteInPlace(existing.Get(), path, content);
    if (!existing.Ok() || locked) return PathError("open", path, e);
    return PathError("write", path, e);
  }
  auto fail = [&](std::string_view op, int e) {
    out.Reset();
    ::unlink(temp.c_str());
    return PathError(op, path, e);
  };
  if (const int e = base::WriteAll(out.Get(), content)) return fail("write", e);
  if (::fsync(out.Get()) != 0) return fail("sync", errno);
  const int closed = ::close(out.Release());
  if (closed != 0) return fail("write", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);

  // The rename is durable only once the directory is synced. Some file
  // systems cannot sync a directory (EINVAL), and a directory that may be
  // written but not read cannot be opened to sync it; the content is in
  // place either way, so neither is a failure of the store.
  const std::string dir = Dir(path);
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Ok()) return {};
  if (::fsync(d.Get()) != 0 && errno != EINVAL) return PathError("sync", dir, errno);
  return {};
}

}  // namespace

base::Error WriteJSON(const std::string& path, size_t limit, const std::function<void(json::Writer&)>& write) {
  json::Writer w(4);
  write(w);
  if (w.Text().size() > limit) return RecordTooLarge(path, w.Text().size(), limit);
  return WriteContent(path, w.Text());
}

size_t IndentedJSONSize(const ClaimResponse& value) {
  // The writer lays out a stand-in record whose texts are one plain byte
  // each; every stand-in is then replaced by the quoted size of its text.
  const ClaimResponse shape{value.Amount.empty() ? "" : "a", value.Data.empty() ? "" : "a", value.NextClaimSeconds};
  json::Writer w(4);
  WriteClaimResponse(w, shape);
  size_t size = w.Text().size();
  for (const std::string* text : {&value.Amount, &value.Data}) {
    if (!text->empty()) size = size - 3 + QuotedSize(*text);
  }
  return size;
}

base::Error WriteJSON(const std::string& path, const ClaimResponse& value, size_t limit) {
  // Counted first: a record of megabytes is refused without its JSON form
  // ever being built, and before the file is opened.
  if (const size_t size = IndentedJSONSize(value); size > limit) return RecordTooLarge(path, size, limit);
  return WriteJSON(path, limit, [&value](json::Writer& w) { WriteClaimResponse(w, value); });
}

int RemoveStaleTemps(const std::string& path) {
  const std::string dir = Dir(path);
  const std::string prefix = TempPrefix(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + kTempSuffix || name.substr(0, prefix.size()) != prefix) continue;
    const std::string full = (dir == "/" ? "" : dir) + "/" + std::string(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (::unlink(full.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace common
