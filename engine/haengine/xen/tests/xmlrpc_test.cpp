// The XML-RPC messages: requests against golden texts, and the answer reader
// over the shapes a host may send.
#include "xen/xmlrpc.h"

#include <gtest/gtest.h>

#include <string>

#include "xen/xen_network.h"
#include "xen/xen_vdi.h"
#include "xen/xen_vm_guest_metrics.h"

namespace {

// A record of every kind.
struct every_kind_s : xmlrpc_record_s {
  // This field and list answer to the same member name, "Value": bare text goes here and an array
  // into list, so the shape of the answer picks the field.
  utl_stream_c value;
  string_array_c list;
  utl_stream_c name;
  // The numbers start at values other than zero, so a reader that wrote to them, even a zero,
  // would show up in the checks for 7, 8 and 9.5.
  int32_t i32 = 7;
  int64_t i64 = 8;
  double real = 9.5;
  uint8_t flag = 0;
  xmlrpc_string_map_t read;
};
// The order here is the order in which members are written. The two "Value" entries serve answers
// alone; the encoder leaves them out.
const xmlrpc_field_s every_kind_fields[] = {
    XMLRPC_FIELD(every_kind_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(every_kind_s, "Value", xmlrpc_string_list, list),
    XMLRPC_FIELD(every_kind_s, "name", xmlrpc_string, name),
    XMLRPC_FIELD(every_kind_s, "i32", xmlrpc_int32, i32),
    XMLRPC_FIELD(every_kind_s, "i64", xmlrpc_int64, i64),
    XMLRPC_FIELD(every_kind_s, "real", xmlrpc_double, real),
    XMLRPC_FIELD(every_kind_s, "flag", xmlrpc_boolean, flag),
    XMLRPC_FIELD(every_kind_s, "read", xmlrpc_map_read, read),
};
constexpr size_t every_kind_count = sizeof every_kind_fields / sizeof every_kind_fields[0];

// The reader of a map of records uses this to make a record for each member. The casts to
// every_kind_s further down hold only because this factory made the objects.
std::unique_ptr<xmlrpc_record_s> new_every_kind() { return std::make_unique<every_kind_s>(); }

// An answer: the status member, then the result member given whole.
std::string answer(const std::string& status_member, const std::string& result_member) {
  return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>" + status_member + result_member +
         "</struct></value></param></params></methodResponse>";
}
// The name can be changed because the reader is not bound to it: an answer whose status member is
// called "Other" is still expected to read as a success.
std::string status(const std::string& text, const std::string& name = "Status") {
  return "<member><name>" + name + "</name><value>" + text + "</value></member>";
}
std::string value(const std::string& inner) { return "<member><name>Value</name><value>" + inner + "</value></member>"; }
std::string member(const std::string& name, const std::string& inner) {
  return "<member><name>" + name + "</name><value>" + inner + "</value></member>";
}

}  // namespace

TEST(xmlrpc_request, params_and_escaping_as_the_golden_texts) {
  utl_stream_c req = xmlrpc_begin_request("VM.start");
  xmlrpc_add_param(req, "OpaqueRef:s1", xmlrpc_param_string);
  // The markup characters &, < and > are escaped, while both quotes go through as they are, since
  // they have no special meaning in element text.
  xmlrpc_add_param(req, "OpaqueRef:vm&<1>\"'", xmlrpc_param_string);
  xmlrpc_add_param(req, "0", xmlrpc_param_boolean);
  xmlrpc_add_param(req, "1", xmlrpc_param_boolean);
  // 9 is not a kind the writer knows: the parameter keeps its place with an empty value, and its
  // text is dropped.
  xmlrpc_add_param(req, "ignored", 9);
  utl_stream_c closed;
  closed << "left over";
  xmlrpc_end_request(closed, req);
  EXPECT_STREQ(closed.c_str(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>VM.start</methodName><params>"
               "<param><value><string>OpaqueRef:s1</string></value></param>"
               "<param><value><string>OpaqueRef:vm&amp;&lt;1&gt;\"'</string></value></param>"
               "<param><value><boolean>0</boolean></value></param>"
               "<param><value><boolean>1</boolean></value></param>"
               "<param><value></value></param>"
               "</params></methodCall>");
  // The request stays open: closed again for another try, the same text.
  utl_stream_c again;
  xmlrpc_end_request(again, req);
  EXPECT_STREQ(again.c_str(), closed.c_str());
}

TEST(xmlrpc_request, structs_in_table_order_with_empty_and_mapped_members) {
  xen_vdi_record_s disk;
  disk.value << "not written";
  disk.uuid << "";
  disk.name_label << "d&1";
  disk.type << "user";
  disk.SR << "OpaqueRef:sr1";
  disk.sharable = 1;
  // At 10 times 2 to the 30th, this exceeds 32 bits. A 64-bit integer travels as a string, so the
  // host receives every digit.
  disk.virtual_size = 10737418240;
  utl_stream_c out;
  out << "left over";
  ASSERT_TRUE(xmlrpc_encode_struct(disk, xen_vdi_fields, xen_vdi_field_count, out));
  EXPECT_STREQ(out.c_str(),
               "<param><value><struct>"
               "<member><name>uuid</name><value><string></string></value></member>"
               "<member><name>name_label</name><value><string>d&amp;1</string></value></member>"
               "<member><name>name_description</name><value><string></string></value></member>"
               "<member><name>type</name><value><string>user</string></value></member>"
               "<member><name>read_only</name><value><boolean>0</boolean></value></member>"
               "<member><name>sharable</name><value><boolean>1</boolean></value></member>"
               "<member><name>SR</name><value><string>OpaqueRef:sr1</string></value></member>"
               "<member><name>virtual_size</name><value><string>10737418240</string></value></member>"
               "<member><name>other_config</name><value><struct></struct></value></member>"
               "</struct></value></param>");
  xen_network_record_s net;
  net.name_label << "lan";
  net.other_config = {{"HideFromXenCenter", "true"}, {"k<", "v&"}};
  ASSERT_TRUE(xmlrpc_encode_struct(net, xen_network_fields, xen_network_field_count, out));
  EXPECT_STREQ(out.c_str(),
               "<param><value><struct>"
               "<member><name>uuid</name><value><string></string></value></member>"
               "<member><name>name_label</name><value><string>lan</string></value></member>"
               "<member><name>name_description</name><value><string></string></value></member>"
               "<member><name>other_config</name><value><struct>"
               "<member><name>HideFromXenCenter</name><value><string>true</string></value></member>"
               "<member><name>k&lt;</name><value><string>v&amp;</string></value></member>"
               "</struct></value></member>"
               "</struct></value></param>");
  // Integers written as strings, doubles as their text, lists and read maps empty.
  every_kind_s every;
  every.real = -0.25;
  // The eight entries of the table give six members, since both named "Value" are skipped. A read
  // map is written as an empty string, not as an empty struct like other_config above.
  ASSERT_TRUE(xmlrpc_encode_struct(every, every_kind_fields, every_kind_count, out));
  EXPECT_STREQ(out.c_str(),
               "<param><value><struct>"
               "<member><name>name</name><value><string></string></value></member>"
               "<member><name>i32</name><value><string>7</string></value></member>"
               "<member><name>i64</name><value><string>8</string></value></member>"
               "<member><name>real</name><value><double>-0.25</double></value></member>"
               "<member><name>flag</name><value><boolean>0</boolean></value></member>"
               "<member><name>read</name><value><string></string></value></member>"
               "</struct></value></param>");
}

TEST(xmlrpc_request, doubles_in_four_decimals_or_the_exponent_form) {
  // Values are rounded to four decimals and trailing zeros dropped: 3.14159 gives 3.1416, and
  // 1.99996 gives 2.0000 and so "2". A value of 2147483647 in either sign takes the exponent form,
  // with nine decimals so that no digit is lost, while 2147483646.5 is still written plainly.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {-0.5, "-0.5"},
      {3.14159, "3.1416"},
      {1.99996, "2"},
      {0.0, "0"},
      {2147483647.0, "2.147483647e+09"},
      {-2147483647.0, "-2.147483647e+09"},
      {2147483646.5, "2147483646.5"},
      {-2147483646.25, "-2147483646.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlrpc_format_double(c.value), c.text) << c.value;
  EXPECT_STREQ(xmlrpc_type_name(xmlrpc_double), "double");
  EXPECT_STREQ(xmlrpc_type_name(xmlrpc_boolean), "boolean");
  EXPECT_STREQ(xmlrpc_type_name(xmlrpc_struct), "struct");
  EXPECT_STREQ(xmlrpc_type_name(xmlrpc_map_written), "struct");
  EXPECT_STREQ(xmlrpc_type_name(xmlrpc_map_read), "string");
}

TEST(xmlrpc_answer, values_read_by_the_shape_the_host_sent) {
  // NAME in capitals fills the name field, so member names match in either case. The later "name"
  // neither replaces nor extends it, because bare text is stored and a typed string is not. The
  // array fills list, and the unknown member is passed over.
  const std::string record_struct =
      "<struct>" + member("NAME", "web") + member("i32", "12") + member("i64", "13") + member("real", "1.5") +
      member("flag", "<boolean>1</boolean>") + member("name", "<string>typed, not stored</string>") +
      member("Value", "<array><data><value>a</value><value>b</value></data></array>") +
      member("unknown", "skipped") + "</struct>";
  // The ok column is the reader's result alone. The typed boolean and typed string cases succeed
  // with the fields left at their defaults, so success does not prove that something was stored.
  struct case_s {
    const char* what;
    std::string text;
    bool ok;
    const char* value;  // the "Value" text afterwards
    const char* name;
    size_t list;
    uint8_t flag;
  } cases[] = {
      {"bare text", answer(status("Success"), value("OpaqueRef:x")), true, "OpaqueRef:x", "", 0, 0},
      {"status in capitals", answer(status("SUCCESS"), value("t")), true, "t", "", 0, 0},
      {"status member named otherwise", answer(status("Success", "Other"), value("t")), true, "t", "", 0, 0},
      {"typed boolean", answer(status("Success"), value("<boolean>1</boolean>")), true, "", "", 0, 0},
      {"typed string", answer(status("Success"), value("<string>s</string>")), true, "", "", 0, 0},
      {"array", answer(status("Success"), value("<array><data><value>r1</value><value>r2</value></data></array>")),
       true, "", "", 2, 0},
      {"array without data", answer(status("Success"), value("<array></array>")), false, "", "", 0, 0},
      {"record", answer(status("Success"), value(record_struct)), true, "", "web", 2, 1},
      {"failure status", answer(status("Failure"), value("x")), false, "", "", 0, 0},
      {"no result member", answer(status("Success"), ""), false, "", "", 0, 0},
      {"fault", "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>" + member("faultCode", "<int>1</int>") +
                    member("faultString", "bad") + "</struct></value></fault></methodResponse>",
       false, "", "", 0, 0},
      {"params value without struct",
       "<methodResponse><params><param><value>Success</value></param></params></methodResponse>", false, "", "", 0, 0},
      {"transport failure text", "error code is 12029", false, "", "", 0, 0},
      {"empty", "", false, "", "", 0, 0},
  };
  for (const case_s& c : cases) {
    // Each case needs a new record, since texts are appended and one case's value would stand
    // before the next one's.
    every_kind_s r;
    // The same mode is passed for every shape, bare text and arrays included, so here the answer
    // and not the mode decides which field is filled.
    EXPECT_EQ(xmlrpc_read_value(r, c.text.c_str(), every_kind_fields, every_kind_count, xmlrpc_read_record), c.ok)
        << c.what;
    EXPECT_STREQ(r.value.c_str(), c.value) << c.what;
    EXPECT_STREQ(r.name.c_str(), c.name) << c.what;
    EXPECT_EQ(r.list.count(), c.list) << c.what;
    EXPECT_EQ(r.flag, c.flag) << c.what;
    // Kinds 1, 2 and 3 are never read back.
    EXPECT_EQ(r.i32, 7) << c.what;
    EXPECT_EQ(r.i64, 8) << c.what;
    EXPECT_EQ(r.real, 9.5) << c.what;
    const std::string what = c.what;
    // The status check looks no further than the status, so it accepts two answers the reader
    // refuses: an array without data and a Success with no result member. A caller that needs the
    // value has to test the reader's result too.
    EXPECT_EQ(xmlrpc_check_status(c.text.c_str()), c.ok || what == "array without data" || what == "no result member")
        << c.what;
  }
  // Texts are appended: read twice, they stand one after the other.
  every_kind_s twice;
  const std::string bare = answer(status("Success"), value("ab"));
  EXPECT_TRUE(xmlrpc_read_value(twice, bare.c_str(), every_kind_fields, every_kind_count, xmlrpc_read_plain));
  EXPECT_TRUE(xmlrpc_read_value(twice, bare.c_str(), every_kind_fields, every_kind_count, xmlrpc_read_plain));
  EXPECT_STREQ(twice.value.c_str(), "abab");
  // A map where a record was asked for fails and stores nothing.
  EXPECT_FALSE(xmlrpc_read_value(twice, bare.c_str(), every_kind_fields, every_kind_count, xmlrpc_read_records));
}

TEST(xmlrpc_answer, maps_and_record_maps) {
  // A read map whose key is also a table entry's name sets that entry too.
  const std::string metrics = answer(
      status("Success"), value("<struct>" + member("live", "<boolean>1</boolean>") +
                               member("networks", "<struct>" + member("0/ip", "10.0.0.5") + member("uuid", "in-map") +
                                                      "</struct>") +
                               "</struct>"));
  xen_vm_guest_metrics_record_s gm;
  // The "uuid" inside the networks map is stored twice: as an entry of networks and in the
  // record's own uuid, although the answer has no uuid at its top level. Names in a read map are
  // thus not kept apart from the names in the table.
  ASSERT_TRUE(xmlrpc_read_value(gm, metrics.c_str(), xen_vm_guest_metrics_fields, xen_vm_guest_metrics_field_count,
                                xmlrpc_read_record));
  EXPECT_EQ(gm.live, 1);
  EXPECT_STREQ(gm.uuid.c_str(), "in-map");
  EXPECT_EQ(gm.networks, (xmlrpc_string_map_t{{"0/ip", "10.0.0.5"}, {"uuid", "in-map"}}));

  const std::string all = answer(
      status("Success"),
      value("<struct>" + member("OpaqueRef:a", "<struct>" + member("name", "first") + "</struct>") +
            member("OpaqueRef:b", "<struct>" + member("name", "second") + member("flag", "<boolean>1</boolean>") +
                                      "</struct>") +
            member("OpaqueRef:c", "not a struct") + "</struct>"));
  xmlrpc_record_map_t records;
  // Each member of the outer struct gives one pair of reference and record. "OpaqueRef:c" holds
  // text and not a struct, yet still gets its pair, with its name left empty, so the count is 3.
  ASSERT_TRUE(xmlrpc_read_value(records, all.c_str(), every_kind_fields, every_kind_count, &new_every_kind));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first, "OpaqueRef:a");
  EXPECT_STREQ(static_cast<every_kind_s&>(*records[0].second).name.c_str(), "first");
  EXPECT_STREQ(static_cast<every_kind_s&>(*records[1].second).name.c_str(), "second");
  EXPECT_EQ(static_cast<every_kind_s&>(*records[1].second).flag, 1);
  EXPECT_STREQ(static_cast<every_kind_s&>(*records[2].second).name.c_str(), "");

  xmlrpc_string_map_t version;
  const std::string sw =
      answer(status("Success"), value("<struct>" + member("product_version", "7.1.0") + member("xapi", "1.9") + "</struct>"));
  ASSERT_TRUE(xmlrpc_read_value(version, sw.c_str()));
  EXPECT_EQ(version, (xmlrpc_string_map_t{{"product_version", "7.1.0"}, {"xapi", "1.9"}}));
  const std::string bare = answer(status("Success"), value("text"));
  // Plain text where a struct is expected fails, and both maps keep their 2 and 3 entries, so a
  // caller still sees the old content after a failure.
  EXPECT_FALSE(xmlrpc_read_value(version, bare.c_str()));
  EXPECT_FALSE(xmlrpc_read_value(records, bare.c_str(), every_kind_fields, every_kind_count, &new_every_kind));
  EXPECT_EQ(version.size(), 2u);
  EXPECT_EQ(records.size(), 3u);
}

TEST(xmlrpc_answer, error_description_of_failures_only) {
  const std::string refused =
      answer(status("Failure"), member("ErrorDescription", "<array><data><value>HANDLE_INVALID</value>"
                                                           "<value>OpaqueRef:x</value></data></array>"));
  // Each value of the array is followed by one space, the last included, so code that compares the
  // description must allow for it.
  EXPECT_EQ(xmlrpc_error_description(refused.c_str()), u"HANDLE_INVALID OpaqueRef:x ");
  // The member name matches in lower case too. The literal is split before the "e" because a hex
  // escape takes in all hex digits that follow it, and that "e" would count as one. The empty
  // third value adds only its space, which makes two at the end.
  const std::string wide = answer(
      status("Failure"),
      member("errordescription", "<array><data><value>VM_BAD_POWER_STATE</value><value>Gr\xc3\xbc\xc3\x9f"
                                 "e</value><value></value></data></array>"));
  EXPECT_EQ(xmlrpc_error_description(wide.c_str()), u"VM_BAD_POWER_STATE Grüße  ");
  // None of these has an error to describe, and each gives an empty text: a Success, a Failure
  // whose member has another name, a description that is not an array, and text that is not XML.
  // Null is treated alike.
  const struct {
    const char* what;
    std::string text;
  } empty[] = {
      {"success", answer(status("Success"), value("x"))},
      {"another member name", answer(status("Failure"), member("Value", "<array><data><value>E</value></data></array>"))},
      {"not an array", answer(status("Failure"), member("ErrorDescription", "E"))},
      {"not XML", "error code is 500"},
  };
  for (const auto& c : empty) EXPECT_EQ(xmlrpc_error_description(c.text.c_str()), u"") << c.what;
  EXPECT_EQ(xmlrpc_error_description(nullptr), u"");
}
