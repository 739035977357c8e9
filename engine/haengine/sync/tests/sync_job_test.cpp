/*
 * Checks that a sync_job_c survives the trip into an XML file and back, and that reading refuses
 * or drops what it cannot trust to be well formed. The tests build jobs from events made with new
 * and from directory times, write them with to_xml under a root to cut off, then read them into a
 * job created with uint64_t(-1) as its root. Two kinds of checks follow: values compared field by
 * field, and file bytes compared with what the XML library produces for the same tree. Later tests
 * feed handwritten XML to from_xml or from_xml_text to fix the limits on numbers, names and
 * counts.
 */
#include "sync/sync_job.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "authentication/object_security.h"
#include "platform/fault_fs.h"
#include "host_root_fixture.h"
#include "sync/bd_content_map.h"
#include "utl/config.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Adds helpers over the root directory kept by the base fixture. Two of them look into a written
// file through the XML library and not through sync_job_c, so a mistake shared by the job's writer
// and reader would still show.
class sync_job_test : public host_root_fixture {
 protected:
  // The default name is the one write() fills, so a bare file() after write() names the same text.
  // Tests that compare two files pass names of their own.
  std::string file(const std::string& name = "job.xml") const { return _root + "/" + name; }
  // The "SyncEvent" elements of a written job, as attribute label lists.
  std::vector<std::vector<std::string>> labels(const std::string& path) {
    xml_tree_c tree;
    EXPECT_TRUE(tree.load(path.c_str()));
    std::vector<std::vector<std::string>> out;
    // A file that would not load has already been reported above; returning the empty list keeps
    // the loop from following a null root.
    if (!tree.root()) return out;
    // Children are taken whatever their name, so DirTime elements are listed beside the events;
    // the directory time test counts on that.
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      std::vector<std::string> l;
      // Labels are kept in the order the element stores them, which lets a caller compare
      // attribute order and not just presence.
      for (size_t i = 0; i < c->attribute_count(); ++i) l.push_back(c->attribute_at(i)->get_label());
      out.push_back(l);
    }
    return out;
  }
  std::string attr(const std::string& path, size_t event, const char* name) {
    xml_tree_c tree;
    EXPECT_TRUE(tree.load(path.c_str()));
    xml_item_c* c = tree.root()->first_child_item();
    for (size_t i = 0; i < event && c; ++i) c = c->next_sibling_item();
    const char* t = c ? c->attribute_text(name) : nullptr;
    return t ? t : "<none>";
  }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the next line reads it.
  void write(const std::string& text) { std::ofstream(file()) << text; }
};

TEST_F(sync_job_test, FullAtTheHundredthEventAndResetStartsANewJob) {
  sync_job_c job(3, true);
  // The id is kept before the reset because the job gets another one there, and the two are
  // compared below.
  const uint32_t id = job.job_id();
  // Ninety-nine events take the numbers 0 to 98 and leave room for one more. The next gets number
  // 99 and fills the job.
  for (int i = 0; i < 99; ++i) job.add_event(new remove_sync_event_c("x", false));
  EXPECT_FALSE(job.is_full());
  job.add_event(new remove_sync_event_c("y", false));
  EXPECT_TRUE(job.is_full());
  EXPECT_EQ(job.events()[99]->event_number, 99u);
  // Set just so that the reset has something to clear. The root number and the aggregate flag, in
  // contrast, must outlive the reset, as the next job is for the same root.
  job.last_job = true;
  job.reset();
  EXPECT_NE(job.job_id(), id);
  EXPECT_TRUE(job.events().empty());
  EXPECT_FALSE(job.last_job);
  EXPECT_EQ(job.root_dir(), 3u);
  EXPECT_TRUE(job.aggregate);
}

// The event added second has index 1 and number 1. Its replacement must take over both, so the
// order in which the events are written does not change.
TEST_F(sync_job_test, ReplaceKeepsTheNumberAndThePlace) {
  sync_job_c job(0, false);
  job.add_event(new remove_sync_event_c("a", false));
  auto* update = new file_update_sync_event_c("b", 1, file_mode_c::s_file, true);
  job.add_event(update);
  job.add_event(new remove_sync_event_c("c", false));
  auto* cancel = new file_cancel_sync_event_c("b", true);
  job.replace_event(update, cancel);
  ASSERT_EQ(job.events().size(), 3u);
  EXPECT_EQ(job.events()[1], cancel);
  EXPECT_EQ(cancel->event_number, 1u);
  // Removal goes by pointer, not by index. The pointer must come from the job's current list, and
  // here it is the first event, "a".
  job.remove_event(job.events()[0]);
  EXPECT_EQ(job.events().size(), 2u);
}

// With the root "C:/data", the name "C:/data/sub/file" loses the root and the slash and is written
// as "sub/file"; a slash at the end of the root makes no difference, nor does the case of letters.
// A full name outside the root is cut to what starts at its last colon: "D:/other/x:s" gives ":s",
// and "C:/database/x" gives ":/database/x" because its one colon follows the drive letter.
TEST_F(sync_job_test, NamesBecomeRelativeToTheRoot) {
  struct {
    const char* root;
    const char* name;
    const char* written;
  } cases[] = {
      {"C:/data", "C:/data/sub/file", "sub/file"},
      {"C:/data/", "C:/data/sub/file", "sub/file"},
      {"C:/data", "C:/data", ""},
      {"C:/data/", "C:/data", ""},
      {"C:/data", "C:/data:s", ":s"},
      {"C:/data/", "C:/data:s", ":s"},
      // A stream of the root with its type keeps its whole name.
      {"C:/data", "C:/data:s1:$DATA", ":s1:$DATA"},
      {"C:/data", "c:/DATA/x", "x"},
      {"C:/data", "sub/file", "sub/file"},
      {nullptr, "C:/data/x", "C:/data/x"},
      // Another directory that merely starts like the root.
      {"C:/data", "C:/database/x", ":/database/x"},
      // Names already relative keep their path, streams included.
      {"C:/data", "dir/x:s", "dir/x:s"},
      {"C:/data", "dir/sub/x:s:$DATA", "dir/sub/x:s:$DATA"},
      {"C:/data", "x:s:$DATA", "x:s:$DATA"},
      {"C:/data", "a:s", "a:s"},
      {"C:/data", ":s:$DATA", ":s:$DATA"},
      {"C:/data/", "dir/x:s", "dir/x:s"},
      {nullptr, "dir/x:s", "dir/x:s"},
      // A full path outside the root is still cut to its stream part.
      {"C:/data", "D:/other/x:s", ":s"},
  };
  // Each case has a job of its own with a single event, so child 0 of the file is the name under
  // test.
  for (const auto& c : cases) {
    sync_job_c job(0, false);
    job.add_event(new remove_sync_event_c(c.name, false));
    ASSERT_TRUE(job.to_xml(file().c_str(), c.root));
    EXPECT_EQ(attr(file(), 0, "FileName"), c.written) << c.root << " " << c.name;
  }
}

// Writes the same job twice to one file, before and after last_job is set, and looks at both the
// text and the job read back.
TEST_F(sync_job_test, LastJobIsWrittenOnlyOnTheLastJob) {
  sync_job_c job(2, false);
  ASSERT_TRUE(job.to_xml(file().c_str(), nullptr));
  // uint64_t(-1) stands for a root not known yet. Reading replaces it with DirNum, here 2, and
  // takes over the writer's id as well.
  sync_job_c read(uint64_t(-1), false);
  ASSERT_TRUE(read.from_xml(file().c_str()));
  EXPECT_FALSE(read.last_job);
  EXPECT_EQ(read.job_id(), job.job_id());
  EXPECT_EQ(read.root_dir(), 2u);
  EXPECT_TRUE(read.events().empty());
  // The raw text is searched because reading alone could not tell a missing LastJob from one
  // written as False: last_job would be false either way.
  std::ifstream in(file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("LastJob"), std::string::npos);
  job.last_job = true;
  job.volume_mark = "vol1";
  ASSERT_TRUE(job.to_xml(file().c_str(), nullptr));
  sync_job_c last(uint64_t(-1), false);
  ASSERT_TRUE(last.from_xml(file().c_str()));
  EXPECT_TRUE(last.last_job);
  EXPECT_EQ(last.volume_mark, "vol1");
}

// The kid sender reads every job back and writes it again before sending it:
// an unchanged job leaves its file alone (no truncation), a changed one is
// written anew.
TEST_F(sync_job_test, AJobWrittenBackUnchangedLeavesItsFileAndAChangedOneIsRewritten) {
  sync_job_c job(1, false);
  job.add_event(new remove_sync_event_c("dir/a", false));
  job.add_event(new file_update_sync_event_c("dir/b", 7, file_mode_c::s_file, true));
  ASSERT_TRUE(job.to_xml(file().c_str(), "C:/data"));
  // The pair shows both ways a file can be renewed: another file put at the name may change the
  // inode, and writing into the old one changes the time.
  auto times = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return std::make_pair(st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec));
  };
  // Sets access and modification time far into the past. Without this, a rewrite within the same
  // second as the first write would leave the seconds equal and go unnoticed.
  const timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old, 0), 0);
  const auto before = times();
  sync_job_c read(uint64_t(-1), false);
  ASSERT_TRUE(read.from_xml(file().c_str()));
  // No root is given, since the names read from the file are relative already.
  ASSERT_TRUE(read.to_xml(file().c_str(), nullptr));
  EXPECT_EQ(times(), before);
  // Dropping one event makes the job differ from its file, so the next to_xml has to write. Just
  // the time is compared after it, as the inode may or may not stay the same.
  read.remove_event(read.events()[0]);
  ASSERT_TRUE(read.to_xml(file().c_str(), nullptr));
  EXPECT_NE(times().second, before.second);
  sync_job_c again(uint64_t(-1), false);
  ASSERT_TRUE(again.from_xml(file().c_str()));
  ASSERT_EQ(again.events().size(), 1u);
  EXPECT_EQ(again.events()[0]->file_name, "dir/b");
  // A file longer than the job (same beginning) is written anew too.
  { std::ofstream(file(), std::ios::app) << "<!-- tail -->"; }
  // The job's own bytes are now a true beginning of the file, so a comparison that stopped at the
  // end of the job would call the file unchanged and leave the tail in place. The length has to
  // count too.
  ASSERT_TRUE(again.to_xml(file().c_str(), nullptr));
  sync_job_c last(uint64_t(-1), false);
  ASSERT_TRUE(last.from_xml(file().c_str()));
  EXPECT_EQ(last.events().size(), 1u);
  std::ifstream in(file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("tail"), std::string::npos);
}

// The synchroniser's job files go to a name just made for them without the
// file layer; whatever way a job takes, the file holds the file layer's bytes,
// reads back to the same job, and a refused write leaves nothing of its own.
TEST_F(sync_job_test, AFreshJobFileHoldsWhatTheFileLayerWrites) {
  // Opened in binary and read whole, so line ends and odd bytes are compared as they are in the
  // file.
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The volume mark and a file name hold characters XML must escape, and the event names are full
  // paths, so both escaping and cutting the root take part in the comparison. The directory time
  // is already relative.
  auto make = [](sync_job_c& job) {
    job.last_job = true;
    job.volume_mark = "m&<1>";
    auto* u = new file_update_sync_event_c("C:/data/d/a&b.txt", 7, file_mode_c::s_file, true);
    u->size = 12;
    job.add_event(u);
    job.add_event(new remove_sync_event_c("C:/data/gone", true));
    job.dir_times.push_back({"d", 1700000000, 5});
  };
  struct case_s {
    const char* what;
    const char* name;
    const char* left_over;  // bytes already at the name (null: none)
    bool fail_writes;       // every write of the job file through the seam fails
    bool written;
  };
  // The two cases with written set to false fail in different places: the missing directory stops
  // the file from being made at all, while the refused writes strike once the writer has begun.
  const case_s cases[] = {
      {"a new name", "new.xml", nullptr, false, true},
      {"a left-over at the name is replaced", "left.xml", "<SyncJob ID=\"9\"/>\n and more", false, true},
      {"a name in a missing directory", "missing/job.xml", nullptr, false, false},
      // The file layer's writes pass the seam too: neither way writes the
      // job, and what they began is gone.
      {"every write refused", "refused.xml", nullptr, true, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file(c.name);
    if (c.left_over) std::ofstream(path) << c.left_over;
    sync_job_c job(4, true);
    make(job);
    bool written = false;
    {
      // The faults are installed for this block alone. The comparison file and the reading further
      // down must work normally.
      plat::fault_fs_c faults;
      // The pattern matches on the last part of the path, so just the job file of this case is
      // refused with "no space left".
      if (c.fail_writes) faults.add({plat::fs_step_e::write, "*/" + std::string(c.name), ENOSPC, 1, 0});
      plat::fs_scope_c installed(faults);
      // The final argument true asks for the way meant for a fresh name; the call below with false
      // goes through the file layer and gives the bytes to compare with.
      written = job.to_xml(path.c_str(), "C:/data", true);
      // Proves that the writes really passed the seam. If they went round it, no failure would be
      // counted and the refused case would say nothing about failing writes.
      EXPECT_EQ(faults.failures() > 0, c.fail_writes);
    }
    EXPECT_EQ(written, c.written);
    struct stat st{};
    if (!c.written) {
      // A successful stat would mean that a partly written file stayed behind after to_xml had
      // reported failure.
      EXPECT_NE(::stat(path.c_str(), &st), 0) << "a file was left";
      continue;
    }
    // Written from the same job object, since the id is part of the text and a second job would
    // have another id.
    ASSERT_TRUE(job.to_xml(file("layer.xml").c_str(), "C:/data", false));
    EXPECT_EQ(bytes(path), bytes(file("layer.xml")));
    sync_job_c read(uint64_t(-1), false);
    ASSERT_TRUE(read.from_xml(path.c_str()));
    EXPECT_EQ(read.job_id(), job.job_id());
    EXPECT_TRUE(read.last_job);
    EXPECT_EQ(read.volume_mark, "m&<1>");
    ASSERT_EQ(read.events().size(), 2u);
    // "C:/data/d/a&b.txt" was written relative to "C:/data" and its ampersand escaped; reading
    // undoes the escape but does not put the root back.
    EXPECT_EQ(read.events()[0]->file_name, "d/a&b.txt");
    EXPECT_EQ(read.dir_times, job.dir_times);
  }
  // What cannot be read as a file is not a job, as before.
  ::mkdir(file("dir.xml").c_str(), 0755);
  sync_job_c none(uint64_t(-1), false);
  // A directory exists and can be opened, yet gives no bytes, so it fails at another step than the
  // absent name after it. Both must end in false.
  EXPECT_FALSE(none.from_xml(file("dir.xml").c_str()));
  EXPECT_FALSE(none.from_xml(file("absent.xml").c_str()));
}

// The kid sender sends the file the synchroniser wrote without writing it
// again when reading changed nothing: a job read back and written again must
// give the same bytes, whatever its names hold.
TEST_F(sync_job_test, AJobReadAndWrittenAgainIsTheSameBytes) {
  // A real file is needed to take a security descriptor from. The descriptor is fetched once,
  // outside the loop, so it outlives the jobs that get its address through set_acl.
  put("acl_source", "x");
  file_security_c security;
  ASSERT_TRUE(security.get_file_security_descriptor(host("acl_source").c_str(), false, 15));
  // The names bring in text that looks like an entity already, white space a parser might
  // normalise, control bytes, a byte that is not valid UTF-8, markup, a stream name and a very
  // long name. "&amp;" in a name must come back as those five characters and not as "&".
  const std::string names[] = {
      "plain",
      "dir/sub/file.txt",
      "a&b<c>d\"e'f;&amp;&#65;",
      "tab\there new\nline cr\rend \r\n",
      " lead  and trail ",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "ctl\x01\x1f\x7f",
      "latin\xe9",
      "]]> <!-- x --> <?pi?>",
      "dir/f:stream",
      std::string(4000, 'n'),
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string full = "C:/data/" + name;
    sync_job_c job(2, true);
    job.last_job = true;
    job.volume_mark = "mark " + name;
    // One event of ten different kinds is added for each name, so a kind whose writing and reading
    // disagree shows up as a difference in bytes. The name also goes into the second names: link
    // text, link target and rename source.
    job.add_event(new create_dir_sync_event_c(full.c_str(), -5, file_mode_c::s_dir));
    job.add_event(new remove_sync_event_c(full.c_str(), true));
    auto* attr = new change_attr_sync_event_c(full.c_str(), 1700000000, file_mode_c::s_file | 0755);
    attr->uid = -1;
    attr->gid = 65534;
    job.add_event(attr);
    auto* acl = new acl_sync_event_c(full.c_str(), 5, file_mode_c::s_file);
    acl->set_acl(&security);
    job.add_event(acl);
    auto* update = new file_update_sync_event_c(full.c_str(), 7, file_mode_c::s_file, true);
    // A size of 2 to the 40th does not fit into 32 bits, so a narrower step on the way would lose
    // it.
    update->size = int64_t(1) << 40;
    update->sync_flags = 0x7;
    update->remove_hlink = true;
    job.add_event(update);
    job.add_event(new file_cancel_sync_event_c(full.c_str(), false));
    auto* link = new sym_link_sync_event_c(full.c_str(), 5, file_mode_c::s_link);
    link->link = "*(&/" + name;
    job.add_event(link);
    auto* hlink = new update_hlink_sync_event_c(full.c_str(), true);
    hlink->link = name + "/other";
    hlink->link_root_index = 3;
    job.add_event(hlink);
    auto* rename = new rename_sync_event_c(full.c_str(), true);
    rename->source_name = "old/" + name;
    job.add_event(rename);
    auto* special = new special_file_sync_event_c(full.c_str(), 5, file_mode_c::s_file);
    // With all 64 bits set, a device number passed through a signed type would be written as -1
    // and the text would show it.
    special->device = ~uint64_t(0);
    job.add_event(special);
    ASSERT_TRUE(job.to_xml(file("first.xml").c_str(), "C:/data/"));

    sync_job_c read(uint64_t(-1), false);
    ASSERT_TRUE(read.from_xml(file("first.xml").c_str()));
    ASSERT_EQ(read.events().size(), job.events().size());
    EXPECT_EQ(read.events().front()->file_name, name);  // written relative to the root
    // Goes to a second name so that first.xml stays as the reference. Writing back to first.xml
    // could leave the file alone and prove nothing about the bytes.
    ASSERT_TRUE(read.to_xml(file("again.xml").c_str(), nullptr));
    EXPECT_EQ(bytes(file("again.xml")), bytes(file("first.xml")));
    // The bytes the XML library writes for the same tree.
    xml_tree_c tree;
    ASSERT_TRUE(tree.load(file("first.xml").c_str()));
    utl_stream_c library;
    tree.save_to_stream(library, true);
    EXPECT_EQ(std::string(library.c_str(), library.length()), bytes(file("first.xml")));
  }
}

// The writer puts every element's text down as the XML library would write
// the items the events fill: jobs of every shape against the library's bytes
// for those items, the root's attributes as a job gives them.
TEST_F(sync_job_test, TheWrittenBytesAreTheLibrarysForTheEventsItems) {
  // Marks a time whose fraction is not known. It is a value outside the nanosecond range and is
  // shown by leaving MTimeNs out, never by writing the number.
  constexpr uint32_t unknown = change_attr_sync_event_c::mtime_ns_unknown;
  // Each case fills an empty job through a function, because the same content is needed twice,
  // once for each value of aggregate.
  const struct {
    const char* what;
    std::function<void(sync_job_c&)> fill;
  } cases[] = {
      {"nothing in it", [](sync_job_c&) {}},
      {"directory times alone",
       [](sync_job_c& j) {
         // The times run from the smallest to the largest 64-bit value, and the three fractions
         // are zero, the largest one allowed and unknown. Zero must be written, unknown must not.
         j.dir_times = {{"", INT64_MIN, 0}, {"a&b/<c>", -1, 999999999}, {"x\ny", INT64_MAX, unknown}};
       }},
      {"every number at its ends",
       [](sync_job_c& j) {
         auto* a = new change_attr_sync_event_c("C:/data/n", INT64_MIN, ~uint32_t(0));
         a->uid = INT32_MIN;
         a->gid = -1;
         a->mtime_ns = 0;
         j.add_event(a);
         auto* u = new file_update_sync_event_c("C:/data/u", INT64_MAX, file_mode_c::s_file, false);
         u->size = INT64_MAX;
         u->sync_flags = -1;
         u->mtime_ns = 999999999;
         j.add_event(u);
         auto* s = new special_file_sync_event_c("C:/data/s", 0, file_mode_c::s_file);
         s->device = ~uint64_t(0);
         j.add_event(s);
       }},
      {"binary differences and a mode set twice",
       [](sync_job_c& j) {
         auto* map = new bd_content_map_c(1, 1, "", false, true);
         // The map's file name holds an ampersand, so the spool path needs escaping too. The
         // second binary difference has no map at all and must still be written and read back.
         map->map_file_name() << "/spool/m&1.map";
         auto* b = new bin_diff_sync_event_c("C:/data/big", 9, file_mode_c::s_file | file_mode_c::s_sparse, map);
         b->all_dirty_data_len = 0;
         j.add_event(b);
         j.add_event(new bin_diff_sync_event_c("C:/data/nomap", 9, file_mode_c::s_file, nullptr));
         j.add_event(new create_dir_sync_event_c("C:/data/d", 3, file_mode_c::s_dir | 0700));
       }},
      {"events and times together, the last job",
       [](sync_job_c& j) {
         j.last_job = true;
         j.volume_mark = "\"m\" & 'n'";
         j.add_event(new remove_sync_event_c("C:/data/gone\r", true));
         j.add_event(new file_cancel_sync_event_c("C:/data/c", true));
         j.dir_times = {{"d", 5, unknown}};
       }},
      {"names beyond ASCII, long names, every escaped byte, links, empty files",
       [](sync_job_c& j) {
         j.add_event(new file_update_sync_event_c("C:/data/d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80", 1,
                                                  file_mode_c::s_file, true));
         auto* empty = new file_update_sync_event_c("C:/data/empty", 2, file_mode_c::s_file, true);
         // An empty file is a case of its own: its size has to appear as 0 and not be left out.
         empty->size = 0;
         empty->remove_hlink = true;
         j.add_event(empty);
         j.add_event(new file_update_sync_event_c(("C:/data/" + std::string(4000, 'n')).c_str(), 3,
                                                  file_mode_c::s_file, false));
         j.add_event(new file_update_sync_event_c("C:/data/a\"&<>\n\r\t'b&amp;", 4, file_mode_c::s_file, true));
         auto* h = new update_hlink_sync_event_c("C:/data/second", true);
         h->link = "first \xc3\xa9&";
         h->link_root_index = 0;
         j.add_event(h);
         auto* l = new sym_link_sync_event_c("C:/data/link", 5, file_mode_c::s_file);
         l->link = "*(../<t>";
         j.add_event(l);
         auto* r = new rename_sync_event_c("C:/data/to", false);
         r->source_name = "from\"";
         j.add_event(r);
         j.dir_times = {{"d\xc3\xa9j\xc3\xa0", 6, 7}};
       }},
      {"a full last job",
       [](sync_job_c& j) {
         j.last_job = true;
         // Runs until the job itself says it is full, which with events alone is after a hundred,
         // i from 0 to 99. The last file is "d1/f99" with size 3663 and gid -1, as 99 % 7 is 1 and
         // 99 % 3 - 1 is -1. Names and numbers vary so that neighbouring events are not alike.
         for (int i = 0; !j.is_full(); ++i) {
           auto* u = new file_update_sync_event_c(("C:/data/d" + std::to_string(i % 7) + "/f" + std::to_string(i)).c_str(),
                                                  1700000000 + i, file_mode_c::s_file | 0644, true);
           u->size = i * 37;
           u->mtime_ns = uint32_t(i) * 1000003u % 1000000000u;
           u->uid = 1000 + i;
           u->gid = i % 3 - 1;
           j.add_event(u);
         }
       }},
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag changes the root's attributes and nothing else here; the two values get separate
    // files, wa.xml and wr.xml.
    for (const bool aggregate : {false, true}) {
      sync_job_c job(3, aggregate);
      c.fill(job);
      const std::string path = file(std::string("w") + (aggregate ? "a" : "r") + ".xml");
      ASSERT_TRUE(job.to_xml(path.c_str(), "C:/data"));
      // Builds by hand the tree the job should amount to. The order of the set_attribute calls is
      // part of the expectation, since bytes are compared: ID, DirNum, AggregateData, VolumeMark,
      // then LastJob if the job is the last.
      auto* root = new xml_item_c("SyncJob");
      xml_tree_c tree(root);
      root->set_attribute("ID", job.job_id());
      root->set_attribute("DirNum", static_cast<unsigned long long>(job.root_dir()));
      root->set_attribute("AggregateData", aggregate ? "True" : "False");
      root->set_attribute("VolumeMark", job.volume_mark.c_str());
      if (job.last_job) root->set_attribute("LastJob", "True");
      for (sync_job_event_c* e : job.events()) {
        auto* item = new xml_item_c("SyncEvent");
        // The event fills its item itself, with the same root to cut off that to_xml was given.
        // Both sides thus start from one source, and a difference can come only from how the text
        // is put down.
        ASSERT_TRUE(e->to_xml(item, "C:/data"));
        tree.add_child(item, root, true);
      }
      // Directory times come after the events in the file, whatever order the job was filled in.
      for (const sync_dir_time_s& d : job.dir_times) {
        auto* item = new xml_item_c("DirTime");
        item->set_attribute("FileName", d.name.c_str());
        item->set_attribute("MTime", static_cast<long long>(d.mtime));
        if (d.mtime_ns != unknown) item->set_attribute("MTimeNs", d.mtime_ns);
        tree.add_child(item, root, true);
      }
      utl_stream_c library;
      tree.save_to_stream(library, true);
      EXPECT_EQ(bytes(path), std::string(library.c_str(), library.length()));
      // Equal bytes alone would not show that the extreme values can be read, so the file is read
      // back as well.
      sync_job_c read(uint64_t(-1), false);
      EXPECT_TRUE(read.from_xml(path.c_str()));
      EXPECT_EQ(read.events().size(), job.events().size());
      EXPECT_EQ(read.dir_times, job.dir_times);
    }
  }
}

// Everything a job holds, as text: its root's attributes (the id only when it
// was read), each event as it writes itself and the directory times.
std::string described(const sync_job_c& job) {
  // A job whose root was not read still has the id it got when it was made, which differs from job
  // to job. Leaving that id out lets two failed reads count as equal.
  std::string out = job.root_dir() == uint64_t(-1) ? "no root" : "id " + std::to_string(job.job_id());
  out += " dir " + std::to_string(job.root_dir()) + " last " + std::to_string(job.last_job) + " aggregate " +
         std::to_string(job.aggregate) + " mark [" + job.volume_mark + "]\n";
  for (sync_job_event_c* e : job.events()) {
    // The event writes itself into a scratch item with no root to cut, so its names appear as the
    // job holds them. A field the event does not write is not seen by this comparison.
    xml_item_c item("SyncEvent");
    EXPECT_TRUE(e->to_xml(&item, nullptr));
    for (size_t k = 0; k < item.attribute_count(); ++k)
      out += std::string(item.attribute_at(k)->get_label()) + "=[" + item.attribute_at(k)->as_text() + "] ";
    for (xml_item_c* c = item.first_child_item(); c; c = c->next_sibling_item())
      out += "child " + std::string(c->name());
    out += "\n";
  }
  for (const sync_dir_time_s& d : job.dir_times)
    out += "time [" + d.name + "] " + std::to_string(d.mtime) + " " + std::to_string(d.mtime_ns) + "\n";
  return out;
}

// A job file in the form the writer gives it is read from its bytes, any
// other by the XML library: both must read every file alike, whatever the
// peer or a damaged spool file holds.
TEST_F(sync_job_test, ItsOwnReaderReadsEveryFormAsTheXmlLibraryDoes) {
  const std::string head = "<?xml version=\"1.0\"?>\n";
  const std::string root = "<SyncJob ID=\"7\" DirNum=\"1\" AggregateData=\"True\" VolumeMark=\"v\">\n";
  // Has the attributes an update event needs apart from FileName, so that a case can place the
  // name, and whatever is odd around it, where it wants.
  const std::string update = "Size=\"5\" ToCreate=\"True\" sync_flag=\"0\" Remove_hlink=\"False\" MTime=\"5\" "
                             "MTimeNs=\"7\" Mode=\"4106\" UID=\"-1\" GID=\"-1\" EvType=\"4\" EvNum=\"1\"";
  // Wraps children in a well-formed file. Cases about the declaration, the root or the end tag put
  // their text together without it.
  const auto job = [&](const std::string& children) { return head + root + children + "</SyncJob>\n"; };
  const auto event = [&](const std::string& name) {
    return "\t<SyncEvent " + update + " FileName=\"" + name + "\"/>\n";
  };
  // Made by count because a NUL inside a string literal would end the text when it is turned into
  // a string.
  const std::string nul(1, '\0'), ff(1, '\xff');
  // What the writer itself writes for names of every kind.
  sync_job_c written(3, true);
  written.last_job = true;
  written.volume_mark = "m&<>\"";
  const std::string names[] = {"a&b<c>d\"e'f;&amp;&#65;", "tab\there new\nline cr\rend", " lead ",
                               "caf\xc3\xa9 \xf0\x9f\x98\x80", "ctl\x01\x1f\x7f", "latin\xe9", "]]> <!-- x -->", ""};
  for (const std::string& name : names) {
    written.add_event(new file_update_sync_event_c(name.c_str(), 7, file_mode_c::s_file, true));
    auto* link = new sym_link_sync_event_c(name.c_str(), 5, file_mode_c::s_link);
    link->link = "*(&/" + name;
    written.add_event(link);
    auto* rename = new rename_sync_event_c(name.c_str(), true);
    rename->source_name = "old/" + name;
    written.add_event(rename);
    written.dir_times.push_back({name, -3, 4});
  }
  written.add_event(new bin_diff_sync_event_c("b", 5, file_mode_c::s_file, nullptr));
  written.add_event(new special_file_sync_event_c("s", 5, file_mode_c::s_file));
  written.add_event(new update_hlink_sync_event_c("h", true));
  written.add_event(new create_dir_sync_event_c("d", 5, file_mode_c::s_dir));
  written.add_event(new remove_sync_event_c("r", true));
  written.add_event(new file_cancel_sync_event_c("c", true));
  ASSERT_TRUE(written.to_xml(file("written.xml").c_str(), nullptr));
  std::ifstream in(file("written.xml"), std::ios::binary);
  std::stringstream by_writer;
  by_writer << in.rdbuf();

  // The table holds no expected results. Both readers get the same text and must agree, so a case
  // may be added without knowing whether the library accepts it.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"as written", by_writer.str()},
      {"entities", job(event("&amp;&lt;&gt;&quot;&#10;&#13;&AMP;&Lt;&#65;&foo;&;&amp&x&&amp;amp;"))},
      {"two attributes of one name", job("<SyncEvent " + update + " FileName=\"a\" FileName=\"b\"/>")},
      {"line ends and tabs between attributes", job("<SyncEvent\t" + update + "\r\n FileName=\"a\"\n/>\r\n")},
      {"no blank between attributes", job("<SyncEvent " + update + "FileName=\"a\"/>")},
      {"blanks around =", job("<SyncEvent " + update + " FileName= \"a\"/>")},
      {"a blank before =", job("<SyncEvent " + update + " FileName =\"a\"/>")},
      {"single quotes", job("<SyncEvent " + update + " FileName='a'/>")},
      {"raw < in a value", job(event("a<b"))},
      {"raw > in a value", job(event("a>b"))},
      {"raw /> in a value", job(event("a/>b"))},
      {"raw line end in a value", job(event("a\nb"))},
      {"raw carriage return in a value", job(event("a\rb"))},
      {"raw tab in a value", job(event("a\tb"))},
      {"NUL in a value", job(event("a" + nul + "b"))},
      {"NUL between elements", job(event("a") + nul + event("b"))},
      {"0xFF in a value", job(event("a" + ff + "b"))},
      {"0xFF between elements", job(event("a") + ff + event("b"))},
      {"0xFF after the end", job(event("a")) + ff},
      {"junk after the end", job(event("a")) + "<SyncEvent junk"},
      {"comment between events", job(event("a") + "<!-- <SyncEvent> -->" + event("b"))},
      {"comment before the root", head + "<!-- c -->" + root + event("a") + "</SyncJob>"},
      {"text between events", job(event("a") + "text" + event("b"))},
      {"an event with an end tag", job("<SyncEvent " + update + " FileName=\"a\"></SyncEvent>")},
      {"an event with a child", job("<SyncEvent " + update + " FileName=\"a\"><ACL/></SyncEvent>")},
      {"another element", job(event("a") + "<Other x=\"1\"/>" + event("b"))},
      {"an element of another case", job("<syncevent " + update + " FileName=\"a\"/>")},
      {"a longer element name", job("<SyncEvents " + update + " FileName=\"a\"/>")},
      {"an event without attributes", job("<SyncEvent/>")},
      {"^M after a value", job("<SyncEvent " + update + " ^M FileName=\"a\"/>")},
      {"a name of other bytes", job("<SyncEvent " + update + " \xc3\xa9=\"x\" FileName=\"a\"/>")},
      {"a name starting with a digit", job("<SyncEvent " + update + " 1a=\"x\" FileName=\"a\"/>")},
      {"a value too long", job(event(std::string(4096, 'n')))},
      {"declaration with an encoding", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root + "</SyncJob>"},
      {"no declaration", root + event("a") + "</SyncJob>"},
      {"junk before the declaration", "x" + job(event("a"))},
      {"blank before the end tag's name", head + root + event("a") + "</ SyncJob>"},
      {"blank after the end tag's name", head + root + event("a") + "</SyncJob >"},
      {"no end tag", head + root + event("a")},
      {"an empty root", head + "<SyncJob ID=\"1\" DirNum=\"2\"/>"},
      {"a root without its id", head + "<SyncJob DirNum=\"2\">" + event("a") + "</SyncJob>"},
      {"another root", head + "<SyncJobs ID=\"1\" DirNum=\"2\"/>"},
      {"a root with an end tag only", head + "<SyncJob ID=\"1\" DirNum=\"2\"></SyncJob>"},
      {"a directory time", job(event("a") + "<DirTime FileName=\"d\" MTime=\"1\" MTimeNs=\"2\"/>")},
      {"a bad directory time", job("<DirTime FileName=\"../d\" MTime=\"1\"/>" + event("a"))},
      {"an unknown event type",
       job("<SyncEvent IsDir=\"False\" FileName=\"p\" EvType=\"8\" EvNum=\"1\"/>" + event("a"))},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text;
    // Three new jobs for each case: one read the usual way, one forced through the library, one
    // from the text in memory. Nothing left from an earlier case can make them look alike.
    sync_job_c own(uint64_t(-1), false), library(uint64_t(-1), false), text(uint64_t(-1), false);
    const bool own_read = own.from_xml(file().c_str());
    EXPECT_EQ(own_read, library.from_xml_through_library(file().c_str()));
    // The contents are compared even when both readers returned false, because a failed read may
    // keep the events it could understand, and those must be the same ones.
    EXPECT_EQ(described(own), described(library));
    // A text ends at its first NUL; after a 0xFF (an end of input to the
    // library) its reader of texts, which skips texts, goes on elsewhere.
    if (c.text.find_first_of(nul + ff) == std::string::npos) {
      // The text comes as a C string with no length, so a case with a NUL could not be passed on
      // whole.
      EXPECT_EQ(text.from_xml_text(c.text.c_str(), "text"), own_read);
      EXPECT_EQ(described(text), described(own));
    }
  }
  // The writer's own form is read whole.
  sync_job_c again(uint64_t(-1), false);
  // The loop above would be content if both readers refused the writer's file. Here the read must
  // succeed and give the written job again, its id included.
  ASSERT_TRUE(again.from_xml(file("written.xml").c_str()));
  EXPECT_EQ(described(again), described(written));
}

// Attributes come from the most derived class first and end with those every event has: for an
// update that is Size to Remove_hlink, then MTime to GID, then FileName, EvType and EvNum. The
// file bytes are compared elsewhere, so changing this order changes the format.
TEST_F(sync_job_test, AttributeOrderFollowsTheClassChain) {
  sync_job_c job(0, false);
  job.add_event(new create_dir_sync_event_c("d", 5, file_mode_c::s_dir));
  job.add_event(new remove_sync_event_c("r", true));
  job.add_event(new change_attr_sync_event_c("a", 5, file_mode_c::s_file));
  job.add_event(new acl_sync_event_c("a", 5, file_mode_c::s_file));
  job.add_event(new file_update_sync_event_c("f", 5, file_mode_c::s_file, true));
  job.add_event(new bin_diff_sync_event_c("b", 5, file_mode_c::s_file, nullptr));
  job.add_event(new file_cancel_sync_event_c("c", true));
  auto* link = new sym_link_sync_event_c("l", 5, file_mode_c::s_link);
  link->link = "*(&/x";
  job.add_event(link);
  job.add_event(new update_hlink_sync_event_c("h", true));
  auto* rename = new rename_sync_event_c("n", false);
  rename->source_name = "o";
  job.add_event(rename);
  job.add_event(new special_file_sync_event_c("s", 5, file_mode_c::s_file));
  ASSERT_TRUE(job.to_xml(file().c_str(), nullptr));
  using v = std::vector<std::string>;
  // MTimeNs is absent here because the events are built without a fraction, which leaves it
  // unknown. Directory creation does not use this tail: it puts Mode before MTime.
  const v attr_tail = {"MTime", "Mode", "UID", "GID", "FileName", "EvType", "EvNum"};
  const v common = {"FileName", "EvType", "EvNum"};
  auto cat = [](v a, const v& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // One row for each event, in the order they were added above. The binary difference has no map,
  // yet its InSpoolFlNm attribute is still expected.
  const std::vector<v> expected = {
      {"Mode", "MTime", "UID", "GID", "FileName", "EvType", "EvNum"},
      cat({"IsDir"}, common),
      attr_tail,
      attr_tail,
      cat({"Size", "ToCreate", "sync_flag", "Remove_hlink"}, attr_tail),
      cat({"InSpoolFlNm", "Size", "ToCreate", "sync_flag", "Remove_hlink"}, attr_tail),
      cat({"IsFile"}, common),
      cat({"Link"}, attr_tail),
      cat({"Link", "ToCreate", "LinkRootIndex"}, common),
      cat({"IsDir", "RelativeSourceName"}, common),
      cat({"DEV"}, attr_tail),
  };
  EXPECT_EQ(labels(file()), expected);
}

// Covers the fields particular to a class, and one difference between making a mode and reading
// it: the constructor applies the host's sparse setting, reading keeps the sender's bit.
TEST_F(sync_job_test, EveryClassReadsBackWhatItWrote) {
  std::ofstream(_root + "/haengine.cfg") << "SparseFileSupport = false\n";
  sync_job_c job(4, true);
  auto* update = new file_update_sync_event_c("f", 77, file_mode_c::s_file | file_mode_c::s_uwrite, true);
  update->size = 12345;
  update->sync_flags = 0x3;
  update->remove_hlink = true;
  update->uid = 1000;
  update->gid = 1001;
  job.add_event(update);
  // The map is handed to the binary difference below. Of its content the test follows the spool
  // file name, which is what the event carries in the file.
  auto* map = new bd_content_map_c(1, 1, "C:/src", true, true);
  map->map_file_name() << "C:/spool/m.map";
  auto* diff = new bin_diff_sync_event_c("b", 5, file_mode_c::s_file, map);
  diff->all_dirty_data_len = 4096;
  job.add_event(diff);
  auto* h = new update_hlink_sync_event_c("h", true);
  h->link = "x/y";
  h->link_root_index = 1;
  job.add_event(h);
  auto* sp = new special_file_sync_event_c("s", 5, file_mode_c::s_file);
  sp->device = 0x801;
  job.add_event(sp);
  ASSERT_TRUE(job.to_xml(file().c_str(), nullptr));

  // The reading host has sparse support off: the read mode keeps the bit.
  std::ostringstream text;
  {
    std::ifstream in(file());
    text << in.rdbuf();
  }
  std::string s = text.str();
  // Finds the update's mode in the text. The first match is the right one, since the update is
  // written first and the later events have a mode without the write bit.
  const std::string from = "Mode=\"" + std::to_string(file_mode_c::s_file | file_mode_c::s_uwrite) + "\"";
  const std::string to = "Mode=\"" + std::to_string(file_mode_c::s_file | file_mode_c::s_uwrite | file_mode_c::s_sparse) + "\"";
  ASSERT_NE(s.find(from), std::string::npos);
  s.replace(s.find(from), from.size(), to);
  // Must be read before the text is parsed. Otherwise the sparse bit would survive reading simply
  // because nothing had switched it off.
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  // The value constructor filters the bit.
  EXPECT_FALSE(change_attr_sync_event_c("x", 0, file_mode_c::s_sparse).mode.is_sparse());

  sync_job_c read(uint64_t(-1), false);
  ASSERT_TRUE(read.from_xml_text(s.c_str(), "text"));
  ASSERT_EQ(read.events().size(), 4u);
  EXPECT_TRUE(read.aggregate);
  EXPECT_EQ(read.root_dir(), 4u);
  // The cast checks that the type number in the file led to the right class; a null result stops
  // the test before the fields are used.
  auto* u = dynamic_cast<file_update_sync_event_c*>(read.events()[0]);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->size, 12345);
  EXPECT_TRUE(u->to_create);
  EXPECT_EQ(u->sync_flags, 0x3);
  EXPECT_TRUE(u->remove_hlink);
  EXPECT_EQ(u->mtime, 77);
  EXPECT_EQ(u->uid, 1000);
  EXPECT_EQ(u->gid, 1001);
  // The mode was changed in the text to hold the sparse bit, and it is still there although this
  // host would filter it from a mode of its own.
  EXPECT_TRUE(u->mode.is_sparse());
  auto* d = dynamic_cast<bin_diff_sync_event_c*>(read.events()[1]);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->content_map(), nullptr);
  EXPECT_STREQ(d->content_map()->map_file_name().c_str(), "C:/spool/m.map");
  EXPECT_EQ(d->all_dirty_data_len, 4096);
  EXPECT_EQ(d->event_number, 1u);
  auto* rh = dynamic_cast<update_hlink_sync_event_c*>(read.events()[2]);
  ASSERT_NE(rh, nullptr);
  EXPECT_EQ(rh->link, "x/y");
  EXPECT_EQ(rh->link_root_index, 1u);
  auto* rs = dynamic_cast<special_file_sync_event_c*>(read.events()[3]);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->device, 0x801u);
}

// A time's fraction of a second travels beside its seconds, a whole second's
// too; a peer that sends none knows the time to the second only, and one out
// of range fails its event.
TEST_F(sync_job_test, TheFractionOfASecondTravelsAndIsChecked) {
  constexpr uint32_t unknown = change_attr_sync_event_c::mtime_ns_unknown;
  sync_job_c job(1, false);
  // The three events stand for a known fraction, a whole second and no knowledge at all. Zero and
  // unknown must stay apart: the first is written as "0", the second has no attribute.
  for (const uint32_t ns : {123456789u, 0u, unknown}) {
    auto* e = new change_attr_sync_event_c("t", 1700000000, file_mode_c::s_file);
    e->mtime_ns = ns;
    job.add_event(e);
  }
  ASSERT_TRUE(job.to_xml(file().c_str(), nullptr));
  EXPECT_EQ(attr(file(), 0, "MTimeNs"), "123456789");
  EXPECT_EQ(attr(file(), 1, "MTimeNs"), "0");
  EXPECT_EQ(attr(file(), 2, "MTimeNs"), "<none>");
  sync_job_c read(uint64_t(-1), false);
  ASSERT_TRUE(read.from_xml(file().c_str()));
  ASSERT_EQ(read.events().size(), 3u);
  EXPECT_EQ(static_cast<change_attr_sync_event_c*>(read.events()[0])->mtime_ns, 123456789u);
  EXPECT_EQ(static_cast<change_attr_sync_event_c*>(read.events()[1])->mtime_ns, 0u);
  EXPECT_EQ(static_cast<change_attr_sync_event_c*>(read.events()[2])->mtime_ns, unknown);

  // The range is 0 to 999999999. A value of -1 must fail and not wrap round to a large unsigned
  // number that could be taken for unknown.
  const struct {
    const char* value;
    bool read;
  } cases[] = {{"0", true}, {"999999999", true}, {"1000000000", false}, {"-1", false}, {"x", false}, {"", false}};
  for (const auto& c : cases) {
    write(std::string("<?xml version=\"1.0\"?>\n<SyncJob ID=\"1\" DirNum=\"1\">"
                      "<SyncEvent FileName=\"a\" EvType=\"2\" EvNum=\"0\" MTime=\"1\" MTimeNs=\"") +
          c.value + "\" Mode=\"2\" UID=\"-1\" GID=\"-1\"/></SyncJob>");
    sync_job_c one(uint64_t(-1), false);
    // The event is the single one in its job, so a refused fraction shows twice: the read returns
    // false and the list stays empty.
    EXPECT_EQ(one.from_xml(file().c_str()), c.read) << c.value;
    EXPECT_EQ(one.events().size(), c.read ? 1u : 0u) << c.value;
  }
}

TEST_F(sync_job_test, UnknownTypesFailTheJobAndKeepTheOtherEvents) {
  // The last would be a removal cut down to 32 bits.
  for (const char* type : {"8", "12", "4294967297"}) {
    write(std::string("<?xml version=\"1.0\"?>\n<SyncJob ID=\"7\" DirNum=\"1\">"
                      "<SyncEvent IsDir=\"False\" FileName=\"a\" EvType=\"1\" EvNum=\"0\"/>"
                      "<SyncEvent IsDir=\"False\" FileName=\"p\" EvType=\"") +
          type +
          "\" EvNum=\"1\"/>"
          "<Other/>"
          "<SyncEvent IsFile=\"True\" FileName=\"c\" EvType=\"6\" EvNum=\"2\"/></SyncJob>");
    sync_job_c job(uint64_t(-1), false);
    EXPECT_FALSE(job.from_xml(file().c_str())) << type;
    // The refused event stands between two good ones, so this shows that reading goes on after a
    // failure. A caller that gets false may still hold a partly filled job.
    ASSERT_EQ(job.events().size(), 2u);
    // The number is the one from the file, not the place in the list: the event is at index 1 but
    // keeps 2.
    EXPECT_EQ(job.events()[1]->event_number, 2u);
    EXPECT_EQ(job.job_id(), 7u);
  }
}

TEST_F(sync_job_test, BrokenFilesAreRefused) {
  // Each text spoils one thing: the root's name, a missing DirNum or ID, or a number that does not
  // parse or fit. A root with a bad number fails the read before any event matters.
  const char* texts[] = {
      "<Other ID=\"1\" DirNum=\"1\"/>",
      "<SyncJob DirNum=\"1\"/>",
      "<SyncJob ID=\"1\"/>",
      "<SyncJob ID=\"x\" DirNum=\"1\"/>",
      // Numbers wider than their fields: cut down they would be root 0 and job 1.
      "<SyncJob ID=\"1\" DirNum=\"4294967296\"/>",
      "<SyncJob ID=\"4294967297\" DirNum=\"1\"/>",
  };
  for (const char* t : texts) {
    write(std::string("<?xml version=\"1.0\"?>\n") + t);
    sync_job_c job(uint64_t(-1), false);
    EXPECT_FALSE(job.from_xml(file().c_str())) << t;
  }
  sync_job_c job(uint64_t(-1), false);
  EXPECT_FALSE(job.from_xml(file("missing.xml").c_str()));
  // A required attribute missing fails that event only.
  write("<?xml version=\"1.0\"?>\n<SyncJob ID=\"1\" DirNum=\"1\">"
        "<SyncEvent FileName=\"a\" EvType=\"4\" EvNum=\"0\" MTime=\"1\" Mode=\"2\" UID=\"-1\" GID=\"-1\"/>"
        "<SyncEvent FileName=\"a\" EvType=\"4\" EvNum=\"1\" MTime=\"1\" Mode=\"2\" UID=\"-1\" GID=\"-1\" "
        "Size=\"3\" ToCreate=\"True\"/></SyncJob>");
  // The first event lacks Size and ToCreate and is dropped. The second has both and lacks the
  // flags and the link mark, which may be missing and then read as 0 and false.
  sync_job_c partial(uint64_t(-1), false);
  EXPECT_FALSE(partial.from_xml(file().c_str()));
  ASSERT_EQ(partial.events().size(), 1u);
  auto* u = dynamic_cast<file_update_sync_event_c*>(partial.events()[0]);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->sync_flags, 0);
  EXPECT_FALSE(u->remove_hlink);
}

// A name must stay beneath the root: no empty, "." or ".." part, no slash at either end, no
// backslash. A colon may start a stream in the last part, if something follows it and no slash
// comes after. So "C:/x" fails through its slash and "C:" through its empty stream, while "..." is
// an ordinary name. The empty name and ":s" mean the root itself and its stream.
TEST_F(sync_job_test, NamesFromThePeerAreCheckedBeforeUse) {
  struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"", true},          {"a", true},         {"a/b/c", true},    {":s", true},
      {"a/f:s", true},     {"a/f:s:$DATA", true}, {"..", false},    {"a/../b", false},
      {"./a", false},      {"a//b", false},     {"/a", false},      {"a/", false},
      {"C:/x", false},     {"C:", false},       {"a\\b", false},    {"a:s/b", false},
      {"a:", false},       {":", false},        {":s/x", false},    {"..:s", false},
      {".:s", false},      {"a/..", false},     {"a/.", false},     {"a/.../b", true},
      {".a/b..:s", true},  {"a/:s", false},     {"\xc3\xa9/\xe6\x97\xa5:s", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_is_safe_relative_name(c.name), c.safe) << c.name;
  // The length is given so that the NUL is part of the string; without it the name would be a
  // plain "a" and pass.
  EXPECT_FALSE(sync_is_safe_relative_name(std::string("a\0b", 3)));
  // The longest name accepted has 4095 bytes; one more is refused.
  EXPECT_TRUE(sync_is_safe_relative_name(std::string(4095, 'a')));
  EXPECT_FALSE(sync_is_safe_relative_name(std::string(4096, 'a')));
  // The event's own name "a" is fine in both events below, so the refusal must come from the
  // second name: the rename's source climbs out of the root, and the link's target is absolute.
  rename_sync_event_c r("a", false);
  r.source_name = "../etc";
  EXPECT_FALSE(r.names_are_safe());
  update_hlink_sync_event_c h("a", true);
  h.link = "/etc/passwd";
  EXPECT_FALSE(h.names_are_safe());
}

TEST_F(sync_job_test, NoMoreThanAHundredEventsAreRead) {
  std::string text = "<?xml version=\"1.0\"?>\n<SyncJob ID=\"1\" DirNum=\"0\">";
  // Gives 101 events, numbered 0 to 100. The last one makes the read fail, and the hundred before
  // it are kept, the same number at which a job being built is full.
  for (int i = 0; i < 101; ++i)
    text += "<SyncEvent IsFile=\"True\" FileName=\"c\" EvType=\"6\" EvNum=\"" + std::to_string(i) + "\"/>";
  text += "</SyncJob>";
  sync_job_c job(uint64_t(-1), false);
  EXPECT_FALSE(job.from_xml_text(text.c_str(), "text"));
  EXPECT_EQ(job.events().size(), 100u);
}

// Directory times travel as children of their own beside the events (a
// reader that knows only events passes over them), fill a job at five hundred
// and are held to what a directory beneath the root can be.
TEST_F(sync_job_test, DirectoryTimesTravelBesideTheEventsAndAreChecked) {
  constexpr uint32_t unknown = change_attr_sync_event_c::mtime_ns_unknown;
  sync_job_c job(2, false);
  job.add_event(new remove_sync_event_c("C:/data/gone", false));
  // These names are relative from the start, unlike the event's full path above. The empty name is
  // the root, and a time before 1970 is negative and still valid.
  const std::vector<sync_dir_time_s> times = {{"", 1300000000, 5}, {"a/b", -2, 0}, {"a", 1700000000, unknown}};
  job.dir_times = times;
  ASSERT_TRUE(job.to_xml(file().c_str(), "C:/data"));
  // The event is the first child and the times follow in the order given. The last has no MTimeNs,
  // as its fraction is unknown.
  EXPECT_EQ(labels(file()), (std::vector<std::vector<std::string>>{{"IsDir", "FileName", "EvType", "EvNum"},
                                                                    {"FileName", "MTime", "MTimeNs"},
                                                                    {"FileName", "MTime", "MTimeNs"},
                                                                    {"FileName", "MTime"}}));
  sync_job_c read(uint64_t(-1), false);
  ASSERT_TRUE(read.from_xml(file().c_str()));
  ASSERT_EQ(read.events().size(), 1u);
  EXPECT_EQ(read.events()[0]->file_name, "gone");
  EXPECT_EQ(read.dir_times, times);
  // A job is used again after a reset, so times left in it would be sent a second time with the
  // next job.
  read.reset();
  EXPECT_TRUE(read.dir_times.empty());

  sync_job_c filling(0, false);
  // Either list can fill a job by itself: there are no events here, 499 times leave it open and
  // the five hundredth closes it.
  filling.dir_times.resize(sync_job_c::max_dir_times - 1);
  EXPECT_FALSE(filling.is_full());
  filling.dir_times.emplace_back();
  EXPECT_TRUE(filling.is_full());

  // Stricter than for event names: a directory time may not name a stream, so "f:s" and ":s" are
  // refused here though both are safe names for an event.
  const struct {
    const char* attributes;
    bool read;
  } cases[] = {
      {"FileName=\"a/b\" MTime=\"1\"", true},
      {"FileName=\"\" MTime=\"1\" MTimeNs=\"999999999\"", true},
      {"FileName=\"../up\" MTime=\"1\"", false},
      {"FileName=\"/etc\" MTime=\"1\"", false},
      {"FileName=\"a/./b\" MTime=\"1\"", false},
      {"FileName=\"a\\b\" MTime=\"1\"", false},
      {"FileName=\"f:s\" MTime=\"1\"", false},   // a stream
      {"FileName=\":s\" MTime=\"1\"", false},    // the root's stream
      {"FileName=\"a\"", false},                 // no time
      {"MTime=\"1\"", false},                    // no name
      {"FileName=\"a\" MTime=\"x\"", false},
      {"FileName=\"a\" MTime=\"1\" MTimeNs=\"1000000000\"", false},
      {"FileName=\"a\" MTime=\"1\" MTimeNs=\"-1\"", false},
  };
  // Each text also has a good event before the time. It must be kept in every case, so a bad time
  // fails the read without costing the events.
  for (const auto& c : cases) {
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<SyncJob ID=\"1\" DirNum=\"1\">"
                                         "<SyncEvent IsFile=\"True\" FileName=\"c\" EvType=\"6\" EvNum=\"0\"/>"
                                         "<DirTime ") +
                             c.attributes + "/></SyncJob>";
    sync_job_c one(uint64_t(-1), false);
    EXPECT_EQ(one.from_xml_text(text.c_str(), "text"), c.read) << c.attributes;
    EXPECT_EQ(one.dir_times.size(), c.read ? 1u : 0u) << c.attributes;
    EXPECT_EQ(one.events().size(), 1u) << c.attributes;
  }

  // No writer puts more than five hundred into one job.
  std::string text = "<?xml version=\"1.0\"?>\n<SyncJob ID=\"1\" DirNum=\"0\">";
  // Goes up to and including the limit, which makes 501 times. The read must fail and keep the
  // first five hundred.
  for (size_t i = 0; i <= sync_job_c::max_dir_times; ++i)
    text += "<DirTime FileName=\"d" + std::to_string(i) + "\" MTime=\"1\"/>";
  text += "</SyncJob>";
  sync_job_c many(uint64_t(-1), false);
  EXPECT_FALSE(many.from_xml_text(text.c_str(), "text"));
  EXPECT_EQ(many.dir_times.size(), sync_job_c::max_dir_times);
}

// Numbers as strtoll reads them, a u64's form of a negative one too, and
// nothing else: the short form every writer writes has a path of its own.
TEST_F(sync_job_test, NumbersReadAsTheyAlwaysWere) {
  // Decimal digits with an optional sign and blanks before them, but nothing after: " 5" is read,
  // "5 " is not, and "007" is 7. The largest unsigned value, 18446744073709551615, stands for -1,
  // as its 64 bits are the same; one more is refused, and so is one below the smallest signed
  // value.
  const struct {
    const char* text;
    bool read;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"007", true, 7},
      {"+5", true, 5},
      {" 5", true, 5},
      {"-42", true, -42},
      {"123456789012345678", true, 123456789012345678},
      {"-123456789012345678", true, -123456789012345678},
      {"1234567890123456789", true, 1234567890123456789},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"18446744073709551615", true, -1},
      {"0000000000000000000000001", true, 1},
      {"18446744073709551616", false, 0},
      {"-9223372036854775809", false, 0},
      {"-", false, 0},
      {"", false, 0},
      {"5x", false, 0},
      {"5 ", false, 0},
      {"--5", false, 0},
      {"0x10", false, 0},
  };
  // MTime serves as the probe because it is a signed 64-bit field with no narrower range of its
  // own, so a refusal comes from the number's form or size.
  for (const auto& c : cases) {
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<SyncJob ID=\"1\" DirNum=\"1\">"
                                         "<DirTime FileName=\"d\" MTime=\"") +
                             c.text + "\"/></SyncJob>";
    sync_job_c one(uint64_t(-1), false);
    EXPECT_EQ(one.from_xml_text(text.c_str(), "text"), c.read) << c.text;
    // Stops the test if the time was not read, since the next line takes the first element.
    ASSERT_EQ(one.dir_times.size(), c.read ? 1u : 0u) << c.text;
    if (c.read) EXPECT_EQ(one.dir_times[0].mtime, c.value) << c.text;
  }
}

// Number 11 is the last with a name and 12 gives null, so a caller that prints the name of a
// number from outside must be ready for a null pointer.
TEST_F(sync_job_test, TypeNames) {
  EXPECT_STREQ(sync_job_event_c::type_name(0), "Create Directory");
  EXPECT_STREQ(sync_job_event_c::type_name(8), "P2v\tFile");
  EXPECT_STREQ(sync_job_event_c::type_name(11), "Special file");
  EXPECT_EQ(sync_job_event_c::type_name(12), nullptr);
}

}  // namespace
