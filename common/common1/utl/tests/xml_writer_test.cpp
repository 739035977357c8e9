/*
 * Writes small documents through the XML writer and compares the resulting files byte for byte,
 * including indentation and CRLF line ends. A test opens a document, adds nodes and attributes in
 * order, then closes it and reads the file back. The writer keeps a stack of open elements that
 * decides the indentation, whether attributes are still accepted and which end tags are owed at
 * the close. Other tests cover refused opens, reopening without a close, and a disk that runs
 * full, where the result of close_xml tells whether the document is whole.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "full_disk.h"
#include "platform/win_error.h"
#include "utl/ascii_write.h"
#include "utl/xml_writer.h"

namespace {

// Binary mode matters here because the expected texts contain CRLF, which must not be translated
// on reading.
std::string writer_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct XmlWriter : ::testing::Test {
  std::string path = std::string(::testing::TempDir()) + "xml_writer_test.xml";
  xml_writer_c w;
  void TearDown() override { std::remove(path.c_str()); }
  // Closes before reading: the end tags still owed are written by close_xml, and buffered bytes
  // may not be in the file earlier.
  std::string finish() {
    w.close_xml();
    return writer_read_file(path);
  }
};

const char* const head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

}  // namespace

TEST_F(XmlWriter, RefusedOpensWriteNoFile) {
  struct {
    const char* path;
    const char* root;
  } cases[] = {{"x", ""}, {"x", nullptr}, {nullptr, "root"}};
  for (const auto& c : cases) {
    std::string p = c.path ? path : "";
    // An empty or null root name must be refused before the file is created, since the check below
    // looks for a file left at the path.
    EXPECT_FALSE(w.open_xml(c.path ? p.c_str() : nullptr, nullptr, nullptr, c.root));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file made";
  }
  EXPECT_FALSE(w.open_xml("/nonexistent-dir/x.xml", nullptr, nullptr, "root"));
  EXPECT_FALSE(w.is_open());
  w.close_xml();  // nothing open: nothing happens
  ascii_write_c closed;
  EXPECT_FALSE(w._open_xml(closed, nullptr, nullptr, "root"));
}

TEST_F(XmlWriter, TypicalDocument) {
  ASSERT_TRUE(w.open_xml(path.c_str(), nullptr, nullptr, "root"));
  w.open_node("item", xml_writer_c::kind_empty);
  w.add_attribute("a", "1", false);
  w.add_attribute("b", "x\"y", true);
  // Opened without closing item first, yet group is written as its sibling: an element of
  // kind_empty cannot take children.
  w.open_node("group", xml_writer_c::kind_attributes);
  w.add_attribute_id(7);
  w.add_attribute_int64("n", -5, true);
  w.add_node_text("t", "a<b & c");
  w.add_node_text("none", nullptr);
  w.add_node_uint("u", 4294967295u);
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minimum cannot be spelled directly.
  w.add_node_int64("i", -9223372036854775807LL - 1);
  w.add_node_uint64("u64", 18446744073709551615ULL);
  // Comment text is written raw, so <raw> keeps its brackets, unlike the node text above. The
  // empty comment that follows leaves no line at all.
  w.add_comment("note <raw>");
  w.add_comment("");
  w.open_node("list", xml_writer_c::kind_content);
  w.open_node("e", xml_writer_c::kind_empty);
  w.add_attribute_uint64("v", 1, true);
  // A null name closes the innermost element, whereas a name closes down to the element that bears
  // it.
  w.close_node(nullptr);
  w.close_node(nullptr);
  EXPECT_EQ(w._cur_node_type(), xml_writer_c::kind_attributes);
  EXPECT_EQ(finish(), std::string(head) +
                          "<root>\r\n"
                          "\t<item a=\"1\" b=\"x&quot;y\"/>\r\n"
                          "\t<group id=\"7\" n=\"-5\">\r\n"
                          "\t\t<t>a&lt;b &amp; c</t>\r\n"
                          "\t\t<none></none>\r\n"
                          "\t\t<u>4294967295</u>\r\n"
                          "\t\t<i>-9223372036854775808</i>\r\n"
                          "\t\t<u64>18446744073709551615</u64>\r\n"
                          "\t\t<!-- note <raw> -->\r\n"
                          "\t\t<list>\r\n"
                          "\t\t\t<e v=\"1\"/>\r\n"
                          "\t\t</list>\r\n"
                          "\t</group>\r\n"
                          "</root>\r\n");
  EXPECT_EQ(w._cur_node_type(), 0);
}

TEST_F(XmlWriter, ClosingByNameLeavesTheNamedElementOpen) {
  ASSERT_TRUE(w.open_xml(path.c_str(), nullptr, nullptr, "root"));
  w.open_node("a", xml_writer_c::kind_content);
  w.open_node("b", xml_writer_c::kind_content);
  w.close_node("b");  // the top itself: nothing happens
  w.close_node("missing");
  // One tab for each open element: root, a and b. Neither call above closed anything.
  EXPECT_EQ(w.indentation(), "\t\t\t");
  // Ends b and then a but keeps root open, so the indentation drops from three tabs to one and the
  // next node lands beside a.
  w.close_node("root");
  EXPECT_EQ(w._cur_node_type(), xml_writer_c::kind_attributes);
  EXPECT_EQ(w.indentation(), "\t");
  w.add_node_text("closing", "x");
  EXPECT_EQ(finish(), std::string(head) +
                          "<root>\r\n\t<a>\r\n\t\t<b>\r\n\t\t</b>\r\n\t</a>\r\n\t<closing>x</closing>\r\n</root>\r\n");
}

TEST_F(XmlWriter, AttributesAfterAFinishedStartTagAreRefused) {
  ASSERT_TRUE(w.open_xml(path.c_str(), nullptr, nullptr, "root"));
  w.open_node("c", xml_writer_c::kind_content);
  // kind_content finishes the start tag at once, so there is no place left for an attribute. The
  // calls below are dropped without a trace in the file.
  EXPECT_FALSE(w._check_add_attr("x"));
  w.add_attribute("x", "1", true);
  w.add_attribute_id(3);
  w.add_attribute(nullptr, "1", false);
  EXPECT_EQ(finish(), std::string(head) + "<root>\r\n\t<c>\r\n\t</c>\r\n</root>\r\n");
  EXPECT_FALSE(w._check_add_attr("x")) << "no document open";
}

TEST_F(XmlWriter, StyleSheetAndSchemaHead) {
  // The schema path is written as a file URL, so its space becomes %20, and as an attribute value,
  // so its & becomes &amp;. The namespace stands before it because xsi:schemaLocation holds pairs
  // of namespace and location.
  ASSERT_TRUE(w.open_xml(path.c_str(), "report.xsl", "/var/my reports/a&b.xsd", "report"));
  EXPECT_EQ(finish(), std::string(head) +
                          "<?xml-stylesheet type=\"text/xsl\" href=\"report.xsl\"?>\r\n"
                          "<report xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"" +
                          xml_writer_c::default_namespace + "\" xsi:schemaLocation=\"" +
                          xml_writer_c::default_namespace +
                          " file:///var/my%20reports/a&amp;b.xsd\">\r\n</report>\r\n");
}

TEST_F(XmlWriter, ForeignWriterDeepNestingAndReopen) {
  ascii_write_c out;
  ASSERT_TRUE(out.open(path.c_str()));
  ASSERT_TRUE(w._open_xml(out, nullptr, nullptr, "r"));
  EXPECT_FALSE(out.is_open()) << "the document took the writer's file over";
  // out no longer has a file, so this text must go nowhere; the last check on the text confirms
  // it.
  out << "not in the document" << '\n';
  for (int i = 0; i < 100; ++i) w.open_node("n", xml_writer_c::kind_content);
  // The 100 nested elements and the root make 101. The innermost start tag itself is written one
  // level less deep, behind 100 tabs.
  EXPECT_EQ(w.indentation().size(), 101u) << "no fixed limit on the nesting";
  w.close_xml();
  std::string text = writer_read_file(path);
  EXPECT_EQ(text.substr(text.size() - 6), "</r>\r\n");
  EXPECT_NE(text.find(std::string(100, '\t') + "<n>\r\n"), std::string::npos);
  EXPECT_EQ(text.find("not in the document"), std::string::npos);

  std::string other = path + ".2";
  ASSERT_TRUE(w.open_xml(path.c_str(), nullptr, nullptr, "first"));
  w.open_node("x", xml_writer_c::kind_content);
  // The first document is finished properly, with the end tags for x and first, before the writer
  // turns to the new file.
  ASSERT_TRUE(w.open_xml(other.c_str(), nullptr, nullptr, "second")) << "reopening closes the first";
  EXPECT_EQ(writer_read_file(path), std::string(head) + "<first>\r\n\t<x>\r\n\t</x>\r\n</first>\r\n");
  w.close_xml();
  EXPECT_EQ(writer_read_file(other), std::string(head) + "<second>\r\n</second>\r\n");
  std::remove(other.c_str());
}

// A document the disk could not take whole is reported by close_xml, whether
// the stream refused a block while writing or its last bytes at the close.
TEST(XmlWriterFullDisk, CloseReportsADocumentCutShort) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/xml_writer_full_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/r.xml";
  // Lies outside the directory given to the full disk, so the same writer can succeed here after
  // its failure.
  const std::string good = std::string(::testing::TempDir()) + "xml_writer_whole.xml";
  {
    // Lives only in this block, so the disk is gone before its directory is removed.
    full_disk_c disk(dir);
    ASSERT_TRUE(disk.ready()) << disk.why();
    for (uint32_t items : {3u, 20000u}) {  // within the stream's buffer; beyond a pending block
      SCOPED_TRACE(items);
      xml_writer_c w;
      ASSERT_TRUE(w.open_xml(path.c_str(), nullptr, nullptr, "report"));
      // A row takes ten bytes plus its digits: a tab, <n>, </n> and CRLF. Three rows make 33
      // bytes, 20000 make 288890.
      for (uint32_t i = 0; i < items; ++i) w.add_node_uint("n", i);
      EXPECT_FALSE(w.close_xml());
      // The error outlives the close, so a caller can still ask for the reason once the document
      // is gone.
      EXPECT_EQ(w.error(), plat::ERROR_DISK_FULL);
      EXPECT_FALSE(w.is_open());
      EXPECT_TRUE(w.close_xml()) << "nothing open: nothing lost";
      ASSERT_TRUE(w.open_xml(good.c_str(), nullptr, nullptr, "report"));
      EXPECT_EQ(w.error(), 0u) << "a new document starts afresh";
      // The value differs between the rounds, 3 and then 20000, so finding it proves that this
      // round wrote the file and not the one before.
      w.add_node_uint("n", items);
      EXPECT_TRUE(w.close_xml());
      EXPECT_NE(writer_read_file(good).find("<n>" + std::to_string(items) + "</n>"), std::string::npos);
    }
    ::unlink(path.c_str());
  }
  std::remove(good.c_str());
  ::rmdir(dir);
}
