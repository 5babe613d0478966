// A FUSE file system that forgets what was not synced, for power-cut tests.
//
// One flat directory, every file in memory, each kept twice: the content the
// programs see, and the durable content, what the last fsync or fdatasync of
// the file made safe. A create, rename or unlink is durable once the directory
// is synced. That is all a program may count on from ext4 and its kin, and the
// cut takes no more: it keeps the durable state plus, file by file, a random
// prefix of the pending page writes (pages are written back in order, and each
// may or may not have reached the card), and a random prefix of the
// directory's pending changes (the journal commits them in order).
//
//   forgetful_fs MOUNTPOINT SEED
//
// Commands, one a line on standard input; each is answered with one JSON line
// on standard output, where the file system also reports each cut:
//   arm KIND GLOB N HOW  cut at the Nth operation of KIND (write, fsync,
//                        fsyncdir, create, rename, unlink, truncate, any) on a
//                        file whose name matches GLOB; HOW is "before" (the
//                        operation is lost), "after" (it is done, but its
//                        caller never hears so) or "torn" (a write stops at a
//                        random sector and its first part may survive)
//   disarm               forget the armed cut
//   cut                  cut now
//   release              after a cut: the operations held since fail, so the
//                        killed program's threads can end
//   reboot               after a cut: the state the cut left becomes the file
//                        system; old open files are gone
//   reset                an empty file system, everything durable
//   quit                 unmount and end (so does the end of standard input)
//
// From the cut until the reboot no operation changes anything: those that
// come wait, and fail once released. The program that used the file system
// must be dead before the reboot, so that nothing it did after the cut lands
// on what survived.
//
// libfuse's high-level interface names files by path, so one thing a disk's
// file system does is missing here: a file whose name was renamed over or
// unlinked can still be read, written and synced through a descriptor, but
// not stat'ed, and an open that races a rename over its name may fail. The
// test keeps the node's only reader of a file that is replaced, the load of
// the cache file at start, apart from its stores.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSector = 512;
constexpr size_t kHistory = 16;

// One pending change of a file's content: a write within one page, or a
// truncation.
struct Piece {
  bool truncate = false;
  uint64_t offset = 0;  // a write's place, or a truncation's new size
  std::string bytes;
};

void Apply(std::string& data, const Piece& p) {
  if (p.truncate) {
    data.resize(p.offset);
    return;
  }
  if (data.size() < p.offset + p.bytes.size()) data.resize(p.offset + p.bytes.size());
  data.replace(p.offset, p.bytes.size(), p.bytes);
}

struct Inode {
  uint64_t id = 0;
  mode_t mode = 0;
  std::string durable;
  std::string current;
  std::vector<Piece> pending;
  timespec mtime{};
};

// One pending change of the directory.
struct DirOp {
  enum Kind { kLink, kUnlink, kRename } kind;
  std::string name, to;
  uint64_t id = 0;
};

using Dir = std::map<std::string, uint64_t>;

void Apply(Dir& dir, const DirOp& op) {
  switch (op.kind) {
    case DirOp::kLink:
      dir[op.name] = op.id;
      break;
    case DirOp::kUnlink:
      dir.erase(op.name);
      break;
    case DirOp::kRename: {
      auto it = dir.find(op.name);
      if (it == dir.end()) break;
      const uint64_t id = it->second;
      dir.erase(it);
      dir[op.to] = id;
      break;
    }
  }
}

struct Handle {
  std::shared_ptr<Inode> inode;
  uint64_t boot = 0;
};

struct Op {
  uint64_t seq = 0;
  std::string kind, name, to;
  uint64_t offset = 0, length = 0;
};

struct Trigger {
  bool armed = false;
  std::string kind, glob, how;
  uint64_t n = 0, seen = 0;
};

enum class Mode { kRunning, kFrozen, kDead };

// What a cut leaves, installed by the reboot.
struct Snapshot {
  Dir dir;
  std::map<uint64_t, std::shared_ptr<Inode>> inodes;
};

std::mutex mu;
std::condition_variable changed;
Mode mode = Mode::kRunning;
uint64_t boot = 1;
uint64_t next_id = 2;  // 1 is the directory
uint64_t next_handle = 1;
Dir durable_dir, current_dir;
std::vector<DirOp> pending_dir;
std::map<uint64_t, std::shared_ptr<Inode>> inodes;
std::map<uint64_t, Handle> handles;
std::deque<Op> history;
uint64_t op_seq = 0;
Trigger trigger;
std::unique_ptr<Snapshot> snapshot;
std::mt19937_64 rng;
struct fuse* fs = nullptr;

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void Say(const std::string& json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string OpJSON(const Op& op) {
  std::string s = "{\"seq\":" + std::to_string(op.seq) + ",\"kind\":" + Quote(op.kind) + ",\"name\":" + Quote(op.name);
  if (!op.to.empty()) s += ",\"to\":" + Quote(op.to);
  if (op.kind == "write" || op.kind == "truncate") {
    s += ",\"offset\":" + std::to_string(op.offset) + ",\"length\":" + std::to_string(op.length);
  }
  return s + "}";
}

// "/name" -> "name"; "" for the directory itself or a deeper path.
std::string NameOf(const char* path) {
  if (path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/') != nullptr) return "";
  return path + 1;
}

std::shared_ptr<Inode> Lookup(const char* path) {
  const auto it = current_dir.find(NameOf(path));
  if (it == current_dir.end()) return nullptr;
  return inodes.at(it->second);
}

// The file an operation is about: its open handle when it has one that is
// still valid, else its path.
std::shared_ptr<Inode> Target(const char* path, const fuse_file_info* fi) {
  if (fi != nullptr) {
    const auto it = handles.find(fi->fh);
    if (it == handles.end() || it->second.boot != boot) return nullptr;
    return it->second.inode;
  }
  return path != nullptr ? Lookup(path) : nullptr;
}

// The names an inode has now, for the reports.
std::string NameOfInode(uint64_t id) {
  for (const auto& [name, i] : current_dir) {
    if (i == id) return name;
  }
  return "(unlinked)";
}

// Waits out a cut in progress; false when the operation must fail.
bool Enter(std::unique_lock<std::mutex>& lock) {
  changed.wait(lock, [] { return mode != Mode::kFrozen; });
  return mode == Mode::kRunning;
}

// After a cut: held until released, then failed.
int Held(std::unique_lock<std::mutex>& lock) {
  changed.wait(lock, [] { return mode != Mode::kFrozen; });
  return -EIO;
}

// How many of n pending steps survive: none, all, or any number between,
// each a third of the time, so that both ends come often.
size_t Choose(size_t n) {
  if (n == 0) return 0;
  switch (rng() % 3) {
    case 0:
      return 0;
    case 1:
      return n;
    default:
      return static_cast<size_t>(rng() % (n + 1));
  }
}

// Takes what survives and freezes the file system. `torn`, when set, is the
// file whose last write was torn: its pending writes are all kept, so that
// the torn part lands.
void Cut(const Op& at, const std::string& how, const Inode* torn) {
  auto snap = std::make_unique<Snapshot>();
  snap->dir = durable_dir;
  const size_t keep_dir = Choose(pending_dir.size());
  for (size_t i = 0; i < keep_dir; ++i) Apply(snap->dir, pending_dir[i]);
  std::string files;
  for (const auto& [name, id] : snap->dir) {
    if (snap->inodes.count(id) != 0) continue;
    const Inode& old = *inodes.at(id);
    auto ino = std::make_shared<Inode>();
    ino->id = id;
    ino->mode = old.mode;
    ino->mtime = old.mtime;
    ino->durable = old.durable;
    const size_t keep = &old == torn ? old.pending.size() : Choose(old.pending.size());
    for (size_t i = 0; i < keep; ++i) Apply(ino->durable, old.pending[i]);
    ino->current = ino->durable;
    snap->inodes[id] = ino;
    if (!old.pending.empty()) {
      files += std::string(files.empty() ? "" : ",") + Quote(name) + ":[" + std::to_string(keep) + "," +
               std::to_string(old.pending.size()) + "]";
    }
  }
  std::string recent;
  for (const Op& op : history) recent += (recent.empty() ? "" : ",") + OpJSON(op);
  Say("{\"event\":\"cut\",\"how\":" + Quote(how) + ",\"op\":" + OpJSON(at) + ",\"dir\":[" +
      std::to_string(keep_dir) + "," + std::to_string(pending_dir.size()) + "],\"files\":{" + files +
      "},\"history\":[" + recent + "]}");
  snapshot = std::move(snap);
  trigger.armed = false;
  mode = Mode::kFrozen;
  changed.notify_all();
}

// Notes a changing operation, and says whether the armed cut falls on it:
// "" when not, else how.
std::string Note(Op op) {
  op.seq = ++op_seq;
  history.push_back(op);
  if (history.size() > kHistory) history.pop_front();
  if (!trigger.armed) return "";
  if (trigger.kind != "any" && trigger.kind != op.kind) return "";
  const bool matches = fnmatch(trigger.glob.c_str(), op.name.c_str(), 0) == 0 ||
                       (!op.to.empty() && fnmatch(trigger.glob.c_str(), op.to.c_str(), 0) == 0);
  if (!matches || ++trigger.seen < trigger.n) return "";
  // Only a write can tear; any other operation is cut before.
  if (trigger.how == "torn" && op.kind != "write") return "before";
  return trigger.how;
}

void Stamp(Inode& ino) { clock_gettime(CLOCK_REALTIME, &ino.mtime); }

void FillStat(const Inode& ino, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ino.id;
  st->st_mode = S_IFREG | (ino.mode & 07777);
  st->st_nlink = NameOfInode(ino.id) == "(unlinked)" ? 0 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = static_cast<off_t>(ino.current.size());
  st->st_blksize = static_cast<blksize_t>(kPage);
  st->st_blocks = static_cast<blkcnt_t>((ino.current.size() + 511) / 512);
  st->st_mtim = st->st_ctim = st->st_atim = ino.mtime;
}

uint64_t NewHandle(std::shared_ptr<Inode> ino, fuse_file_info* fi) {
  const uint64_t h = next_handle++;
  handles[h] = Handle{std::move(ino), boot};
  fi->fh = h;
  // The shared memory index of SQLite's log is mapped, which the kernel
  // allows only through its page cache; every other file goes past it, so
  // that each write arrives here as the program made it.
  const std::string path = NameOfInode(handles[h].inode->id);
  const bool shm = path.size() > 4 && path.compare(path.size() - 4, 4, "-shm") == 0;
  fi->direct_io = shm ? 0 : 1;
  fi->keep_cache = 0;
  return h;
}

// --- the operations

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  if (fi == nullptr && std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = 1;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = getuid();
    st->st_gid = getgid();
    return 0;
  }
  const auto ino = Target(path, fi);
  if (!ino) return fi != nullptr ? -EIO : -ENOENT;
  FillStat(*ino, st);
  return 0;
}

int Access(const char* path, int) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  if (std::strcmp(path, "/") == 0 || Lookup(path)) return 0;
  return -ENOENT;
}

int OpenDir(const char* path, fuse_file_info*) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  return std::strcmp(path, "/") == 0 ? 0 : -ENOTDIR;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& [name, id] : current_dir) fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int ReleaseDir(const char*, fuse_file_info*) { return 0; }

int FsyncDir(const char*, int, fuse_file_info*) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const Op op{0, "fsyncdir", ".", "", 0, 0};
  const std::string how = Note(op);
  if (how == "before") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  durable_dir = current_dir;
  pending_dir.clear();
  if (how == "after") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  return 0;
}

int Create(const char* path, mode_t m, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const std::string name = NameOf(path);
  if (name.empty()) return -EACCES;
  if (current_dir.count(name) != 0) return -EEXIST;
  const std::string how = Note(Op{0, "create", name, "", 0, 0});
  if (how == "before") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  auto ino = std::make_shared<Inode>();
  ino->id = next_id++;
  ino->mode = m;
  Stamp(*ino);
  inodes[ino->id] = ino;
  current_dir[name] = ino->id;
  pending_dir.push_back(DirOp{DirOp::kLink, name, "", ino->id});
  if (how == "after") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  NewHandle(ino, fi);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  auto ino = Lookup(path);
  if (!ino) return -ENOENT;
  NewHandle(ino, fi);
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const auto ino = Target(path, fi);
  if (!ino) return -EIO;
  const auto offset = static_cast<uint64_t>(off);
  if (offset >= ino->current.size()) return 0;
  const size_t n = std::min<uint64_t>(size, ino->current.size() - offset);
  std::memcpy(buf, ino->current.data() + offset, n);
  return static_cast<int>(n);
}

int Write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const auto ino = Target(path, fi);
  if (!ino) return -EIO;
  const auto offset = static_cast<uint64_t>(off);
  std::vector<Piece> pieces;
  for (uint64_t pos = offset; pos < offset + size;) {
    const uint64_t end = std::min<uint64_t>(offset + size, (pos / kPage + 1) * kPage);
    pieces.push_back(Piece{false, pos, std::string(buf + (pos - offset), end - pos)});
    pos = end;
  }
  const std::string how = Note(Op{0, "write", NameOfInode(ino->id), "", offset, size});
  if (how == "before") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  if (how == "torn") {
    // The write stops inside one of its pages, at a sector boundary: the
    // pages before it and the first sectors of that one went out.
    const size_t whole = static_cast<size_t>(rng() % pieces.size());
    for (size_t i = 0; i < whole; ++i) ino->pending.push_back(pieces[i]);
    Piece part = pieces[whole];
    const uint64_t sectors = (part.bytes.size() + kSector - 1) / kSector;
    part.bytes.resize(std::min<uint64_t>(part.bytes.size(), (rng() % sectors) * kSector));
    if (!part.bytes.empty()) ino->pending.push_back(part);
    Cut(history.back(), how, ino.get());
    return Held(lock);
  }
  for (auto& p : pieces) {
    Apply(ino->current, p);
    ino->pending.push_back(std::move(p));
  }
  Stamp(*ino);
  if (how == "after") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  return static_cast<int>(size);
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const auto ino = Target(path, fi);
  if (!ino) return fi != nullptr ? -EIO : -ENOENT;
  const auto length = static_cast<uint64_t>(size);
  const std::string how = Note(Op{0, "truncate", NameOfInode(ino->id), "", length, 0});
  if (how == "before") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  Piece p{true, length, ""};
  Apply(ino->current, p);
  ino->pending.push_back(std::move(p));
  Stamp(*ino);
  if (how == "after") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  return 0;
}

int Fsync(const char* path, int, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const auto ino = Target(path, fi);
  if (!ino) return -EIO;
  const std::string how = Note(Op{0, "fsync", NameOfInode(ino->id), "", 0, 0});
  if (how == "before") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  ino->durable = ino->current;
  ino->pending.clear();
  if (how == "after") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  return 0;
}

int Flush(const char*, fuse_file_info*) { return 0; }

int Release(const char*, fuse_file_info* fi) {
  std::lock_guard lock(mu);
  handles.erase(fi->fh);
  return 0;
}

int Unlink(const char* path) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const std::string name = NameOf(path);
  if (current_dir.count(name) == 0) return -ENOENT;
  const std::string how = Note(Op{0, "unlink", name, "", 0, 0});
  if (how == "before") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  current_dir.erase(name);
  pending_dir.push_back(DirOp{DirOp::kUnlink, name, "", 0});
  if (how == "after") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  if (flags != 0) return -EINVAL;
  const std::string a = NameOf(from), b = NameOf(to);
  if (current_dir.count(a) == 0) return -ENOENT;
  if (b.empty()) return -EACCES;
  const std::string how = Note(Op{0, "rename", a, b, 0, 0});
  if (how == "before") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  const DirOp op{DirOp::kRename, a, b, 0};
  Apply(current_dir, op);
  pending_dir.push_back(op);
  if (how == "after") {
    Cut(history.back(), how, nullptr);
    return Held(lock);
  }
  return 0;
}

int Chmod(const char* path, mode_t m, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  const auto ino = Target(path, fi);
  if (!ino) return -ENOENT;
  ino->mode = m;
  return 0;
}

// Owners and times are not kept: nothing that runs here depends on them.
int Chown(const char* path, uid_t, gid_t, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  return Target(path, fi) ? 0 : -ENOENT;
}

int Utimens(const char* path, const timespec*, fuse_file_info* fi) {
  std::unique_lock lock(mu);
  if (!Enter(lock)) return -EIO;
  return Target(path, fi) ? 0 : -ENOENT;
}

int StatFs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = kPage;
  st->f_blocks = st->f_bfree = st->f_bavail = 1 << 20;
  st->f_files = st->f_ffree = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

// --- the commands

void Reboot() {
  durable_dir = current_dir = snapshot->dir;
  pending_dir.clear();
  inodes = std::move(snapshot->inodes);
  snapshot.reset();
  ++boot;
  history.clear();
  op_seq = 0;
  mode = Mode::kRunning;
}

std::string Command(const std::string& line) {
  std::vector<std::string> w;
  for (size_t i = 0; i < line.size();) {
    const size_t j = std::min(line.find(' ', i), line.size());
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  if (w.empty()) return "empty command";
  std::lock_guard lock(mu);
  const std::string& c = w[0];
  if (c == "arm" && w.size() == 5) {
    if (w[4] != "before" && w[4] != "after" && w[4] != "torn") return "bad HOW";
    const long n = std::strtol(w[3].c_str(), nullptr, 10);
    if (n < 1) return "bad N";
    trigger = Trigger{true, w[1], w[2], w[4], static_cast<uint64_t>(n), 0};
    return "";
  }
  if (c == "disarm") {
    trigger.armed = false;
    return "";
  }
  if (c == "cut") {
    if (mode != Mode::kRunning) return "not running";
    Cut(Op{op_seq, "none", "", "", 0, 0}, "now", nullptr);
    return "";
  }
  if (c == "release") {
    if (mode != Mode::kFrozen) return "not cut";
    mode = Mode::kDead;
    changed.notify_all();
    return "";
  }
  if (c == "reboot") {
    if (!snapshot) return "not cut";
    Reboot();
    changed.notify_all();
    return "";
  }
  if (c == "reset") {
    if (mode != Mode::kRunning) return "not running";
    snapshot = std::make_unique<Snapshot>();
    Reboot();
    return "";
  }
  return "unknown command: " + line;
}

void Control() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    const std::string err = Command(line);
    std::lock_guard lock(mu);
    Say(err.empty() ? "{\"ok\":true}" : "{\"ok\":false,\"error\":" + Quote(err) + "}");
  }
  {
    // Whatever waits is let go, so the unmount is not held up.
    std::lock_guard lock(mu);
    mode = Mode::kDead;
    changed.notify_all();
  }
  fuse_exit(fs);
  fuse_unmount(fs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: forgetful_fs MOUNTPOINT SEED\n");
    return 2;
  }
  const char* mountpoint = argv[1];
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  rng.seed(seed);

  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.access = Access;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FsyncDir;
  ops.create = Create;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.fsync = Fsync;
  ops.flush = Flush;
  ops.release = Release;
  ops.unlink = Unlink;
  ops.rename = Rename;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.utimens = Utimens;
  ops.statfs = StatFs;

  char name[] = "forgetful_fs";
  char opt[] = "-o";
  char opts[] = "fsname=forgetful,subtype=forgetful";
  char* args_v[] = {name, opt, opts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, args_v);
  fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 1;
  if (fuse_mount(fs, mountpoint) != 0) {
    fuse_destroy(fs);
    return 1;
  }
  Say("{\"event\":\"ready\",\"seed\":" + std::to_string(seed) + "}");
  // The loop ends when the file system is unmounted, by the control thread
  // or from outside; either way the process ends with it.
  std::thread(Control).detach();
  const int rc = fuse_loop_mt(fs, 0);
  std::fflush(stdout);
  std::_Exit(rc == 0 ? 0 : 1);
}
