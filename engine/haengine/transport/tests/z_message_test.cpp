/*
 * Tests the base message: its values, its written record, copying, and the routing decisions drawn
 * from its header. Values are attributes of the root element and string lists are child elements.
 * Route, ids and timeout go into an "Inf" child that is added to the output and taken out again on
 * reading. Helpers build and check the frame around the XML. Reading can fail in two ways: a
 * broken frame marks the input bad and leaves the message alone, while an incomplete header keeps
 * what was read before the gap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/z_message.h"
#include "utl/xml_item.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

// The XML text of a serialised message, after checking the record's frame.
std::string record_text(const base_serial_data_c& record) {
  const unsigned char* p = record.get_data();
  size_t n = record.get_size();
  EXPECT_GE(n, 5u);
  // An EXPECT does not leave the function, so this return is what keeps the length bytes from
  // being read past the end and n - 5 from wrapping.
  if (n < 5) return "";
  // Highest byte first, counting the text and its NUL but not the four bytes themselves: a record
  // of 20 bytes has length 16 and 15 characters of text.
  uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  EXPECT_EQ(length, n - 4);
  EXPECT_EQ(p[n - 1], 0);
  std::string text(reinterpret_cast<const char*>(p + 4), n - 5);
  EXPECT_EQ(text.size() + 1, length);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  return text;
}

void fill_list(ptr_string_list_c& list, std::initializer_list<const char*> texts) {
  for (const char* t : texts) list.append(t, string_list_c::marker);
}

// Walks the list with its own cursor, so the caller's list is left at its last element. An empty
// list never touches the cursor.
std::vector<std::string> names_of(ptr_string_list_c& list) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < list.num(); ++i) {
    if (i == 0) list.first();
    else list.next();
    out.push_back(list.get_current_name());
  }
  return out;
}

// Takes the bytes as they are, without checking them, so that broken frames can be passed in as
// well.
base_serial_data_c record_of(const std::string& bytes) {
  base_serial_data_c in(bytes.data(), bytes.size());
  in.rewind();
  return in;
}

// Text of 5 characters gives the length bytes 0, 0, 0, 6 and a record of 10 bytes in all. The
// tests for malformed records start from this and spoil one detail.
std::string framed(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size() + 1);
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + text + std::string(1, '\0');
}

}  // namespace

TEST(ZMessage, EveryValueKindRoundTrips) {
  z_c msg('R', 2);
  msg.set_from_id(7);
  msg.set_timeout(1800);
  z_data_c& d = *msg.data();
  EXPECT_TRUE(d.add_generic_value("B", true));
  // A char is treated as a number, so this is written as "-5" and not as a character.
  EXPECT_TRUE(d.add_generic_value("C", char(-5)));
  EXPECT_TRUE(d.add_generic_value("UC", static_cast<unsigned char>(200)));
  EXPECT_TRUE(d.add_generic_value("S", short(-300)));
  EXPECT_TRUE(d.add_generic_value("US", static_cast<unsigned short>(60000)));
  EXPECT_TRUE(d.add_generic_value("I", -70000));
  EXPECT_TRUE(d.add_generic_value("UI", 4000000000u));
  // This value and the unsigned one below do not fit into 32 bits, so the test needs a platform
  // where long has 64.
  EXPECT_TRUE(d.add_generic_value("L", -9000000000L));
  EXPECT_TRUE(d.add_generic_value("UL", 18000000000UL));
  EXPECT_TRUE(d.add_generic_value("LL", -9000000000000000001LL));
  EXPECT_TRUE(d.add_generic_value("ULL", 18446744073709551615ULL));
  EXPECT_TRUE(d.add_generic_value("T", "a \"b\" <c> & d"));
  // The third argument limits the text, so only "abc" is stored.
  EXPECT_TRUE(d.add_generic_value("D", "abcdef", 3));
  ptr_string_list_c list;
  fill_list(list, {"one", "two & three"});
  EXPECT_TRUE(d.add_generic_value("names", list));

  base_serial_data_c out;
  ASSERT_TRUE(msg._serialize(out));
  // Attributes keep the order in which they were added, lists follow as children, and the header
  // comes last. The whole text is compared because the reading side depends on these names.
  EXPECT_EQ(record_text(out),
            "<?xml version=\"1.0\"?>\n"
            "<Gen B=\"True\" C=\"-5\" UC=\"200\" S=\"-300\" US=\"60000\" I=\"-70000\" UI=\"4000000000\" "
            "L=\"-9000000000\" UL=\"18000000000\" LL=\"-9000000000000000001\" "
            "ULL=\"18446744073709551615\" T=\"a &quot;b&quot; &lt;c&gt; &amp; d\" D=\"abc\">\n"
            "\t<StrLst StLstNme=\"names\">\n"
            "\t\t<StrTg Str=\"one\"/>\n"
            "\t\t<StrTg Str=\"two &amp; three\"/>\n"
            "\t</StrLst>\n"
            "\t<Inf Route=\"82\" RecipId=\"2\" FromId=\"7\" Timeout=\"1800\"/>\n"
            "</Gen>\n");

  // Writing leaves the position behind the record, so it has to go back before the same object can
  // be read.
  out.rewind();
  z_c back;
  ASSERT_TRUE(back._unserialize(out));
  EXPECT_FALSE(out.is_bad());
  EXPECT_EQ(back.route(), 'R');
  EXPECT_EQ(back.recipient_id(), 2u);
  EXPECT_EQ(back.from_id(), 7u);
  EXPECT_EQ(back.timeout(), 1800u);
  z_data_c& b = *back.data();
  // The header must not stay in the tree after reading, where it would look like part of the data
  // and be written a second time.
  EXPECT_FALSE(b.get_generic_value("Inf"));
  bool bv = false;
  char cv = 0;
  short sv = 0;
  unsigned short usv = 0;
  int iv = 0;
  unsigned int uiv = 0;
  long lv = 0;
  unsigned long ulv = 0;
  long long llv = 0;
  unsigned long long ullv = 0;
  EXPECT_TRUE(b.get_generic_value("B", bv));
  EXPECT_TRUE(bv);
  EXPECT_TRUE(b.get_generic_value("C", cv));
  EXPECT_EQ(cv, -5);
  // The text holds no type, so a value added as unsigned char can be read as unsigned int.
  // Choosing a type wide enough is up to the reader.
  EXPECT_TRUE(b.get_generic_value("UC", uiv));
  EXPECT_EQ(uiv, 200u);
  EXPECT_TRUE(b.get_generic_value("S", sv));
  EXPECT_EQ(sv, -300);
  EXPECT_TRUE(b.get_generic_value("US", usv));
  EXPECT_EQ(usv, 60000);
  EXPECT_TRUE(b.get_generic_value("I", iv));
  EXPECT_EQ(iv, -70000);
  EXPECT_TRUE(b.get_generic_value("UI", uiv));
  EXPECT_EQ(uiv, 4000000000u);
  EXPECT_TRUE(b.get_generic_value("L", lv));
  EXPECT_EQ(lv, -9000000000L);
  EXPECT_TRUE(b.get_generic_value("UL", ulv));
  EXPECT_EQ(ulv, 18000000000UL);
  EXPECT_TRUE(b.get_generic_value("LL", llv));
  EXPECT_EQ(llv, -9000000000000000001LL);
  EXPECT_TRUE(b.get_generic_value("ULL", ullv));
  EXPECT_EQ(ullv, 18446744073709551615ULL);
  // Old text in the stream shows that reading replaces it. The same stream is used again for "D",
  // which must then hold "abc" alone.
  utl_stream_c text("stale", 5);
  EXPECT_TRUE(b.get_generic_value("T", text));
  EXPECT_STREQ(text.c_str(), "a \"b\" <c> & d");
  EXPECT_TRUE(b.get_generic_value("D", text));
  EXPECT_STREQ(text.c_str(), "abc");
  ptr_string_list_c names;
  EXPECT_TRUE(b.get_generic_value("names", names));
  EXPECT_EQ(names_of(names), (std::vector<std::string>{"one", "two & three"}));

  // Equal message: serialising the copy gives the same record.
  base_serial_data_c again;
  ASSERT_TRUE(back._serialize(again));
  EXPECT_EQ(record_text(again), record_text(out));
}

TEST(ZMessage, AbsentValuesAreReportedAbsent) {
  z_c msg('P', 0);
  int v = 42;
  utl_stream_c text;
  EXPECT_FALSE(msg.data()->get_generic_value("X", v));
  // A failed lookup leaves the variable as it was, so a caller can set a default beforehand.
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(msg.data()->get_generic_value("X", text));
  EXPECT_FALSE(msg.data()->get_generic_value("X"));
  msg.data()->add_generic_value("X", 1);
  EXPECT_TRUE(msg.data()->get_generic_value("X"));
  // Names are compared with regard to case.
  EXPECT_FALSE(msg.data()->get_generic_value("x"));
}

TEST(ZMessage, EmptyMessageAndRepeatedSerialisation) {
  z_c msg('P', 0);
  base_serial_data_c first, second;
  ASSERT_TRUE(msg._serialize(first));
  // Writing twice must not pile up headers: the second record has to equal the first, with a
  // single "Inf".
  ASSERT_TRUE(msg._serialize(second));
  EXPECT_EQ(record_text(first),
            "<?xml version=\"1.0\"?>\n<Gen>\n\t<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" "
            "Timeout=\"0\"/>\n</Gen>\n");
  EXPECT_EQ(record_text(first), record_text(second));
  // The header lives only in the written copy.
  EXPECT_EQ(msg.data()->root(), nullptr);
  msg.data()->add_generic_value("A", 1);
  ASSERT_TRUE(msg._serialize(first));
  EXPECT_EQ(xml_tree_find_child("Inf", msg.data()->root()), nullptr);
}

// A message whose data is one document of its own root (an answer that
// replaces its tree) carries its header below that root and arrives whole.
TEST(ZMessage, ADocumentOfItsOwnRootGoesOutAndComesBack) {
  z_c msg('R', 2);
  auto* doc = new xml_item_c("p2v_basic_info");
  doc->set_attribute("P2V_cpu_number", "2");
  // With no parent given the element becomes the root itself, so no "Gen" is wrapped around it.
  // The reader therefore has to accept a root of another name as long as "Inf" lies below it.
  ASSERT_TRUE(msg.data()->add_child(doc, nullptr, true));
  base_serial_data_c out;
  ASSERT_TRUE(msg._serialize(out));
  EXPECT_NE(record_text(out).find("<p2v_basic_info P2V_cpu_number=\"2\">"), std::string::npos) << record_text(out);
  z_c back;
  base_serial_data_c in = record_of(framed(record_text(out)));
  ASSERT_TRUE(back._unserialize(in));
  EXPECT_EQ(back.recipient_id(), 2u);
  ASSERT_NE(back.data()->root(), nullptr);
  EXPECT_STREQ(back.data()->root()->name(), "p2v_basic_info");
  EXPECT_STREQ(back.data()->root()->attribute_text("P2V_cpu_number"), "2");
}

TEST(ZMessage, RewrittenValueKeepsItsPlace) {
  z_c msg('R', 1);
  msg.data()->add_generic_value("First", 1);
  msg.data()->add_generic_value("Second", 2);
  // The new value replaces the old one even though its type changes from number to text. It stays
  // in front of "Second", and no second attribute of that name appears.
  msg.data()->add_generic_value("First", "again");
  base_serial_data_c out;
  ASSERT_TRUE(msg._serialize(out));
  std::string text = record_text(out);
  EXPECT_NE(text.find("<Gen First=\"again\" Second=\"2\">"), std::string::npos) << text;
}

TEST(ZMessage, MalformedRecordsAreRefused) {
  const std::string good = "<?xml version=\"1.0\"?>\n<Gen>\n\t<Inf Route=\"80\" RecipId=\"0\" "
                           "FromId=\"0\" Timeout=\"5\"/>\n</Gen>\n";
  std::string no_nul = framed(good);
  no_nul.back() = '\n';
  std::string inner_nul = framed(good);
  // Index 10 lies past the four length bytes, so the NUL falls on the seventh character of the
  // text.
  inner_nul[10] = '\0';
  std::string too_long = framed(good);
  // The record now claims one byte more than it has.
  too_long[3] = char(too_long[3] + 1);
  std::string huge = framed(good);
  // The length now claims more than two billion bytes, so it has to be checked against the bytes
  // present before anything is done with it.
  huge[0] = char(0x7f);
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length 0", std::string(4, '\0') + good + std::string(1, '\0')},
      {"no final NUL", no_nul},
      {"NUL inside", inner_nul},
      {"length past the end", too_long},
      {"huge length", huge},
      {"short length", std::string("\0\0", 2)},
      {"nothing", ""},
  };
  for (auto& c : cases) {
    base_serial_data_c in = record_of(c.bytes);
    z_c msg;
    EXPECT_FALSE(msg._unserialize(in)) << c.what;
    EXPECT_TRUE(in.is_bad()) << c.what;
    // '?' is the route of a default-built message, so nothing was taken from the broken record.
    EXPECT_EQ(msg.route(), '?') << c.what;
  }
  // The unspoiled record is accepted, which shows that the cases above fail because of their one
  // change.
  base_serial_data_c in = record_of(framed(good));
  z_c msg;
  EXPECT_TRUE(msg._unserialize(in));
  EXPECT_EQ(msg.timeout(), 5u);
}

TEST(ZMessage, IncompleteHeaderKeepsWhatWasRead) {
  struct {
    const char* inf;
    bool ok;
    int32_t route;
    uint64_t recipient;
    uint64_t from;
    uint32_t timeout;
  } cases[] = {
      {"<Inf Route=\"82\" RecipId=\"3\" FromId=\"9\"/>", false, 'R', 3, 9, 77},
      {"<Inf Route=\"75\" FromId=\"9\" Timeout=\"1\"/>", false, 'K', 88, 99, 77},
      {"<Inf RecipId=\"3\"/>", false, 'A', 88, 99, 77},
      {"<Inf Route=\"65\" RecipId=\"3\" FromId=\"9\" Timeout=\"1\"/>", true, 'A', 3, 9, 1},
  };
  for (auto& c : cases) {
    std::string text = std::string("<?xml version=\"1.0\"?>\n<Gen V=\"1\">\n\t") + c.inf + "\n</Gen>\n";
    base_serial_data_c in = record_of(framed(text));
    // The preset values 88, 99 and 77 tell a field that was kept from one that was read. Reading
    // goes route, recipient, sender, timeout and stops at the first gap: in the second case
    // RecipId is absent, so 'K' is taken and the rest stays, although FromId and Timeout are in
    // the text.
    z_c msg('A', 88);
    msg.set_from_id(99);
    msg.set_timeout(77);
    EXPECT_EQ(msg._unserialize(in), c.ok) << c.inf;
    EXPECT_EQ(msg.route(), c.route) << c.inf;
    EXPECT_EQ(msg.recipient_id(), c.recipient) << c.inf;
    EXPECT_EQ(msg.from_id(), c.from) << c.inf;
    EXPECT_EQ(msg.timeout(), c.timeout) << c.inf;
    // "Inf" is gone either way; the values stay readable.
    EXPECT_FALSE(msg.data()->get_generic_value("Inf"));
    EXPECT_EQ(xml_tree_find_child("Inf", msg.data()->root()), nullptr) << c.inf;
    EXPECT_TRUE(msg.data()->get_generic_value("V")) << c.inf;
  }
  // Without "Gen" or without "Inf" nothing is taken.
  for (const char* text : {"<?xml version=\"1.0\"?>\n<Other/>\n", "<?xml version=\"1.0\"?>\n<Gen/>\n"}) {
    base_serial_data_c in = record_of(framed(text));
    z_c msg;
    EXPECT_FALSE(msg._unserialize(in)) << text;
    // The frame was whole, so the input is not marked bad. The return value speaks for the content
    // and is_bad for the framing, and a caller has to look at both.
    EXPECT_FALSE(in.is_bad()) << text;
  }
}

TEST(ZMessage, StringLists) {
  z_c msg('P', 0);
  z_data_c& d = *msg.data();
  ptr_string_list_c a, b, empty, named;
  fill_list(a, {"x", "y"});
  fill_list(b, {"z"});
  fill_list(named, {"n1"});
  EXPECT_TRUE(d.add_generic_value("first", a));
  EXPECT_TRUE(d.add_generic_value("second", b));
  // Here the first name becomes the element and the second goes into StLstNme. Lists added with
  // add_generic_value all share the element "StrLst" and differ only in that attribute.
  EXPECT_TRUE(d.add_generic_list_value("Hosts", "hosts", named));
  // An empty list is still written, as an element without children, so a reader can tell it from a
  // list that was not sent.
  EXPECT_TRUE(d.add_generic_list_value("Nothing", "none", empty));

  base_serial_data_c out;
  ASSERT_TRUE(msg._serialize(out));
  EXPECT_EQ(record_text(out),
            "<?xml version=\"1.0\"?>\n<Gen>\n"
            "\t<StrLst StLstNme=\"first\">\n\t\t<StrTg Str=\"x\"/>\n\t\t<StrTg Str=\"y\"/>\n\t</StrLst>\n"
            "\t<StrLst StLstNme=\"second\">\n\t\t<StrTg Str=\"z\"/>\n\t</StrLst>\n"
            "\t<Hosts StLstNme=\"hosts\">\n\t\t<StrTg Str=\"n1\"/>\n\t</Hosts>\n"
            "\t<Nothing StLstNme=\"none\"/>\n"
            "\t<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Timeout=\"0\"/>\n</Gen>\n");

  out.rewind();
  z_c back;
  ASSERT_TRUE(back._unserialize(out));
  ptr_string_list_c got;
  EXPECT_TRUE(back.data()->get_generic_value("first", got));
  EXPECT_EQ(names_of(got), (std::vector<std::string>{"x", "y"}));
  // Only the first anonymous list is readable.
  ptr_string_list_c second;
  // A message that carries more than one list should therefore give each its own element name, as
  // "Hosts" does.
  EXPECT_FALSE(back.data()->get_generic_value("second", second));
  EXPECT_EQ(second.num(), 0u);
  ptr_string_list_c hosts;
  EXPECT_TRUE(back.data()->get_generic_value("Hosts", "hosts", hosts));
  EXPECT_EQ(names_of(hosts), (std::vector<std::string>{"n1"}));
  // The list's own name has to match as well, including case.
  EXPECT_FALSE(back.data()->get_generic_value("Hosts", "HOSTS", hosts));
  ptr_string_list_c none;
  EXPECT_TRUE(back.data()->get_generic_value("Nothing", "none", none));
  EXPECT_EQ(none.num(), 0u);
}

TEST(ZMessage, ListChildWithoutStringStopsReading) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<Gen>\n\t<StrLst StLstNme=\"l\">\n\t\t<StrTg Str=\"a\"/>\n"
      "\t\t<StrTg/>\n\t\t<StrTg Str=\"c\"/>\n\t</StrLst>\n\t<Inf Route=\"80\" RecipId=\"0\" "
      "FromId=\"0\" Timeout=\"0\"/>\n</Gen>\n";
  base_serial_data_c in = record_of(framed(text));
  z_c msg;
  ASSERT_TRUE(msg._unserialize(in));
  ptr_string_list_c list;
  // A false result can come with a partly filled list: "a" was read before the child without a
  // string, and "c" after it is not reached. The result has to be checked, not just the number of
  // entries.
  EXPECT_FALSE(msg.data()->get_generic_value("l", list));
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"a"}));
}

TEST(ZMessage, CopyTakesHeaderAndValues) {
  z_c msg('K', 4);
  msg.set_from_id(3);
  msg.set_timeout(60);
  msg.data()->add_generic_value("V", 5);
  z_c other;
  // A value already in the target shows that copy replaces the tree and does not merge into it.
  other.data()->add_generic_value("Old", 1);
  EXPECT_TRUE(other.copy(msg));
  EXPECT_EQ(other.route(), 'K');
  EXPECT_EQ(other.recipient_id(), 4u);
  EXPECT_EQ(other.from_id(), 3u);
  EXPECT_EQ(other.timeout(), 60u);
  int v = 0;
  EXPECT_TRUE(other.data()->get_generic_value("V", v));
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(other.data()->get_generic_value("Old"));
  z_c constructed(msg);
  EXPECT_TRUE(constructed.data()->get_generic_value("V", v));
  EXPECT_EQ(constructed.route(), 'K');
  // Copying an empty message empties the tree.
  z_c empty('P', 0);
  EXPECT_TRUE(other.copy(empty));
  EXPECT_FALSE(other.data()->get_generic_value("V"));
}

TEST(ZMessage, RouteDecidesWhoExecutes) {
  // 'A' and 'P' are executed whatever the ids are, 'R' only where the recipient is the host
  // itself, and 'K' only where the sender is the host's parent. Parent 0 means there is none: in
  // the row with sender 0 and parent 0 the two are equal, yet the answer is false. Other routes
  // are executed by nobody.
  struct {
    int32_t route;
    uint64_t recipient;
    uint64_t from;
    uint64_t self;
    uint64_t parent;
    bool mine;
  } cases[] = {
      {'A', 9, 0, 1, 0, true},  {'P', 9, 0, 1, 0, true},  {'R', 1, 0, 1, 0, true},
      {'R', 2, 0, 1, 0, false}, {'K', 0, 3, 1, 3, true},  {'K', 0, 3, 1, 4, false},
      {'K', 0, 0, 1, 0, false}, {'K', 0, 3, 1, 0, false}, {'?', 1, 1, 1, 1, false},
      {'X', 1, 1, 1, 1, false},
  };
  for (auto& c : cases) {
    z_c msg(c.route, c.recipient);
    msg.set_from_id(c.from);
    EXPECT_EQ(msg.is_my_z(c.self, c.parent), c.mine) << char(c.route) << c.recipient << c.from;
  }
}

TEST(ZMessage, RouteDecidesWhereCopiesGo) {
  // This host is 5 under parent 2, with kids 7 and 8.
  using kids_e = z_route_s::kids_e;
  // source is the host the message came from. It is what keeps an 'A' message from travelling back
  // to the kid that sent it.
  struct {
    int32_t route;
    uint64_t recipient;
    uint64_t source;
    kids_e kids;
    bool toward;
    uint32_t copies;  // of the two kids
  } cases[] = {
      {'A', 0, 5, kids_e::all, false, 2},             // made here
      {'A', 0, 2, kids_e::all, false, 2},             // from the parent
      {'A', 0, 7, kids_e::all_but_source, false, 1},  // from a kid: not back to it
      {'K', 0, 5, kids_e::all, false, 2},
      {'K', 0, 2, kids_e::none, false, 0},  // the parent's kids are not ours
      {'P', 0, 5, kids_e::none, false, 0},
      {'R', 5, 2, kids_e::none, false, 0},  // for this host
      {'R', 9, 2, kids_e::none, true, 0},   // passed on toward 9
      {'?', 9, 5, kids_e::none, false, 0},
  };
  for (auto& c : cases) {
    z_c msg(c.route, c.recipient);
    const z_route_s r = z_route(msg, 5, 2, c.source);
    EXPECT_EQ(r.kids, c.kids) << char(c.route) << c.source;
    EXPECT_EQ(r.toward_recipient, c.toward) << char(c.route) << c.recipient;
    EXPECT_EQ(r.kid_copies(2), c.copies) << char(c.route) << c.source;
    // Asking for each kid in turn must agree with the count from kid_copies. For 'A' from source 7
    // the answers are 0 for kid 7 and 1 for kid 8, which makes one copy.
    EXPECT_EQ(r.to_kid(7, c.source) + r.to_kid(8, c.source), static_cast<int>(c.copies)) << char(c.route);
  }
  // The source is left out of the copies here, so the count must stop at 0 and not become 0 - 1.
  EXPECT_EQ(z_route(z_c('A', 0), 5, 2, 7).kid_copies(0), 0u);  // no kids, no copies
}

TEST(ZMessage, AppendReasonConcatenates) {
  z_data_c d;
  // Nothing is stored under "Reason" yet, so the first call has to create the value. The second
  // adds its text directly behind, with no separator.
  EXPECT_TRUE(z_data_c::append_reason(d, "<error a=\"1\" />"));
  EXPECT_TRUE(z_data_c::append_reason(d, "<error a=\"2\" />"));
  utl_stream_c reason;
  EXPECT_TRUE(d.get_generic_value("Reason", reason));
  EXPECT_STREQ(reason.c_str(), "<error a=\"1\" /><error a=\"2\" />");
}

TEST(ZMessage, ParsedDeclarationTravelsOn) {
  // Version and encoding differ from the declaration written for a new message, so the equal text
  // at the end shows that the parsed declaration is kept and written again.
  const std::string text = "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<Gen A=\"1\">\n\t<Inf Route=\"80\" "
                           "RecipId=\"0\" FromId=\"0\" Timeout=\"3\"/>\n</Gen>\n";
  base_serial_data_c in = record_of(framed(text));
  z_c msg;
  ASSERT_TRUE(msg._unserialize(in));
  base_serial_data_c out;
  ASSERT_TRUE(msg._serialize(out));
  EXPECT_EQ(record_text(out), text);
}
