// The text readers and writers reach files through the file layer, so engine
// paths on a drive of the host's drive table work for them like host paths.
#include <gtest/gtest.h>

#include <string>

#include "host_root_fixture.h"
#include "utl/ascii_write.h"
#include "utl/config.h"
#include "utl/file_handle.h"
#include "utl/line_reader.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {
class EnginePathText : public host_root_fixture {};
}  // namespace

TEST_F(EnginePathText, LineReaderReadsADrivePath) {
  put("list.txt", "# head\none\r\n\ntwo");
  ascii_reader_c reader('#');
  ASSERT_TRUE(reader.open("C:/list.txt", open_sequential_scan));
  EXPECT_STREQ(reader.path(), "C:/list.txt");
  ASSERT_TRUE(reader.next_line(true));
  EXPECT_STREQ(reader.current_line(), "one");
  EXPECT_EQ(reader.file_position(), 12);
  ASSERT_TRUE(reader.next_line(true));
  EXPECT_STREQ(reader.current_line(), "two");
  EXPECT_FALSE(reader.next_line(true));
  EXPECT_TRUE(reader.goto_line(0));
  EXPECT_EQ(reader.file_position(), 0);
  ASSERT_TRUE(reader.next_line(false));
  EXPECT_STREQ(reader.current_line(), "# head");

  struct {
    const char* path;
    const char* why;
  } refused[] = {
      {"C:/absent.txt", "no such file"},
      {"C:/../../etc/passwd", "climbing out of the drive"},
      {"Q:/list.txt", "a drive the table does not hold"},
  };
  for (const auto& c : refused) EXPECT_FALSE(reader.open(c.path, 0)) << c.why;
  EXPECT_FALSE(reader.is_open());
  EXPECT_STREQ(reader.path(), "");
}

TEST_F(EnginePathText, WritersCreateDrivePaths) {
  put("keep.txt", "");
  {
    ascii_write_c w("C:/out.txt");
    ASSERT_TRUE(w.is_open());
    w.set_quoting(true);
    w << "a b" << ' ' << 7 << '\n';
  }
  EXPECT_EQ(content("out.txt"), "\"a b\" 7\n");

  cfg_file_c cfg;
  cfg.add_value("Key", "two words");
  ASSERT_TRUE(cfg.save("C:/saved.cfg", nullptr));
  cfg_file_c back;
  ASSERT_TRUE(back.read_this("C:/saved.cfg", nullptr, true));
  ASSERT_NE(back.find_value("Key", nullptr), nullptr);
  EXPECT_STREQ(back.find_value("Key", nullptr)->current_string(), "two words");

  ascii_write_c none("C:/missing/dir/x.txt");
  EXPECT_FALSE(none.is_open());
  EXPECT_FALSE(exists(host("missing")));
}

TEST_F(EnginePathText, MessageFileOnADriveIsRewritten) {
  message_store_edit_c().clear();
  put("mess.txt", "$ General:Error:start\n\"EG00347\" \"fb\"\n$ General:Error:end\n");
  ASSERT_TRUE(message_store_c::load("C:/mess.txt"));
  message_store_edit_c edit;
  EXPECT_TRUE(edit.add_message("EG00001", "new"));
  EXPECT_EQ(content("mess.txt"),
            "$set 1\n\n$ General:Error:start\n\"EG00001\" \"new\"\n\"EG00347\" \"fb\"\n"
            "$ General:Error:end\n\r\n");
  EXPECT_FALSE(exists(host("mess.txt_saved")));
  edit.clear();
}

TEST_F(EnginePathText, XmlLoadAndSaveOnADrive) {
  put("in.xml", "<?xml version=\"1.0\"?>\n<r a=\"1\"><c>t</c></r>\n");
  xml_document_c doc;
  ASSERT_TRUE(doc.load("C:/in.xml", true));
  EXPECT_STREQ(doc.xml_file(), "C:/in.xml");
  ASSERT_NE(doc.root(), nullptr);
  EXPECT_STREQ(doc.root()->name(), "r");
  ASSERT_TRUE(xml_tree_n::save_to_file(doc, "C:/out.xml"));
  EXPECT_EQ(content("out.xml"), "<?xml version=\"1.0\"?>\n<r a=\"1\">\n\t<c>t</c>\n</r>\n");

  xml_tree_c tree;
  ASSERT_TRUE(tree.load("C:/out.xml"));
  ASSERT_TRUE(tree.save_to_file("C:/again.xml"));
  EXPECT_EQ(content("again.xml"), content("out.xml"));

  xml_document_c missing;
  EXPECT_FALSE(missing.load("C:/absent.xml", false));
  EXPECT_FALSE(xml_tree_n::save_to_file(doc, "C:/no/such/dir.xml"));
}
