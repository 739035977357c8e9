/*
 * Writes synchronization and replication reports to files, reads them back and compares their text
 * and metadata with literal expectations. The fixture supplies the configuration, the root
 * directory, the fixed time and the helpers that write, read and normalise a report. Expected
 * texts are put together from a head, optional items and a tail, while offsets and sizes are
 * measured on the raw file text, because the metadata holds positions in the real file. Metadata
 * appears when a report is closed, so each report is closed before it is read.
 */
#include "reports/xml_report.h"

#include <gtest/gtest.h>

#include "report_fixture.h"
#include "reports/reports.h"

namespace {

using xml_report_test = report_fixture;

// Ends with the line feed of the "data" line, so items or the tail can follow directly. The id
// stands as "ID", which matches only a text that went through normalised().
const char* const sync_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"report.xsl\"?>\r\n"
    "<zk_report xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:haengine:xml:report\" "
    "xsi:schemaLocation=\"urn:haengine:xml:report file://PROGRAM/xml/sync_report.xsd\">\r\n"
    "\t<application name=\"Disaster Recovery\"/>\r\n"
    "\t<scenario name=\"files &amp; co\" id=\"7\" type=\"DisasterRecovery\">\r\n"
    "\t\t<master_host>h1(1)</master_host>\r\n"
    "\t\t<server_type>FileServer</server_type>\r\n"
    "\t\t<run_session start_time=\"2026-03-07T09:05:00\">\r\n"
    "\t\t\t<report_details id=\"ID\" type=\"Synchronization\">\r\n"
    "\t\t\t\t<method>\r\n"
    "\t\t\t\t\t<type>FileSynchronization</type>\r\n"
    "\t\t\t\t\t<ignore_same_time_size_files>true</ignore_same_time_size_files>\r\n"
    "\t\t\t\t</method>\r\n"
    "\t\t\t\t<participants>\r\n"
    "\t\t\t\t\t<master_host>h1(1)</master_host>\r\n"
    "\t\t\t\t\t<replica_host>h2(2)</replica_host>\r\n"
    "\t\t\t\t</participants>\r\n"
    "\t\t\t\t<start_time>2026-03-07T09:06:00</start_time>\r\n"
    "\t\t\t\t<data>\r\n";

// The expected form of the two rows written by the layout test. The first shows '<' escaped and
// its path joined to "C:/data". The second was given time 0 and 512 bytes, yet has neither an
// event_time nor a bytes element, because a removal carries no size.
const char* const sync_items =
    "\t\t\t\t\t<item event=\"File modified\" event_time=\"2026-03-07T09:05:00\">\r\n"
    "\t\t\t\t\t\t<bytes>512</bytes>\r\n"
    "\t\t\t\t\t\t<filepath>C:/data/dir/a&lt;b</filepath>\r\n"
    "\t\t\t\t\t</item>\r\n"
    "\t\t\t\t\t<item event=\"File removed\">\r\n"
    "\t\t\t\t\t\t<filepath>C:/dir/f</filepath>\r\n"
    "\t\t\t\t\t</item>\r\n";

// The byte count also acts as a switch: 512 gives one removed and one modified file, 0 gives zeros
// throughout. The metadata sits in an XML comment after the root element, so the file stays well
// formed although that comment holds a second declaration.
std::string sync_tail(const char* changed, int bytes, const std::string& meta) {
  return std::string("\t\t\t\t</data>\r\n"
                     "\t\t\t\t<finish_time>2026-03-07T09:06:00</finish_time>\r\n"
                     "\t\t\t\t<summary was_changed=\"") +
         changed +
         "\">\r\n"
         "\t\t\t\t\t<files_removed>" + std::to_string(bytes ? 1 : 0) + "</files_removed>\r\n"
         "\t\t\t\t\t<files_kept>0</files_kept>\r\n"
         "\t\t\t\t\t<files_modified>" + std::to_string(bytes ? 1 : 0) + "</files_modified>\r\n"
         "\t\t\t\t\t<dirs_created>0</dirs_created>\r\n"
         "\t\t\t\t\t<attrs_modified>0</attrs_modified>\r\n"
         "\t\t\t\t\t<security_changes>0</security_changes>\r\n"
         "\t\t\t\t\t<bytes_changed>" + std::to_string(bytes) + "</bytes_changed>\r\n"
         "\t\t\t\t</summary>\r\n"
         "\t\t\t</report_details>\r\n"
         "\t\t</run_session>\r\n"
         "\t</scenario>\r\n"
         "</zk_report>\r\n"
         "<!-- <?xml version=\"1.0\"?>\r\n" + meta + "\r\n -->\r\n";
}

TEST_F(xml_report_test, LayoutOfAReportWithItemsAndWithout) {
  sync_xml_report_c::counters_s changed;
  changed.bytes_changed = 512;
  changed.files_modified = 1;
  changed.files_removed = 1;
  // Each row is code, root, path, time, bytes and second path. The removed file's 512 bytes do not
  // enter the totals: both bytes_changed and tbc are expected to be 512, not 1024.
  const std::string with = write_sync({{3, 0, "dir/a<b", t0, 512, nullptr}, {0, 1, "dir/f", 0, 512, nullptr}}, changed);
  const std::string without = write_sync({}, {});
  const std::string head = sync_head;
  const std::string with_text = text_of(with), without_text = text_of(without);
  // The line feed that ends the "data" line.
  const size_t offset = with_text.find("<data>\r\n") + 7;
  // Both reports must have heads of equal length, as one offset is used in both expected tails.
  ASSERT_EQ(without_text.find("<data>\r\n") + 7, offset);
  // The recorded range starts one byte before the first item line and stops one byte before the
  // end of the last, so its length still equals that of the items' text.
  const size_t size = std::string(sync_items).size();
  EXPECT_EQ(normalised(with_text),
            head + sync_items +
                sync_tail("true", 512,
                          "<meta_data data_offset=\"" + std::to_string(offset) + "\" data_size=\"" +
                              std::to_string(size) + "\" tbc=\"512\" rep_records=\"0\"/>"));
  EXPECT_EQ(normalised(without_text),
            head + sync_tail("false", 0,
                             "<meta_data data_offset=\"" + std::to_string(offset) +
                                 "\" data_size=\"0\" tbc=\"0\" rep_records=\"0\"/>"));
  // Checked on the raw texts. Looking one byte back from a line feed is valid because a report
  // starts with its declaration, not with a line feed.
  for (const std::string* t : {&with_text, &without_text})
    for (size_t at = t->find('\n'); at != std::string::npos; at = t->find('\n', at + 1))
      ASSERT_EQ((*t)[at - 1], '\r') << "a line without CR at " << at;

  // The metadata's bytes are the items: cut out, the rest parses with an empty "data".
  reports_n::metadata_s meta;
  ASSERT_TRUE(reports_n::read_metadata(with.c_str(), meta));
  // Must hold before the cut: an offset of -1 would become a huge position and make erase throw.
  ASSERT_EQ(meta.data_offset, int64_t(offset));
  std::string cut = with_text;
  // This takes out the line feed of the "data" line and everything up to the last item's carriage
  // return. The last item's own line feed remains and ends the "data" line again.
  cut.erase(size_t(meta.data_offset), size_t(meta.data_size));
  EXPECT_TRUE(well_formed(with_text));
  EXPECT_TRUE(well_formed(cut));
  const std::string a = normalised(cut), b = normalised(without_text);
  // Compared only up to the closing "data" tag, since the summaries and the metadata after it
  // differ.
  EXPECT_EQ(a.substr(0, a.find("</data>")), b.substr(0, b.find("</data>"))) << "the data of a report without items";
}

TEST_F(xml_report_test, OneWriterWritesSeveralReportsEachWithFreshMetadata) {
  report_base_c owner(&conf, 2, _root, t0, report_base_c::kind_replication);
  journal_xml_report_c w(&owner);
  // No file open: nothing is written and nothing fails.
  w.print_header(t0);
  w.print_detail(3, 0, "f", t0, 1, nullptr);
  w._close_report();
  const std::string first = _root + "/one.xml", second = _root + "/two.xml", third = _root + "/three.xml";
  ASSERT_TRUE(w.initialize(first.c_str()));
  w.print_header(t0);
  w.print_detail(3, 0, "f", t0, 1, nullptr);
  int64_t finish = 0;
  // The 700 given here is what the metadata returns as tbc.
  w.print_summary(&finish, 700, {}, {});
  w._close_report();
  EXPECT_FALSE(w.is_open());
  ASSERT_TRUE(w.initialize(second.c_str()));
  w.print_header(t0);
  // Closing the details without a summary leaves tbc at -1. A value kept from the previous report
  // would show up as 700.
  w._close_report_details();
  w._close_report();
  // A report whose header was never written cannot locate its items.
  ASSERT_TRUE(w.initialize(third.c_str()));
  w._close_report();
  reports_n::metadata_s a, b, c;
  ASSERT_TRUE(reports_n::read_metadata(first.c_str(), a));
  ASSERT_TRUE(reports_n::read_metadata(second.c_str(), b));
  ASSERT_TRUE(reports_n::read_metadata(third.c_str(), c));
  EXPECT_EQ(a.tbc, 700);
  EXPECT_GT(a.data_size, 0);
  EXPECT_EQ(b.tbc, -1);
  EXPECT_EQ(b.data_size, 0);
  // Equal heads must give equal offsets, so a position carried over from the first file would be
  // noticed here.
  EXPECT_EQ(b.data_offset, a.data_offset);
  // The metadata is still readable, but -1 marks an unknown place, unlike the size 0 of a report
  // that has a header and no items.
  EXPECT_EQ(c.data_offset, -1);
  EXPECT_EQ(c.data_size, -1);
  EXPECT_NE(text_of(first).find("repl_report.xsd"), std::string::npos);
  EXPECT_NE(text_of(first).find("\t\t\t\t<host>h2(2)</host>\r\n"), std::string::npos);
}

TEST_F(xml_report_test, ItemsByCodeBytesTimeAndPaths) {
  struct {
    uint32_t code;
    uint64_t root;  // of host 2: 0 "C:/data", 1 "C:/"
    // A path that starts with a colon is joined without a slash: "C:/data" and ":s" give
    // "C:/data:s".
    const char* path;
    // Null leaves out the new_filepath element.
    const char* second;
    // Zero leaves out the event_time attribute.
    int64_t time;
    // -1 leaves out the bytes element while 0 is written as a size. Codes 0 and 1 leave it out
    // even when 9 is given.
    int64_t bytes;
    const char* item;  // "" when none is written
  } cases[] = {
      {0, 0, "dir/f", nullptr, t0, 9,
       "<item event=\"File removed\" event_time=\"2026-03-07T09:05:00\">\r\n\t<filepath>C:/data/dir/f</filepath>\r\n"},
      {1, 0, "dir", nullptr, 0, 9, "<item event=\"Directory removed\">\r\n\t<filepath>C:/data/dir</filepath>\r\n"},
      {3, 0, "f", nullptr, 0, -1, "<item event=\"File modified\">\r\n\t<filepath>C:/data/f</filepath>\r\n"},
      {3, 0, "f", nullptr, 0, 0, "<item event=\"File modified\">\r\n\t<bytes>0</bytes>\r\n\t<filepath>C:/data/f</filepath>\r\n"},
      {8, 1, "dir/f", "dir/f", 0, -1,
       "<item event=\"File renamed\">\r\n\t<filepath>C:/dir/f</filepath>\r\n\t<new_filepath>C://dir/f</new_filepath>\r\n"},
      {8, 0, "dir/f", "dir/g", 0, -1,
       "<item event=\"File renamed\">\r\n\t<filepath>C:/data/dir/f</filepath>\r\n\t<new_filepath>C:/data/dir/g</new_filepath>\r\n"},
      {2, 0, ":s", ":t", 0, -1,
       "<item event=\"Attributes changed\">\r\n\t<filepath>C:/data:s</filepath>\r\n\t<new_filepath>C:/data:t</new_filepath>\r\n"},
      {2, 1, ":s", nullptr, 0, -1, "<item event=\"Attributes changed\">\r\n\t<filepath>C:/:s</filepath>\r\n"},
      {14, 0, "p", nullptr, 0, 4, "<item event=\"Special file\">\r\n\t<bytes>4</bytes>\r\n\t<filepath>C:/data/p</filepath>\r\n"},
      {15, 0, "f", nullptr, t0, 4, ""},
  };
  for (const auto& c : cases) {
    const std::string path = write_sync({{c.code, c.root, c.path, c.time, c.bytes, c.second}}, {});
    const std::string text = text_of(path);
    // A size of 0 needs its own branch below: size minus one would wrap around and take the whole
    // rest of the file.
    reports_n::metadata_s meta;
    ASSERT_TRUE(reports_n::read_metadata(path.c_str(), meta));
    // The item lines without their common indentation.
    // The bytes begin with the line feed of the "data" line and end before the last item's.
    std::string items = meta.data_size ? text.substr(size_t(meta.data_offset) + 1, size_t(meta.data_size) - 1) : "";
    // Removes exactly five tabs per line, so the children of an item keep one. "$1" puts back the
    // line feed that the pattern consumed.
    items = std::regex_replace(items, std::regex("(^|\n)\t\t\t\t\t"), "$1");
    // The closing line ends in a bare carriage return because the recorded range stops before its
    // line feed.
    const std::string want = std::string(c.item) + (*c.item ? "</item>\r" : "");
    EXPECT_EQ(items, want) << c.code << " " << c.path;
  }
}

TEST_F(xml_report_test, NamesOfTheScenarioAndAccompanyingFiles) {
  report_base_c owner(&conf, 2, _root, t0, 2);
  const char* apps[] = {"FileServer", "Exchange", "Oracle", "DB2", "SQL", "IIS", "ControlService", "HyperV",
                        "SharePoint", "vCenter", "CRM", "FullSystem", "CustomApp", ""};
  for (uint32_t i = 0; i < 14; ++i) {
    // The owner holds a pointer to the configuration, so one owner sees every change. Index 13
    // lies past the last name and gives an empty text.
    conf.application = i;
    EXPECT_EQ(owner.get_application(), apps[i]);
  }
  const char* products[] = {"Disaster Recovery", "High Availability", "Replication"};
  for (uint32_t i = 0; i < 3; ++i) {
    conf.product = i;
    EXPECT_EQ(owner.get_product(), products[i]);
  }
  EXPECT_EQ(report_base_c::get_sync_type(2), "VolumeSynchronization");
  EXPECT_EQ(report_base_c::get_sync_type(3), "");
  EXPECT_STREQ(xml_report_c::kind_name(0), "Assessment Mode");
  EXPECT_STREQ(xml_report_c::kind_name(3), "Difference");
  EXPECT_STREQ(xml_report_c::kind_name(4), "");
  EXPECT_EQ(owner.get_parent_host_index(1), 1u);
  EXPECT_EQ(owner.get_root_dir_path(2), "");
  EXPECT_TRUE(xml_report_c::is_xml_accompanied_files("REPORT.xsl"));
  EXPECT_TRUE(xml_report_c::is_xml_accompanied_files("old_report.XSL"));
  // Ends in the same letters as the accepted "old_report.XSL", so a check of the ending alone,
  // ignoring case, would wrongly take it.
  EXPECT_FALSE(xml_report_c::is_xml_accompanied_files("ar_report.xsl"));
  // Time 0 means no time and is not printed as a date in 1970.
  EXPECT_EQ(xml_report_c::local_time_text(0), "");
  // The next report's name, also in a directory of a name near the longest path.
  for (const size_t length : {size_t(1), size_t(4090)}) {
    // With 4090 letters, the separator, "/report_" and ".xml" the name reaches 4103 characters
    // even before the root and the digits, so a name cut at 4096 would lose its ending.
    const std::string dir = _root + "/" + std::string(length, 'd');
    report_base_c in_dir(&conf, 2, dir, t0, 2);
    const std::string path = in_dir.next_report_path(), head = dir + "/report_";
    // Guarantees at least one character between head and extension, and keeps the length
    // subtractions below from wrapping.
    ASSERT_GT(path.size(), head.size() + 4);
    EXPECT_EQ(path.substr(0, head.size()), head);
    EXPECT_EQ(path.substr(path.size() - 4), ".xml");
    EXPECT_EQ(path.substr(head.size(), path.size() - 4 - head.size()).find_first_not_of("0123456789"),
              std::string::npos);
  }
  // A report file that cannot be made.
  sync_xml_report_c w(&owner, 2);
  // The parent directory does not exist, and the writer must report that and stay closed rather
  // than create it.
  EXPECT_FALSE(w.initialize((_root + "/missing/r.xml").c_str()));
  EXPECT_FALSE(w.is_open());
}

}  // namespace
