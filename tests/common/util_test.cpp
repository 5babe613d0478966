#include "common/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/immutable.h"

namespace {

using common::ClaimResponse;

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

TEST_F(FileUtil, ReadJSONErrors) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  Put(Path("cut"), R"({"amount":"1")");
  Put(Path("typed"), R"({"amount":"1","nextClaimSeconds":"5","data":"d"})");
  const struct {
    std::string name;
    std::string err;
    ClaimResponse want;
  } cases[] = {
      {"missing", "read file error: open " + Path("missing") + ": no such file or directory", {"old", "", 1}},
      {"dir", "read file error: read " + Path("dir") + ": is a directory", {"old", "", 1}},
      {"cut", "parse json error: unexpected end of JSON input", {"old", "", 1}},
      {"typed",
       "parse json error: json: cannot unmarshal string into Go struct field "
       "ClaimResponse.nextClaimSeconds of type int32",
       {"1", "d", 1}},
  };
  for (const auto& c : cases) {
    ClaimResponse r{"old", "", 1};
    EXPECT_EQ(common::ReadJSON(Path(c.name), r).Text(), c.err) << c.name;
    EXPECT_EQ(r, c.want) << c.name;
  }
}

TEST_F(FileUtil, WriteJSONReplacesContent) {
  const std::string path = Path("cache.json");
  ASSERT_FALSE(common::WriteJSON(path, ClaimResponse{"1", "d", 3}));
  EXPECT_EQ(Get(path), "{\n    \"amount\": \"1\",\n    \"data\": \"d\",\n    \"nextClaimSeconds\": 3\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "created 0666 under the umask 022";

  // A shorter record leaves nothing of the longer one, and the file keeps its bits.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(common::WriteJSON(path, ClaimResponse{}));
  EXPECT_EQ(Get(path), "{}");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"cache.json"}) << "no temporary file stays behind";

  ClaimResponse back{"x", "y", 9};
  EXPECT_FALSE(common::ReadJSON(path, back));
  EXPECT_EQ(back, (ClaimResponse{"x", "y", 9})) << "{} changes no field";
}

TEST_F(FileUtil, WriteJSONFollowsLinks) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  Put(Path("real/cache.json"), "old");
  ASSERT_EQ(::symlink("real/cache.json", Path("link.json").c_str()), 0);
  ASSERT_FALSE(common::WriteJSON(Path("link.json"), ClaimResponse{"2", "", 0}));
  struct stat st {};
  ASSERT_EQ(::lstat(Path("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
  EXPECT_EQ(Get(Path("real/cache.json")), "{\n    \"amount\": \"2\"\n}");

  // Entries that are no regular file are written in place, never replaced.
  ASSERT_EQ(::symlink("/dev/null", Path("null.json").c_str()), 0);
  EXPECT_FALSE(common::WriteJSON(Path("null.json"), ClaimResponse{"3", "", 0}));
  if (::access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(::symlink("/dev/full", Path("full.json").c_str()), 0);
    EXPECT_EQ(common::WriteJSON(Path("full.json"), ClaimResponse{"3", "", 0}).Text(),
              "write " + Path("full.json") + ": no space left on device");
  }
  ASSERT_EQ(::lstat(Path("null.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FileUtil, WriteJSONOpenFailuresLeaveThingsAlone) {
  ASSERT_EQ(::mkdir(Path("cache.json").c_str(), 0755), 0);
  Put(Path("cache.json/inside"), "keep");
  EXPECT_EQ(common::WriteJSON(Path("cache.json"), ClaimResponse{"1", "", 0}).Text(),
            "open " + Path("cache.json") + ": is a directory");
  EXPECT_EQ(Get(Path("cache.json/inside")), "keep");
  EXPECT_EQ(common::WriteJSON(Path("no/such/dir.json"), ClaimResponse{"1", "", 0}).Text(),
            "open " + Path("no/such/dir.json") + ": no such file or directory");
  EXPECT_EQ(Entries(), std::vector<std::string>{"cache.json"});
}

using testing_support::SetImmutable;

// A directory that takes no new entries while its file stays writable: the
// file cannot be replaced by a rename, so it is rewritten in place; a file
// that is not there yet cannot be created.
TEST_F(FileUtil, WriteJSONInLockedDirectory) {
  const std::string locked = Path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  Put(locked + "/cache.json", "{\"amount\":\"a much longer old amount\"}");
  std::string cause;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    cause = "permission denied";
  } else if (SetImmutable(locked, true)) {
    cause = "operation not permitted";
  } else {
    GTEST_SKIP() << "running as root where the directory cannot be made immutable";
  }
  const base::Error in_place = common::WriteJSON(locked + "/cache.json", ClaimResponse{"1", "", 0});
  const base::Error create = common::WriteJSON(locked + "/new.json", ClaimResponse{"1", "", 0});
  SetImmutable(locked, false);
  ::chmod(locked.c_str(), 0755);
  EXPECT_FALSE(in_place) << in_place.Text();
  EXPECT_EQ(Get(locked + "/cache.json"), "{\n    \"amount\": \"1\"\n}");
  EXPECT_EQ(create.Text(), "open " + locked + "/new.json: " + cause);
}

TEST(PathError, SystemTextsInLowerCase) {
  EXPECT_EQ(common::PathError("open", "f", EACCES).Text(), "open f: permission denied");
  EXPECT_EQ(common::PathError("open", "f", EISDIR).Text(), "open f: is a directory");
  EXPECT_EQ(common::PathError("write", "f", EIO).Text(), "write f: input/output error");
}

}  // namespace
