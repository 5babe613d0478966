#include "common/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/immutable.h"

namespace {

using common::ClaimResponse;

// The bound the caller reads and writes its file with.
constexpr size_t kLimit = 1 << 20;

class FileUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rn-util-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(FileUtil, Exists) {
  Put(Path("file"), "x");
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", Path("dangling").c_str()), 0);
  EXPECT_TRUE(common::Exists(Path("file")));
  EXPECT_TRUE(common::Exists(Path("dir")));
  EXPECT_TRUE(common::Exists(Path("link")));
  EXPECT_FALSE(common::Exists(Path("dangling")));
  EXPECT_FALSE(common::Exists(Path("missing")));
  EXPECT_FALSE(common::Exists(Path("file/below")));
}

// Makes a file of `size` bytes without writing them (all zero bytes).
void Sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST_F(FileUtil, ReadJSONErrors) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  Put(Path("cut"), R"({"amount":"1")");
  Put(Path("typed"), R"({"amount":"1","nextClaimSeconds":"5","data":"d"})");
  Put(Path("good"), R"({"amount":"2"})");
  ASSERT_EQ(::symlink("good", Path("link").c_str()), 0);
  // A FIFO with no writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  // At the limit a file is read (and its zero bytes are no JSON); past it, not.
  Sparse(Path("limit"), kLimit);
  Sparse(Path("huge"), kLimit + 1);
  Sparse(Path("gigabyte"), off_t{1} << 30);
  const struct {
    std::string name;
    std::string err;
    ClaimResponse want;
  } cases[] = {
      {"link", "", {"2", "", 1}},
      {"missing", "read file error: open " + Path("missing") + ": no such file or directory", {"old", "", 1}},
      {"dir", "read file error: read " + Path("dir") + ": is a directory", {"old", "", 1}},
      {"fifo", "read file error: read " + Path("fifo") + ": not a regular file", {"old", "", 1}},
      {"zero", "read file error: read " + Path("zero") + ": not a regular file", {"old", "", 1}},
      {"limit", "parse json error: invalid character '\\x00' looking for beginning of value", {"old", "", 1}},
      {"huge", "read file error: read " + Path("huge") + ": file larger than 1048576 bytes", {"old", "", 1}},
      {"gigabyte", "read file error: read " + Path("gigabyte") + ": file larger than 1048576 bytes",
       {"old", "", 1}},
      {"cut", "parse json error: unexpected end of JSON input", {"old", "", 1}},
      {"typed",
       "parse json error: json: cannot unmarshal string into Go struct field "
       "ClaimResponse.nextClaimSeconds of type int32",
       {"1", "d", 1}},
  };
  for (const auto& c : cases) {
    ClaimResponse r{"old", "", 1};
    EXPECT_EQ(common::ReadJSON(Path(c.name), r, kLimit).Text(), c.err) << c.name;
    EXPECT_EQ(r, c.want) << c.name;
  }
}

TEST_F(FileUtil, WriteJSONReplacesContent) {
  const std::string path = Path("cache.json");
  ASSERT_FALSE(common::WriteJSON(path, ClaimResponse{"1", "d", 3}, kLimit));
  EXPECT_EQ(Get(path), "{\n    \"amount\": \"1\",\n    \"data\": \"d\",\n    \"nextClaimSeconds\": 3\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "created 0666 under the umask 022";

  // A shorter record leaves nothing of the longer one. The new file is the
  // node's own, with the usual bits, whatever bits the old one had.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE(common::WriteJSON(path, ClaimResponse{}, kLimit));
  EXPECT_EQ(Get(path), "{}");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"cache.json"}) << "no temporary file stays behind";

  ClaimResponse back{"x", "y", 9};
  EXPECT_FALSE(common::ReadJSON(path, back, kLimit));
  EXPECT_EQ(back, (ClaimResponse{"x", "y", 9})) << "{} changes no field";
}

// Whatever stands under the name, a store replaces the name itself and
// never writes through it: the link's target, the device, the FIFO's reader
// are left alone, and the new file has the node's own owner and bits.
TEST_F(FileUtil, WriteJSONNeverWritesThroughLinks) {
  ASSERT_EQ(::mkdir(Path("other").c_str(), 0755), 0);
  Put(Path("other/file"), "old");
  ASSERT_EQ(::chmod(Path("other/file").c_str(), 0600), 0);
  Put(Path("other/read-only"), "old");
  ASSERT_EQ(::chmod(Path("other/read-only").c_str(), 0444), 0);
  const struct {
    std::string name;
    std::string link_to;  // empty: a FIFO
  } cases[] = {
      {"file.json", "other/file"},
      {"absolute.json", Path("other/file")},
      {"read-only.json", "other/read-only"},
      {"dangling.json", "other/missing"},
      {"directory.json", "other"},
      {"null.json", "/dev/null"},
      {"full.json", "/dev/full"},
      {"fifo.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    if (c.link_to.empty()) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::symlink(c.link_to.c_str(), path.c_str()), 0);
    }
    const base::Error err = common::WriteJSON(path, ClaimResponse{"2", "", 0}, kLimit);
    EXPECT_FALSE(err) << err.Text();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(Get(path), "{\n    \"amount\": \"2\"\n}");
  }
  struct stat st {};
  EXPECT_EQ(Get(Path("other/file")), "old");
  ASSERT_EQ(::stat(Path("other/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Get(Path("other/read-only")), "old");
  EXPECT_FALSE(common::Exists(Path("other/missing")));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"absolute.json", "dangling.json", "directory.json", "fifo.json",
                                               "file.json", "full.json", "null.json", "other", "read-only.json"}))
      << "no temporary file stays behind";
}

TEST_F(FileUtil, WriteJSONOpenFailuresLeaveThingsAlone) {
  ASSERT_EQ(::mkdir(Path("cache.json").c_str(), 0755), 0);
  Put(Path("cache.json/inside"), "keep");
  EXPECT_EQ(common::WriteJSON(Path("cache.json"), ClaimResponse{"1", "", 0}, kLimit).Text(),
            "open " + Path("cache.json") + ": is a directory");
  EXPECT_EQ(Get(Path("cache.json/inside")), "keep");
  EXPECT_EQ(common::WriteJSON(Path("no/such/dir.json"), ClaimResponse{"1", "", 0}, kLimit).Text(),
            "open " + Path("no/such/dir.json") + ": no such file or directory");
  EXPECT_EQ(Entries(), std::vector<std::string>{"cache.json"});
}

// The size is counted in slices of 64 KiB cut between characters; it must
// be the writer's own figure wherever a slice ends: inside what would be a
// character, on an escape, on bytes that are no UTF-8.
TEST_F(FileUtil, IndentedJSONSizeIsTheWritersLength) {
  constexpr size_t kSlice = 64 << 10;
  std::string random(3 * kSlice + 17, '\0');
  unsigned seed = 7;
  for (char& c : random) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  const std::string euro = "\xe2\x82\xac";
  const std::string cases[] = {
      "",
      "1",
      "<&> \"q\" \\ \n\r\t\x01\x7f",
      "\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xff\xc3",
      std::string(kSlice - 1, 'a') + euro + "x",
      std::string(kSlice - 2, 'a') + euro + "x",
      std::string(kSlice - 1, 'a') + "\xe2\x82<",
      std::string(kSlice, '<') + "\xed\xa0\x80",
      std::string(1 << 20, '<'),
      random,
  };
  for (const std::string& text : cases) {
    for (const ClaimResponse& r : {ClaimResponse{text, "", 0}, ClaimResponse{"1", text, -5},
                                   ClaimResponse{text, text, 2147483647}}) {
      json::Writer w(4);
      common::WriteClaimResponse(w, r);
      EXPECT_EQ(common::IndentedJSONSize(r), w.Text().size()) << text.size() << " bytes";
    }
  }
}

// The bound is one figure for writing and reading: a record of exactly the
// limit is written and read back; one byte more is a failed store that
// leaves the old file as it was, not even opened.
TEST_F(FileUtil, WriteJSONRefusesARecordOverTheLimit) {
  const std::string path = Path("cache.json");
  const std::string old = "{\n    \"amount\": \"old\"\n}";
  Put(path, old);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // "{\n    \"data\": \"" and "\"\n}" around the text; each "<" is 6 bytes.
  constexpr size_t kFrame = 18;
  constexpr size_t kLimitHere = 6000;
  const ClaimResponse at_limit{"", std::string((kLimitHere - kFrame) / 6, '<'), 0};
  ASSERT_EQ(common::IndentedJSONSize(at_limit), kLimitHere);
  const ClaimResponse over{"", at_limit.Data + "a", 0};
  EXPECT_EQ(common::WriteJSON(path, over, kLimitHere).Text(),
            "write " + path + ": record of 6001 bytes is larger than 6000 bytes");
  // A huge record is refused the same way.
  const ClaimResponse huge{"1", std::string(8 << 20, '<'), 0};
  EXPECT_EQ(common::WriteJSON(path, huge, kLimit).Text(),
            "write " + path + ": record of 50331685 bytes is larger than 1048576 bytes");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(Get(path), old);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Entries(), std::vector<std::string>{"cache.json"});

  ASSERT_FALSE(common::WriteJSON(path, at_limit, kLimitHere));
  EXPECT_EQ(Get(path).size(), kLimitHere);
  ClaimResponse back;
  EXPECT_FALSE(common::ReadJSON(path, back, kLimitHere));
  EXPECT_EQ(back, at_limit);
  EXPECT_EQ(common::ReadJSON(path, back, kLimitHere - 1).Text(),
            "read file error: read " + path + ": file larger than 5999 bytes");
}

using testing_support::SetImmutable;

// A directory that takes no new entries while its file stays writable: the
// file cannot be replaced by a rename, so it is rewritten in place; a file
// that is not there yet cannot be created.
// A power cut in the middle of a store leaves its temporary file; at the
// next start they go, and nothing else of a similar name does.
TEST_F(FileUtil, StaleTemporaryFilesAreRemoved) {
  const std::string path = Path("cache.json");
  ASSERT_FALSE(common::WriteJSON(path, ClaimResponse{"1", "", 0}, kLimit));
  for (const char* name : {".cache.json.tmpa1b2c3d4", ".cache.json.tmpzzzzzzzz"}) Put(Path(name), "{\"amo");
  ASSERT_EQ(::symlink("/nowhere", Path(".cache.json.tmp00000000").c_str()), 0);
  ASSERT_EQ(::mkdir(Path(".cache.json.tmpdirectry").c_str(), 0755), 0);
  const std::vector<std::string> kept = {".cache.json.tmpdirectry", ".cache.json.tmpshort", ".other.json.tmpa1b2c3d4",
                                         "cache.json", "cache.json.tmpa1b2c3d4"};
  for (const std::string& name : kept) {
    if (name != "cache.json" && name != ".cache.json.tmpdirectry") Put(Path(name), "x");
  }
  EXPECT_EQ(common::RemoveStaleTemps(path), 3);
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, kept);
  EXPECT_EQ(common::RemoveStaleTemps(Path("no/such/dir.json")), 0);
}

TEST_F(FileUtil, WriteJSONInLockedDirectory) {
  const std::string locked = Path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  Put(locked + "/cache.json", "{\"amount\":\"a much longer old amount\"}");
  Put(Path("target"), "keep");
  ASSERT_EQ(::symlink(Path("target").c_str(), (locked + "/link.json").c_str()), 0);
  Put(Path("other name"), "keep");
  ASSERT_EQ(::link(Path("other name").c_str(), (locked + "/hard.json").c_str()), 0);
  std::string cause;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    cause = "permission denied";
  } else if (SetImmutable(locked, true)) {
    cause = "operation not permitted";
  } else {
    GTEST_SKIP() << "running as root where the directory cannot be made immutable";
  }
  const base::Error in_place = common::WriteJSON(locked + "/cache.json", ClaimResponse{"1", "", 0}, kLimit);
  const base::Error create = common::WriteJSON(locked + "/new.json", ClaimResponse{"1", "", 0}, kLimit);
  // A link there cannot be replaced, and is not written through either; nor
  // is a file that has another name elsewhere.
  const base::Error link = common::WriteJSON(locked + "/link.json", ClaimResponse{"1", "", 0}, kLimit);
  const base::Error hard = common::WriteJSON(locked + "/hard.json", ClaimResponse{"1", "", 0}, kLimit);
  SetImmutable(locked, false);
  ::chmod(locked.c_str(), 0755);
  EXPECT_FALSE(in_place) << in_place.Text();
  EXPECT_EQ(Get(locked + "/cache.json"), "{\n    \"amount\": \"1\"\n}");
  EXPECT_EQ(create.Text(), "open " + locked + "/new.json: " + cause);
  EXPECT_EQ(link.Text(), "open " + locked + "/link.json: " + cause);
  EXPECT_EQ(Get(Path("target")), "keep");
  EXPECT_EQ(hard.Text(), "open " + locked + "/hard.json: " + cause);
  EXPECT_EQ(Get(Path("other name")), "keep");
}

// A directory that may be written and searched but not read: the new
// content goes in, and the store succeeds although the directory cannot be
// opened to sync the rename. Root reads any directory, so as root the store
// runs in a child that has become an ordinary user.
TEST_F(FileUtil, WriteJSONInADirectoryThatCannotBeRead) {
  const std::string dir = Path("unreadable");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Put(dir + "/cache.json", "{\"amount\":\"old\"}");
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((dir + "/cache.json").c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0333), 0);
  std::string text;
  if (!root) {
    text = common::WriteJSON(dir + "/cache.json", ClaimResponse{"1", "", 0}, kLimit).Text();
  } else {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const std::string got = common::WriteJSON(dir + "/cache.json", ClaimResponse{"1", "", 0}, kLimit).Text();
      const bool sent = ::write(pipe_fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size());
      ::_exit(sent ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Get(dir + "/cache.json"), "{\n    \"amount\": \"1\"\n}");
}

TEST(PathError, SystemTextsInLowerCase) {
  EXPECT_EQ(common::PathError("open", "f", EACCES).Text(), "open f: permission denied");
  EXPECT_EQ(common::PathError("open", "f", EISDIR).Text(), "open f: is a directory");
  EXPECT_EQ(common::PathError("write", "f", EIO).Text(), "write f: input/output error");
}

}  // namespace
