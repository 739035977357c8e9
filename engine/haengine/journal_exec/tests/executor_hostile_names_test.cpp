/*
 * Feeds the executor events whose names or links would lead out of the replica's root directories
 * and checks that nothing beyond those roots changes. Each test takes a snapshot of the host root
 * without the two replica roots, runs its events, then compares a second snapshot with the first.
 * Refusals are expected as a false result, mostly checked together with error 3.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "executor_fixture.h"

namespace executor_test {
namespace {

namespace fs = std::filesystem;

class executor_hostile_names_test : public executor_fixture_c {
 protected:
  void SetUp() override {
    executor_fixture_c::SetUp();
    plat::make_dirs(_root + "/outside");
    std::ofstream(_root + "/outside/secret.txt") << "secret";
    // A neighbour of the root D/data, which a name with a single ".." would reach.
    std::ofstream(_root + "/drives/D/beside.txt") << "beside";
  }
  // Every entry of the host root outside the replica's roots: kind, mode, content, link text.
  std::map<std::string, std::string> outside_roots() const {
    std::map<std::string, std::string> out;
    // These are the directories behind root 0 and root 1. Changes below them are expected, so they
    // stay out of the snapshot.
    const fs::path c = _root + "/drives/C", d = _root + "/drives/D/data";
    for (auto it = fs::recursive_directory_iterator(_root); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path p = it->path();
      if (p == c || p == d) {
        // Only a real directory is kept from being entered. A link standing in for a root is not
        // descended into by the iterator anyway, as it does not follow links by default.
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      // lstat records a link itself, so replacing a file by a link to an equal file still shows up
      // as a difference.
      struct stat st {};
      ::lstat(p.c_str(), &st);
      std::string v = std::to_string(st.st_mode) + ":";
      if (S_ISREG(st.st_mode)) v += read_file(p);
      if (S_ISLNK(st.st_mode)) v += fs::read_symlink(p).string();
      out[p.string()] = v;
    }
    return out;
  }
};

// The event is built by a function only when its turn comes, and that function is given the
// fixture.
struct hostile_s {
  const char* what;
  std::function<std::unique_ptr<journal_event_c>(executor_fixture_c&)> event;
};

TEST_F(executor_hostile_names_test, NamesThatLeaveTheirRootTouchNothing) {
  // Makes a function that builds a create event. It captures the name as a bare pointer, so the
  // text must live until the case has run.
  auto create_file = [](const char* name, uint16_t root) {
    return [name, root](executor_fixture_c&) -> std::unique_ptr<journal_event_c> {
      auto e = std::make_unique<create_event_c>();
      e->set_name(name);
      e->root_index = root;
      e->mode = mode_file;
      return e;
    };
  };
  // Kept in a named string because create_file stores only the pointer taken from c_str().
  const std::string absolute = _root + "/outside/new.txt";
  const std::vector<hostile_s> cases = {
      {"up and out", create_file("../x", 1)},
      {"down, then up twice", create_file("a/../../x", 1)},
      {"a dot", create_file("./x", 1)},
      {"an empty component", create_file("a//x", 1)},
      {"a trailing separator", create_file("a/", 1)},
      {"backslashes", create_file("..\\..\\outside\\x", 1)},
      {"a drive letter", create_file("C:/x", 1)},
      {"a drive letter after the root's separator", create_file("/d:\\x", 1)},
      {"the full-path root", create_file(absolute.c_str(), 0xFFFF)},
      {"a NUL inside",
       [](executor_fixture_c&) -> std::unique_ptr<journal_event_c> {
         auto e = std::make_unique<write_event_c>();
         // The explicit length 4 covers '/', 'x', the NUL and 'y'; without it the name would end
         // at the NUL and read as the harmless "/x".
         e->set_name("/x\0y", 4);
         e->root_index = 1;
         // Static, so the bytes still exist when the event is executed after this function has
         // returned.
         static const unsigned char data[] = "zz";
         e->data = data;
         e->data_length = 2;
         return e;
       }},
      {"a rename out",
       [](executor_fixture_c&) -> std::unique_ptr<journal_event_c> {
         std::ofstream("/dev/null");
         auto e = std::make_unique<rename_event_c>();
         e->set_name("/in.txt");
         e->root_index = 1;
         // From drives/D/data three steps up lead to the host root, so this would land in the
         // watched "outside" directory.
         e->set_second_name("../../../outside/moved.txt", 1);
         return e;
       }},
      {"a link to a file outside",
       [](executor_fixture_c&) -> std::unique_ptr<journal_event_c> {
         auto e = std::make_unique<hardlink_event_c>();
         e->set_name("/stolen.txt");
         e->root_index = 1;
         // If this link were made, "/stolen.txt" would share its inode with the file outside, and
         // later writes to it would change that file.
         e->set_second_name("../../../outside/secret.txt", 1);
         return e;
       }},
      {"a remove above the root",
       [](executor_fixture_c&) -> std::unique_ptr<journal_event_c> {
         auto e = std::make_unique<remove_event_c>("..", 1);
         e->directory = 1;
         return e;
       }},
  };
  // The source of the rename case exists, so that case cannot fail merely for want of a file to
  // move.
  std::ofstream(d_path("in.txt")) << "in";
  const auto before = outside_roots();
  for (const hostile_s& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = c.event(*this);
    EXPECT_FALSE(e->execute(ex.get()));
    EXPECT_EQ(ex->last_error(), 3u);
    // Compared after each case, so that the trace names the one that caused a change.
    EXPECT_EQ(outside_roots(), before);
  }
  EXPECT_EQ(read_file(d_path("in.txt")), "in");
}

TEST_F(executor_hostile_names_test, SymbolicLinksOnTheWayAreNeverFollowed) {
  // A directory of the root that is a link.
  ASSERT_EQ(::symlink((_root + "/outside").c_str(), d_path("link").c_str()), 0);
  // The link lies inside a root and is not part of the snapshot; what it points to is.
  const auto before = outside_roots();
  auto through = write_ev("/link/secret.txt", 1, 0, "overwritten");
  EXPECT_FALSE(through->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 3u);
  // A parent replaced by a link between two events.
  ASSERT_TRUE(write_ev("/dir/f.txt", 1, 0, "one")->execute(ex.get()));
  // Closed first, so that the later events have to walk the path again instead of using a file
  // that is already open.
  ASSERT_TRUE(std::make_unique<close_event_c>("/dir/f.txt", 1, 0)->execute(ex.get()));
  // The real directory is kept under another name, which frees "dir" for the link.
  fs::rename(d_path("dir"), d_path("dir.old"));
  ASSERT_EQ(::symlink((_root + "/outside").c_str(), d_path("dir").c_str()), 0);
  auto again = write_ev("/dir/secret.txt", 1, 0, "overwritten");
  EXPECT_FALSE(again->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 3u);
  auto made = create_ev("/dir/new.txt", 1, mode_file);
  EXPECT_FALSE(made->execute(ex.get()));
  auto gone = std::make_unique<remove_event_c>("/dir/secret.txt", 1);
  EXPECT_FALSE(gone->execute(ex.get()));
  EXPECT_EQ(outside_roots(), before);
}

TEST_F(executor_hostile_names_test, ARootThatIsALinkIsRefused) {
  // Here the root directory itself becomes the link. The moved directory "real" is no longer a
  // root, so the snapshot now includes it.
  fs::rename(_root + "/drives/D/data", _root + "/drives/D/real");
  ASSERT_EQ(::symlink((_root + "/outside").c_str(), (_root + "/drives/D/data").c_str()), 0);
  const auto before = outside_roots();
  auto w = write_ev("/secret.txt", 1, 0, "overwritten");
  EXPECT_FALSE(w->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 3u);
  EXPECT_FALSE(create_ev("/new.txt", 1, mode_file)->execute(ex.get()));
  EXPECT_EQ(outside_roots(), before);
}

}  // namespace
}  // namespace executor_test
