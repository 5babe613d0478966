#include "common/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace common {
namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The old way, kept for what cannot be replaced by a rename: entries that are
// no regular file (a link to /dev/null, say) and files in a directory we may
// not create in.
base::Error WriteInPlace(int fd, bool regular, const std::string& path, std::string_view content) {
  if (regular && ::ftruncate(fd, 0) != 0) return PathError("truncate", path, errno);
  if (const int e = WriteAll(fd, content)) return PathError("write", path, e);
  return {};
}

// Creates a new file beside `target` with a name of its own; `mode` is
// subject to the file-creation mask. Returns the descriptor or -1 (errno set).
int CreateTemp(const std::string& target, mode_t mode, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::string dir = Dir(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(8, 'x');
    for (char& c : suffix) c = kLetters[rng() % (sizeof(kLetters) - 1)];
    name = (dir == "/" ? "" : dir) + "/." + Base(target) + ".tmp" + suffix;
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

base::Error ReadJSON(const std::string& path,
                     const std::function<void(json::Decoder&, const json::Value&)>& decode) {
  std::string content;
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Ok()) return PathError("open", path, errno).Wrap("read file error");
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path, errno).Wrap("read file error");
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
  }
  if (auto err = json::Unmarshal(content, decode)) return err.Wrap("parse json error");
  return {};
}

base::Error ReadJSON(const std::string& path, ClaimResponse& target) {
  return ReadJSON(path, [&target](json::Decoder& d, const json::Value& v) {
    DecodeClaimResponse(d, v, target);
  });
}

base::Error WriteJSON(const std::string& path, const std::function<void(json::Writer&)>& write) {
  json::Writer w(4);
  write(w);
  const std::string content = w.Take();

  // Opening the file itself, without truncating it, tells whether it may be
  // written at all, with the same error a plain rewrite would give, and
  // leaves it as it is when not.
  Fd existing(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct stat st {};
  if (existing.Ok()) {
    if (::fstat(existing.Get(), &st) != 0) return PathError("open", path, errno);
    if (!S_ISREG(st.st_mode)) return WriteInPlace(existing.Get(), false, path, content);
  } else if (errno != ENOENT) {
    return PathError("open", path, errno);
  }

  // A link is followed, so the link stays and its target gets the content.
  std::string target = path;
  if (existing.Ok()) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }

  // An absent file is not created empty here: a crash before the rename
  // would leave an empty file that the next start cannot read.
  std::string temp;
  Fd out(CreateTemp(target, existing.Ok() ? 0600 : 0666, temp));
  if (!out.Ok()) {
    const int e = errno;
    if (!existing.Ok()) return PathError("open", path, e);
    if (e == EACCES || e == EPERM) return WriteInPlace(existing.Get(), true, path, content);
    return PathError("write", path, e);
  }
  auto fail = [&](std::string_view op, int e) {
    out.Close();
    ::unlink(temp.c_str());
    return PathError(op, path, e);
  };
  if (existing.Ok()) {
    if (::fchmod(out.Get(), st.st_mode & 07777) != 0) return fail("chmod", errno);
    // Keeps the owner when run with the privilege to do so; otherwise the
    // file simply becomes ours, as a rewrite by another user would.
    [[maybe_unused]] const int owned = ::fchown(out.Get(), st.st_uid, st.st_gid);
  }
  if (const int e = WriteAll(out.Get(), content)) return fail("write", e);
  if (::fsync(out.Get()) != 0) return fail("sync", errno);
  const int closed = ::close(out.Release());
  if (closed != 0) return fail("write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);

  // The rename is durable only once the directory is synced. Some file
  // systems cannot sync a directory (EINVAL); the content is in place anyway.
  const std::string dir = Dir(target);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Ok()) return PathError("open", dir, errno);
  if (::fsync(d.Get()) != 0 && errno != EINVAL) return PathError("sync", dir, errno);
  return {};
}

base::Error WriteJSON(const std::string& path, const ClaimResponse& value) {
  return WriteJSON(path, [&value](json::Writer& w) { WriteClaimResponse(w, value); });
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace common
