// The tests' removal and program helpers: a tree goes whole (also one the test made
// read-only, for an account that owns it), a link goes without what it names, a shell
// glob's matches and nothing else go; a program gets each argument whole, its input,
// the environment given and its exit code back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "remove_tree.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// Runs the removal helpers on real trees and the program helpers on real system programs. Most
// cases are rows of a table that one loop works through; the removal loop empties dir between
// rows. The ownership test points dir at a folder of its own for a while and removes the tree in a
// child process under another account. Paths given to put() and exists() are relative to dir, so
// they follow it when it is changed.
class scratch_tools : public ::testing::Test {
 public:
  // TMPDIR must be set. The folder is only named here: put() or the test itself creates it.
  void SetUp() override { dir = std::string(std::getenv("TMPDIR")) + "/scratch"; }
  // Tests also call this themselves, perhaps before dir exists; a missing folder then merely sets
  // ec.
  void TearDown() override {
    std::error_code ec;
    // The iterator enters a folder only on its next step, after the owner's rights were added to
    // it. Links are passed over because permissions() follows them and would change the target.
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  void put(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << text;
  }
  bool exists(const std::string& rel) const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing.
    return fs::symlink_status(dir + "/" + rel, ec).type() != fs::file_type::not_found;
  }
  std::string dir;
};

// Each row makes a tree below dir, removes (part of) it and names what must be left.
TEST_F(scratch_tools, EachRemovalTakesWhatItNamesAndLeavesTheRest) {
  // result is what the removal must return; gone and left are paths relative to dir, checked after
  // it.
  const struct row_s {
    const char* what;
    std::function<void(scratch_tools&)> make;
    std::function<bool(const std::string&)> remove;
    bool result;
    std::vector<std::string> gone, left;
  } rows[] = {
      {"a tree with a read-only folder",
       [](scratch_tools& t) {
         // The files are made before the chmod calls: in a 0500 folder an ordinary account can
         // neither add nor remove entries.
         t.put("t/a/b/f");
         t.put("t/c");
         ::chmod((t.dir + "/t/a/b").c_str(), 0500);
         ::chmod((t.dir + "/t/a").c_str(), 0500);
       },
       [](const std::string& d) { return ha_test::remove_tree(d + "/t"); }, true, {"t"}, {}},
      {"a link to a folder outside, inside the tree and named itself",
       [](scratch_tools& t) {
         // Both links lead to this folder, one met while walking the tree and one passed as the
         // path to remove; the file must survive both.
         t.put("outside/kept");
         t.put("t/f");
         fs::create_directory_symlink(t.dir + "/outside", t.dir + "/t/link");
         fs::create_directory_symlink(t.dir + "/outside", t.dir + "/link");
       },
       [](const std::string& d) { return ha_test::remove_tree(d + "/t") && ha_test::remove_tree(d + "/link"); },
       true, {"t", "link"}, {"outside/kept"}},
      {"nothing there", [](scratch_tools& t) { t.put("other"); },
       [](const std::string& d) { return ha_test::remove_tree(d + "/missing"); }, true, {}, {"other"}},
      {"*.svc", [](scratch_tools& t) { for (const char* n : {"s/a.svc", "s/b.svc", "s/.h.svc", "s/c.txt", "s/d.svc.x"}) t.put(n); },
       [](const std::string& d) { return ha_test::remove_files(d + "/s", ".svc"); }, true, {"s/a.svc", "s/b.svc"},
       {"s/.h.svc", "s/c.txt", "s/d.svc.x"}},
      {"1.dat*", [](scratch_tools& t) { for (const char* n : {"s/1.dat", "s/1.dat.2", "s/01.dat", "s/.1.dat"}) t.put(n); },
       [](const std::string& d) { return ha_test::remove_files(d + "/s", "", "1.dat"); }, true,
       {"s/1.dat", "s/1.dat.2"}, {"s/01.dat", "s/.1.dat"}},
      {"* with a folder among the files", [](scratch_tools& t) { for (const char* n : {"s/f", "s/sub/g"}) t.put(n); },
       [](const std::string& d) { return ha_test::remove_files(d + "/s"); }, false, {"s/f"}, {"s/sub/g"}},
      {"a folder's content", [](scratch_tools& t) { for (const char* n : {"s/f", "s/sub/g", "s/.kept"}) t.put(n); },
       [](const std::string& d) { return ha_test::clear_folder(d + "/s"); }, true, {"s/f", "s/sub"}, {"s/.kept"}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    // Several rows use the same folder s, so files left by one row would otherwise blur the checks
    // of the next.
    TearDown();
    r.make(*this);
    // A false result does not mean that nothing was removed: in the row with a folder among the
    // files, s/f goes, s/sub stays and the call returns false.
    EXPECT_EQ(r.remove(dir), r.result);
    for (const std::string& g : r.gone) EXPECT_FALSE(exists(g)) << g;
    for (const std::string& l : r.left) EXPECT_TRUE(exists(l)) << l;
  }
}

// Root removes a read-only tree anyway: the same tree, owned by another account and
// removed by it, shows that the folders are opened first.
TEST_F(scratch_tools, AnOwnerRemovesTheTreeItMadeReadOnly) {
  // Below /tmp, which every account may pass through.
  char made[] = "/tmp/scratch_tools_XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  // put(), exists() and TearDown() all work on dir, so it is switched to the new folder and put
  // back at the end.
  const std::string test_dir = dir;
  dir = made;
  put("t/a/b/f");
  ::chmod((dir + "/t/a/b").c_str(), 0500);
  ::chmod((dir + "/t/a").c_str(), 0500);
  // Giving files to another account takes root's rights; without them the test fails here.
  for (const auto& e : fs::recursive_directory_iterator(dir)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  // The top folder changes owner too, since removing t needs write access to the folder that holds
  // it.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(dir.c_str(), 0755);
  // The change of account cannot be taken back, so it happens in a child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: after setuid the process may no longer change it. Exit code 2 means
    // the account was not changed, 1 that the removal failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(ha_test::remove_tree(dir + "/t") ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(exists("t"));
  // Must run before dir is restored, or the folder under /tmp would stay behind.
  TearDown();
  dir = test_dir;
}

TEST_F(scratch_tools, AProgramGetsEachArgumentWholeItsInputAndEnvironment) {
  // The folder has to exist, or a touch of "injected" would fail anyway and its absence would
  // prove nothing.
  fs::create_directories(dir);
  const struct row_s {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    std::vector<std::string> env;
    int code;
    std::string out;
  } rows[] = {
      {"a quote and a command in one argument", {"/usr/bin/printf", "%s", "a'b; touch " + dir + "/injected"}, "", {}, 0,
       "a'b; touch " + dir + "/injected"},
      {"the input", {"/usr/bin/cat"}, "line one\nline two\n", {}, 0, "line one\nline two\n"},
      {"an input larger than a pipe holds", {"/usr/bin/wc", "-c"}, std::string(200000, 'x'), {}, 0, "200000\n"},
      {"an environment entry replaced", {"/usr/bin/printenv", "HOME"}, "", {"HOME=/elsewhere"}, 0, "/elsewhere\n"},
      {"the errors among the output", {"/usr/bin/ls", dir + "/missing"}, "", {}, 2, ""},
      {"a program that fails", {"/usr/bin/false"}, "", {}, 1, ""},
      {"a program that is not there", {dir + "/none"}, "", {}, -1, ""},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out;
    // The 200000 bytes exceed a Linux pipe's usual 65536, so the input can pass only while wc
    // reads, and wc prints its count only once the input ends.
    EXPECT_EQ(ha_test::run_with_input(r.argv, r.input, &out, r.env), r.code) << out;
    // Only the row that lists a missing path expects 2; the message's wording belongs to ls, so
    // just the name is looked for.
    if (r.code == 2) EXPECT_NE(out.find("missing"), std::string::npos) << out;
    else EXPECT_EQ(out, r.out);
  }
  // A shell that ended the first row's argument at its quote would have run the touch and made
  // this file.
  EXPECT_FALSE(exists("injected"));
  std::string out, err;
  // Unlike run_with_input, which puts errors among the output, run_output keeps the two streams
  // apart.
  EXPECT_EQ(ha_test::run_output({"/usr/bin/ls", dir + "/missing"}, &out, &err), 2);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("missing"), std::string::npos) << err;
}

}  // namespace
