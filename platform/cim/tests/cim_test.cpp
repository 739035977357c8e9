/*
 * Tests the CIM layer from its parsers up to whole WMI calls. The first tests give the WQL, LIKE,
 * object path and CIM-XML functions plain strings and compare what they parse or refuse. The
 * fixture tests write files beneath a host root of their own, connect to a namespace and read the
 * result back through queries, get_object, put, delete_instance and exec_method. Those files are
 * the state shared between a test and the layer, so the order of writes and calls within a test
 * matters. The last test needs a process of its own, since it looks at state that lasts as long as
 * the process.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cim/cim.h"
#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/scm.h"
#include "platform/volumes.h"
#include "test_process.h"

namespace {

// The constant is never read: its initialiser is what counts. It runs before the tests and hands
// watch_state a function that gives the current number of registered providers as text.
[[maybe_unused]] const bool providers_watched =
    ha_test::watch_state("cim providers", [] { return std::to_string(cim::registered_providers()); });

// Each row says whether the text belongs to the accepted subset. The refusals include a column
// list, or, an unquoted word as a value, like with something other than a string, and a where with
// nothing after it.
TEST(cim_wql, AcceptsTheSubsetAndRefusesTheRest) {
  struct row {
    const char* text;
    bool ok;
  } rows[] = {
      {"select * from Win32_Service", true},
      {"SELECT * FROM Win32_Service WHERE Name = 'vmms'", true},
      {"select * from C where A = 'a' and B = 'b' and C like '%c%'", true},
      {"select * from C where A = 'it\\'s \\\\ here'", true},
      {"select * from meta_class where __superclass is null", true},
      {"select * from meta_class where __superclass is 'CIM_ManagedElement'", true},
      {"select * from __NAMESPACE", true},
      {"Associators of {Win32_NetworkAdapter.DeviceID=\"1\"}", true},
      {"Associators of {X.K=\"1\"} where ResultClass=Y", true},
      {"Associators of {X.K=\"1\"} where  AssocClass=Z", true},
      {"References of {X.K=\"1\"} where ResultClass=Y AssocClass=Z", true},
      {"Associators of {} ", true},  // parses; the empty path fails later
      {"select Name from Win32_Service", false},
      {"select * from Win32_Service where Name = vmms", false},
      {"Select * From Win32_NetworkAdapterConfiguration Where IPEnabled = True", true},
      {"select * from C where A = FALSE and B = 42", true},
      {"select * from C where A like true", false},
      {"select * from C where A = 4x", false},
      {"select * from Win32_Service where Name = 'vmms' or Name = 'x'", false},
      {"select * from Win32_Service where Name = 'unterminated", false},
      {"select * from Win32_Service where Name = 'a' and", false},
      {"select * from meta_class where __superclass is ", false},
      {"Associators of {X} where Other=Y", false},
      {"Associators of {X} where", false},
      {"delete from X", false},
      {"", false},
  };
  for (const auto& r : rows) {
    cim::wql_query q;
    EXPECT_EQ(cim::parse_wql(r.text, &q) == cim::S_OK, r.ok) << r.text;
    // A refused text must give exactly this error, not just some failure, as exec_query callers
    // compare against it.
    if (!r.ok) {
      EXPECT_EQ(cim::parse_wql(r.text, &q), cim::WBEM_E_INVALID_QUERY) << r.text;
    }
  }
  cim::wql_query q;
  ASSERT_EQ(cim::parse_wql("select * from C where A = 'it\\'s \\\\ here' and B like '[%]x'", &q), cim::S_OK);
  ASSERT_EQ(q.conditions.size(), 2u);
  EXPECT_EQ(q.conditions[0].value, "it's \\ here");
  EXPECT_TRUE(q.conditions[1].like);
  // The same q is parsed into again after a select, so the parser has to set the kind and the
  // fields of the new query over the old ones.
  ASSERT_EQ(cim::parse_wql("References of {X.K=\"1\"} where ResultClass=Y AssocClass=Z", &q), cim::S_OK);
  EXPECT_EQ(q.kind, cim::wql_query::references);
  EXPECT_EQ(q.object_path, "X.K=\"1\"");
  EXPECT_EQ(q.result_class, "Y");
  EXPECT_EQ(q.assoc_class, "Z");
  // A key value may hold braces (a GUID): the path ends at the brace outside its quotes.
  ASSERT_EQ(cim::parse_wql("Associators of {Msvm_SwitchPort.Name=\"{6A4C}\\\"}\"} where ResultClass=CIM_LanEndpoint", &q),
            cim::S_OK);
  // The path keeps its escapes as written. Both closing braces inside the value are passed over:
  // the first stands between the quotes, and the second follows an escaped quote, which does not
  // end the value.
  EXPECT_EQ(q.object_path, "Msvm_SwitchPort.Name=\"{6A4C}\\\"}\"");
  EXPECT_EQ(q.result_class, "CIM_LanEndpoint");
  // The quote never closes, so the only closing brace counts as part of the value and the path has
  // no end.
  EXPECT_NE(cim::parse_wql("Associators of {X.K=\"}", &q), cim::S_OK);
}

// A pattern has to cover the whole text, without regard to case: a_ fails on abc because the c is
// left over. A set of one character, as in [%], [_] or [[], takes that character literally, and %
// also matches no characters at all.
TEST(cim_wql, LikePatterns) {
  struct row {
    const char* text;
    const char* pattern;
    bool match;
  } rows[] = {
      {"Hyper-V", "%hyper%", true}, {"abc", "a_c", true},     {"abc", "a_", false},   {"a%c", "a[%]c", true},
      {"abc", "a[%]c", false},      {"a_c", "%[_]%", true},    {"abc", "%[_]%", false}, {"a[c", "%[[]%", true},
      {"b", "[a-c]", true},         {"d", "[^a-c]", true},     {"", "%", true},         {"x", "", false},
      {"abc", "a[bc", false},  // an unclosed set matches nothing
  };
  for (const auto& r : rows) EXPECT_EQ(cim::wql_like(r.text, r.pattern), r.match) << r.text << " ~ " << r.pattern;
}

TEST(cim_paths, ParseAndCanonicalForm) {
  cim::object_path p;
  // Unescaped, the text is \\HOST\root\cimv2:Win32_Service.Name="a\"b\\c", a full path with
  // server, namespace, class and one key.
  ASSERT_TRUE(cim::parse_object_path("\\\\HOST\\root\\cimv2:Win32_Service.Name=\"a\\\"b\\\\c\"", &p));
  EXPECT_EQ(p.server, "HOST");
  EXPECT_EQ(p.namespace_path, "root\\cimv2");
  EXPECT_EQ(p.class_name, "Win32_Service");
  ASSERT_EQ(p.keys.size(), 1u);
  // Keys are held unescaped, here the five characters a"b\c. relpath() puts the escapes back and
  // leaves out server and namespace.
  EXPECT_EQ(p.keys[0].second, "a\"b\\c");
  EXPECT_EQ(p.relpath(), "Win32_Service.Name=\"a\\\"b\\\\c\"");
  // p still holds the path before it, so parsing must replace the old keys: a left-over Name would
  // show up in relpath(). The bare 2 comes back in quotes.
  ASSERT_TRUE(cim::parse_object_path("C.Z=\"1\",A=2", &p));
  EXPECT_EQ(p.relpath(), "C.A=\"2\",Z=\"1\"");  // keys in name order
  // The form =@ names the single instance of a class that has no keys to tell instances apart.
  ASSERT_TRUE(cim::parse_object_path("Win32_WMISetting=@", &p));
  EXPECT_TRUE(p.singleton);
  // Each of these breaks one rule: a missing class, key or value, an open quote, a comma with
  // nothing after it, = followed by something other than @, an empty server, or a character a name
  // may not hold. The last repeats a key, as k and K are the same name.
  for (const char* bad : {"", ".K=1", "C.K=\"open", "C.=1", "C.K=", "C.K=1,", "C=X", "\\\\:C", "a b.K=1", "C.K=1x\"2",
                          "C.a:b=1", "C.K=1,k=2"})
    EXPECT_FALSE(cim::parse_object_path(bad, &p)) << bad;
}

// Builds one object with a property for each kind of value, writes it as XML, reads it back and
// compares the two with same_as.
TEST(cim_xml, InstanceRoundTripsWithEveryKindOfValue) {
  auto inner = std::make_shared<cim::object>();
  inner->class_name = "Msvm_Setting";
  // The text holds the characters that markup uses itself, so one left unescaped on any level
  // would spoil the document around it.
  inner->set("ElementName", cim::value::text("vm <1> & \"q\""));
  cim::object o;
  o.class_name = "Test_Thing";
  o.set("Name", cim::value::text("x"));
  o.set("Count", cim::value::integer(-7));
  o.set("On", cim::value::boolean(true));
  // The empty item in the middle must survive as an item. Were it dropped, the array would come
  // back with two items instead of three.
  o.set("Tags", cim::value::strings({"a", "", "c"}));
  o.set("Bytes", cim::value::bytes({0, 255}));
  o.set("Ref", cim::value::text("Test_Thing.Name=\"y\"", cim::CIM_REFERENCE));
  o.set("Inner", cim::value::embedded(inner));
  // A null still carries its type, and must not come back as an empty string.
  o.set("Nothing", cim::value::none(cim::CIM_STRING));
  // The object is written once with the third option on and once with it off; what is read back
  // must equal o both times.
  for (bool system : {false, true}) {
    std::vector<std::shared_ptr<cim::object>> back;
    ASSERT_TRUE(cim::from_xml(cim::to_xml(o, {true, true, !system}), &back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0]->same_as(o)) << cim::to_xml(*back[0]);
  }
  std::string why;
  std::vector<std::shared_ptr<cim::object>> none;
  EXPECT_FALSE(cim::from_xml("<INSTANCE CLASSNAME=\"X\"><PROPERTY NAME=\"a\" TYPE=\"uint32\"><VALUE>x</VALUE>"
                             "</PROPERTY></INSTANCE>",
                             &none, &why));
  // The caller is told the cause through why, which the calls below leave out: it is optional.
  EXPECT_NE(why.find("bad integer"), std::string::npos);
  EXPECT_FALSE(cim::from_xml("<INSTANCE CLASSNAME=\"X\"><PROPERTY NAME=\"a\" TYPE=\"nonsense\"/></INSTANCE>", &none));
  EXPECT_FALSE(cim::from_xml("<INSTANCE CLASSNAME=\"a b\"/>", &none));
  EXPECT_FALSE(cim::from_xml("<INSTANCE", &none));
}

// The reader of the repository's files: what well-formed XML may hold around
// and inside the values, and what a document must not be.
TEST(cim_xml, ReadsWellFormedDocumentsAndRefusesTheRest) {
  // Builds a document around one string property named a. The % in around marks where the instance
  // goes.
  auto doc = [](const std::string& value, const std::string& around = "%") {
    const std::string inst = "<INSTANCE CLASSNAME=\"X\"><PROPERTY NAME=\"a\" TYPE=\"string\"><VALUE>" + value +
                             "</VALUE></PROPERTY></INSTANCE>";
    std::string d = around;
    // The position is looked up before the value is put in, so a % within the value does no harm.
    // An around without % would make replace throw std::out_of_range.
    d.replace(d.find('%'), 1, inst);
    return d;
  };
  // Each document must give one instance whose property a has this value. Line ends are made
  // uniform first: CR LF and a lone CR both become one LF, while a CR written as &#13; stays. The
  // reference &#xe9; becomes the two UTF-8 bytes C3 A9, and &#x1F600; becomes four.
  struct read_s {
    std::string text;
    std::string value;
  } reads[] = {
      {doc("a &lt;&gt;&amp;&quot;&apos; b"), "a <>&\"' b"},
      {doc("&#65;&#x42;&#xe9;&#x1F600;"), "AB\xC3\xA9\xF0\x9F\x98\x80"},
      {doc("x<![CDATA[<not & markup>]]>y"), "x<not & markup>y"},
      {doc("x<!-- a comment -->y<?pi data?>z"), "xyz"},
      {doc("one\r\ntwo\rthree&#13;"), "one\ntwo\nthree\r"},
      {doc("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9"},
      {doc("v", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n%\n<!-- after -->\n"), "v"},
      {doc("v", "<CIM><DECLARATION><VALUE.OBJECT>%</VALUE.OBJECT></DECLARATION></CIM>"), "v"},
  };
  for (const auto& r : reads) {
    std::vector<std::shared_ptr<cim::object>> back;
    ASSERT_TRUE(cim::from_xml(r.text, &back)) << r.text;
    // Also holds where the instance lies deeper, within DECLARATION and VALUE.OBJECT: the elements
    // around it add no objects.
    ASSERT_EQ(back.size(), 1u) << r.text;
    cim::value v;
    back[0]->get("a", &v);
    EXPECT_EQ(v.as_text(), r.value) << r.text;
  }
  // Attribute values: references read, other white space characters as blanks.
  std::vector<std::shared_ptr<cim::object>> back;
  // The name has a tab written as a reference and another typed as it is. Only the first stays a
  // tab; the second becomes a blank, and CR LF becomes one blank, not two. Single quotes and
  // blanks around = are allowed as well.
  ASSERT_TRUE(cim::from_xml("<INSTANCE CLASSNAME='X'><PROPERTY NAME = \"a&#9;b&amp;c\td\r\ne\" TYPE='string'>"
                            "<VALUE>v</VALUE></PROPERTY></INSTANCE>",
                            &back));
  ASSERT_EQ(back.size(), 1u);
  cim::value v;
  back[0]->get("a\tb&c d e", &v);
  EXPECT_EQ(v.as_text(), "v");

  // 300 levels, past read_xml's default max_depth of 256. The tags match, so the text is
  // well-formed apart from its depth.
  std::string nested;
  for (int i = 0; i < 300; ++i) nested += "<n>";
  for (int i = 0; i < 300; ++i) nested += "</n>";
  // First come bad references: an unknown entity, a bare &, and code points XML does not allow,
  // such as a surrogate or 110000, one past the last. Then bad bytes: a control character, a
  // cut-off sequence, an overlong form and an encoded surrogate. The rest break the structure,
  // with open sections, a document type, something after the root, tags that do not match, or
  // faulty attributes and names.
  for (const std::string& bad : {
           doc("a &unknown; b"), doc("a & b"), doc("a &#0; b"), doc("a &#xD800; b"), doc("a &#x110000; b"),
           doc("a &#12"), doc("a \x01 b"), doc("a \xC3 b"), doc("a \xC0\xAF b"), doc("a \xED\xA0\x80 b"),
           doc("x<!-- a -- b -->"), doc("x<!-- unended"), doc("x<![CDATA[unended"), doc("x<!ENTITY e 'v'>"),
           doc("v", "<!DOCTYPE x [<!ENTITY e \"v\">]>%"), doc("v", "%<second/>"), doc("v", "%trailing"),
           doc("v", "<a>%</b>"), std::string("<INSTANCE CLASSNAME=\"X\" CLASSNAME=\"Y\"/>"),
           std::string("<INSTANCE CLASSNAME=X/>"), std::string("<INSTANCE CLASSNAME=\"X<\"/>"),
           std::string("<INSTANCE CLASSNAME=\"X\"CLASSORIGIN=\"Y\"/>"), std::string("<1INSTANCE/>"),
           std::string(""), std::string("just text"), nested}) {
    std::vector<std::shared_ptr<cim::object>> none;
    EXPECT_FALSE(cim::from_xml(bad, &none)) << bad;
  }
}

// Fixture for tests that go through cim::services. Its tests lay out the repository with write(),
// open a namespace with connect() and mostly read the answers as a list of strings through
// names().
class cim_repository : public host_root_fixture {
 protected:
  // rel is relative to the cim directory of the host root. The directories are made first because
  // ofstream makes none. The stream is a temporary, so the file is complete and closed when the
  // call returns, and an older one is replaced.
  void write(const std::string& rel, const std::string& text) {
    const std::string p = _root + "/cim/" + rel;
    plat::make_dirs(p.substr(0, p.rfind('/')));
    std::ofstream(p) << text;
  }
  std::shared_ptr<cim::services> connect(const char* ns = "\\root\\cimv2") {
    std::shared_ptr<cim::services> s;
    // EXPECT and not ASSERT, since gtest's ASSERT macros work only in functions returning void.
    // After a failure s may be null, which is why several tests check it before use.
    EXPECT_EQ(cim::services::connect(".", nullptr, nullptr, ns, &s), cim::S_OK);
    return s;
  }
  // Runs the query and gives one property of each object, in the order of the enumeration. A
  // failed query is reported here and gives an empty list when no enumerator was set.
  std::vector<std::string> names(cim::services& s, const std::string& wql, const char* prop = "__RELPATH") {
    std::unique_ptr<cim::enumerator> e;
    EXPECT_EQ(s.exec_query(wql, &e), cim::S_OK) << wql;
    std::vector<std::string> out;
    std::shared_ptr<cim::object> o;
    while (e && e->next(&o) == cim::S_OK) {
      // A new value for each object, so that one without the property adds its own empty text and
      // not the text of the object before.
      cim::value v;
      o->get(prop, &v);
      out.push_back(v.as_text());
    }
    return out;
  }
};

TEST_F(cim_repository, NamespacesClassesAndFaults) {
  std::shared_ptr<cim::services> s;
  // A namespace without a directory and a path that steps upwards with .. get the same answer.
  EXPECT_EQ(cim::services::connect(".", nullptr, nullptr, "\\root\\nothing", &s), cim::WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(cim::services::connect(".", nullptr, nullptr, "\\root\\..\\x", &s), cim::WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(cim::services::connect("elsewhere", nullptr, nullptr, "\\root\\cimv2", &s), cim::RPC_S_SERVER_UNAVAILABLE);
  write("root/microsoft/windows/deduplication/classes.xml",
        "<CIM><CLASS NAME=\"MSFT_DedupVolume\"><PROPERTY NAME=\"VolumeId\" TYPE=\"string\"><QUALIFIER "
        "NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY></CLASS></CIM>");
  auto root = connect("\\root");
  // cimv2 is listed although this test has written nothing for it, while microsoft comes from the
  // directory just made. Only direct children are listed, so windows and deduplication do not
  // appear.
  EXPECT_EQ(names(*root, "select * from __NAMESPACE", "Name"), (std::vector<std::string>{"cimv2", "microsoft"}));
  // A namespace the file names keeps its case, its directory's name not listed again.
  write("root/microsoft/instances.xml",
        "<CIM><INSTANCE CLASSNAME=\"__NAMESPACE\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>Windows</VALUE>"
        "</PROPERTY></INSTANCE></CIM>");
  // An empty document is enough: the directory itself makes sqlserver a namespace.
  write("root/microsoft/sqlserver/classes.xml", "<CIM/>");
  EXPECT_EQ(names(*connect("\\root\\Microsoft"), "select * from __NAMESPACE", "Name"),
            (std::vector<std::string>{"Windows", "sqlserver"}));
  auto dedup = connect("\\Root\\Microsoft\\Windows\\Deduplication");
  EXPECT_EQ(names(*dedup, "select * from meta_class where __superclass is null", "__CLASS"),
            (std::vector<std::string>{"__SystemClass", "CIM_ManagedElement", "MSFT_DedupVolume"}));  // names without case
  auto cimv2 = connect();
  // Counts the classes directly beneath CIM_ManagedElement; adding another one to cimv2 changes
  // this number.
  EXPECT_EQ(names(*cimv2, "select * from meta_class where __superclass is 'CIM_ManagedElement'", "__CLASS").size(), 7u);
  std::unique_ptr<cim::enumerator> e;
  EXPECT_EQ(cimv2->exec_query("select * from No_Such", &e), cim::WBEM_E_INVALID_CLASS);
  EXPECT_EQ(cimv2->exec_query("select Name from Win32_Service", &e), cim::WBEM_E_INVALID_QUERY);
  // Written after cimv2 was connected, and still obeyed by its next query: the faults are not
  // fixed at the time of connecting. Each line names a call, what it is called with and the code
  // to return.
  write("faults.cfg", "exec_query Win32_Service 0x80041001\nconnect \\root\\cimv2 0x80041003\n");
  EXPECT_EQ(cimv2->exec_query("select * from Win32_Service", &e), cim::WBEM_E_FAILED);
  EXPECT_EQ(cim::services::connect(".", nullptr, nullptr, "\\root\\cimv2", &s), cim::WBEM_E_ACCESS_DENIED);
}

TEST_F(cim_repository, InstancesPathsAssociationsAndJobs) {
  // Two instances and an association that ties them together. One reference is a full path with a
  // server and namespace, the other a relative path with an unquoted number; both must lead to
  // their instance.
  write("root/cimv2/instances.xml", R"(<CIM>
<INSTANCE CLASSNAME="Win32_NetworkAdapter"><PROPERTY NAME="DeviceID" TYPE="string"><VALUE>1</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Win32_NetworkAdapterConfiguration"><PROPERTY NAME="Index" TYPE="uint32"><VALUE>1</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Win32_NetworkAdapterSetting">
 <PROPERTY.REFERENCE NAME="Element"><VALUE.REFERENCE>\\X\root\cimv2:Win32_NetworkAdapter.DeviceID="1"</VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="Setting"><VALUE.REFERENCE>Win32_NetworkAdapterConfiguration.Index=1</VALUE.REFERENCE></PROPERTY.REFERENCE>
</INSTANCE></CIM>)");
  auto s = connect();
  std::shared_ptr<cim::object> o;
  ASSERT_EQ(s->get_object("Win32_NetworkAdapter.DeviceID=\"1\"", &o), cim::S_OK);
  cim::value v;
  ASSERT_TRUE(o->get("__PATH", &v));
  // Compared from the colon on, because the part before it names the host and namespace.
  EXPECT_EQ(v.s.substr(v.s.find(':')), ":Win32_NetworkAdapter.DeviceID=\"1\"");
  ASSERT_TRUE(o->get("__DERIVATION", &v));
  // The derivation lists the ancestors only, without the class itself.
  ASSERT_EQ(v.items.size(), 1u);
  EXPECT_EQ(v.items[0].s, "CIM_ManagedElement");
  EXPECT_EQ(s->get_object("Win32_NetworkAdapter.DeviceID=\"2\"", &o), cim::WBEM_E_NOT_FOUND);
  // The starting path is relative while the association stores it with \\X\root\cimv2 before it,
  // so the two are matched as paths and not as text. The answer is the object at the other end;
  // its key is an integer and is therefore printed without quotes.
  EXPECT_EQ(names(*s, "Associators of {Win32_NetworkAdapter.DeviceID=\"1\"}"),
            (std::vector<std::string>{"Win32_NetworkAdapterConfiguration.Index=1"}));
  EXPECT_EQ(names(*s, "Associators of {Win32_NetworkAdapter.DeviceID=\"1\"} where ResultClass=Win32_Service").size(), 0u);
  // References gives the association itself, not the far object. The class filter leaves it out
  // here, and without the filter, below, it is the one result.
  EXPECT_EQ(names(*s, "References of {Win32_NetworkAdapterConfiguration.Index=1} where ResultClass=CIM_ManagedElement")
                .size(),
            0u);
  EXPECT_EQ(names(*s, "References of {Win32_NetworkAdapterConfiguration.Index=1}").size(), 1u);
  std::unique_ptr<cim::enumerator> e;
  // The parser accepts the empty path, so the error comes from running the query and is about the
  // path, not the query.
  EXPECT_EQ(s->exec_query("Associators of {}", &e), cim::WBEM_E_INVALID_OBJECT_PATH);

  // add_job gives back the path under which the job can be fetched. Of each step, the first value
  // is read below as JobState and the last as ErrorDescription.
  const std::string job = cim::add_job("\\root\\cimv2", "j1", {{4, 0, ""}, {10, 32, "it broke"}});
  // Each fetch shows the next step, and the last step stays: 4, then 10, then 10 again. A script
  // that polls the job thus sees it finish and remain finished.
  for (int expect : {4, 10, 10}) {
    ASSERT_EQ(s->get_object(job, &o), cim::S_OK);
    ASSERT_TRUE(o->get("JobState", &v));
    EXPECT_EQ(v.i, expect);
  }
  ASSERT_TRUE(o->get("ErrorDescription", &v));
  EXPECT_EQ(v.s, "it broke");
  // An id with directory steps in it must not lead to an object.
  EXPECT_NE(s->get_object("CIM_ConcreteJob.InstanceID=\"../../x\"", &o), cim::S_OK);
}

}  // namespace

namespace {

// The storage associations of platform/vss, seen and changed through WMI.
class cim_shadow_storage : public cim_repository {
 protected:
  const std::string c_guid = "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
  // The base SetUp goes first, as everything below is written beneath _root. It leaves two volumes
  // and one association: shadow copies of C: kept on D:.
  void SetUp() override {
    cim_repository::SetUp();
    // Three names for two directories: C: and the GUID name share drives/C.
    std::ofstream(_root + "/" + plat::volumes_file_name)
        << "C: = drives/C\nD: = drives/D\nVolume{0c0c0c0c-0000-0000-0000-00000000000c} = drives/C\n";
    std::ofstream(_root + "/volume_facts.cfg") << "C: vss=software\nD: vss=software\n";
    plat::make_dirs(_root + "/vss");
    // One record of fields parted by tabs. The maximum is 1 GiB (1073741824 bytes), and the tests
    // expect these three numbers back unchanged.
    std::ofstream(_root + "/vss/storage.cfg")
        << "storage\tvolume=C:\\\tdiff=D:\\\tmax=1073741824\tallocated=4096\tused=1024\n";
  }
  std::string text(const cim::object& o, const char* name) {
    cim::value v;
    // A missing property and a null one both read <null>, which keeps them apart from an empty
    // string.
    return o.get(name, &v) && !v.null ? v.as_text() : "<null>";
  }
  // "C:" for the association's volume, through its reference.
  std::string letter(cim::services& s, const cim::object& assoc, const char* prop) {
    std::shared_ptr<cim::object> vol;
    cim::value ref;
    if (!assoc.get(prop, &ref) || s.get_object(ref.s, &vol) != cim::S_OK) return "<none>";
    return text(*vol, "DriveLetter");
  }
  // Queries anew on each call, so a test that calls it after a change sees the changed state and
  // not its earlier list.
  std::vector<std::shared_ptr<cim::object>> associations(cim::services& s) {
    std::unique_ptr<cim::enumerator> e;
    EXPECT_EQ(s.exec_query("SELECT * FROM Win32_ShadowStorage", &e), cim::S_OK);
    std::vector<std::shared_ptr<cim::object>> out;
    std::shared_ptr<cim::object> o;
    while (e && e->next(&o) == cim::S_OK) out.push_back(o);
    return out;
  }
};

TEST_F(cim_shadow_storage, VolumesAndAssociationsComeFromTheDriveTableAndTheStorageFile) {
  auto s = connect();
  ASSERT_TRUE(s);
  // C: and the GUID name on its directory are one volume.
  const auto letters = names(*s, "select * from Win32_Volume", "DriveLetter");
  EXPECT_EQ(letters, (std::vector<std::string>{"C:", "D:"}));
  // The volume is identified by its GUID name even when it is looked up by its letter.
  EXPECT_EQ(names(*s, "select * from Win32_Volume where DriveLetter = 'C:'", "DeviceID"),
            std::vector<std::string>{c_guid});

  const auto list = associations(*s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(letter(*s, *list[0], "Volume"), "C:");
  EXPECT_EQ(letter(*s, *list[0], "DiffVolume"), "D:");
  EXPECT_EQ(text(*list[0], "MaxSpace"), "1073741824");
  EXPECT_EQ(text(*list[0], "AllocatedSpace"), "4096");
  EXPECT_EQ(text(*list[0], "UsedSpace"), "1024");
  cim::value ref;
  ASSERT_TRUE(list[0]->get("Volume", &ref));
  // Win32_Volume.DeviceID= is 22 characters long; the quoted, escaped volume name follows it.
  EXPECT_EQ(ref.s.substr(0, 22), "Win32_Volume.DeviceID=");
}

TEST_F(cim_shadow_storage, CreateAnswersTheMethodsReturnValues) {
  auto s = connect();
  ASSERT_TRUE(s);
  std::shared_ptr<cim::object> cls;
  ASSERT_EQ(s->get_object("Win32_ShadowStorage", &cls), cim::S_OK);
  // Checked before the loop uses methods["Create"], because [] would add an empty entry for a
  // missing name and its null first would then be used.
  ASSERT_TRUE(cls->methods.count("Create"));
  // The rows run in order on the same storage file. The sixth creates an association for D:, and
  // so the seventh is answered 5 although it names another diff volume. The number
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and is refused like a word.
  struct row {
    const char* volume;
    const char* diff;
    const char* max;  // null: not given
    int64_t rv;
  } rows[] = {
      {"C:\\", "D:\\", "314572800", 5},  // C: has one already
      {"Q:\\", "D:\\", "314572800", 3},  // not in the drive table
      {"D:\\dir", "D:\\", "314572800", 2},
      {"D:\\", "D:\\", "lots", 2},
      {"D:\\", "D:\\", "18446744073709551616", 2},
      {"D:\\", "D:\\", "314572800", 0},
      {"D:\\", "C:\\", nullptr, 5},
  };
  for (const auto& r : rows) {
    auto in = cls->methods["Create"].first->spawn_instance();
    in->set("Volume", cim::value::text(r.volume));
    in->set("DiffVolume", cim::value::text(r.diff));
    // A null leaves the parameter unset instead of setting it empty. The number is given as text
    // marked CIM_UINT64, the way 64-bit integers travel in WMI.
    if (r.max) in->set("MaxSpace", cim::value::text(r.max, cim::CIM_UINT64));
    std::shared_ptr<cim::object> out;
    // The call itself succeeds even when the method refuses: the refusal is in ReturnValue only.
    ASSERT_EQ(s->exec_method("Win32_ShadowStorage", "Create", in.get(), &out), cim::S_OK) << r.volume;
    ASSERT_TRUE(out);
    cim::value rv;
    ASSERT_TRUE(out->get("ReturnValue", &rv));
    EXPECT_EQ(rv.i, r.rv) << r.volume << " " << r.diff << " " << (r.max ? r.max : "");
  }
  const auto list = associations(*s);
  // Only the row answered 0 has added anything: the one from SetUp and the new one for D: make
  // two.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(letter(*s, *list[1], "Volume"), "D:");
  EXPECT_EQ(text(*list[1], "MaxSpace"), "314572800");
}

TEST_F(cim_shadow_storage, PutChangesTheMaximumAndDeleteRemovesTheAssociation) {
  auto s = connect();
  ASSERT_TRUE(s);
  auto list = associations(*s);
  ASSERT_EQ(list.size(), 1u);
  // A copy of the whole instance. It keeps its Volume reference, by which put finds the
  // association to change.
  cim::object changed = *list[0];
  // 2 GiB, one more than a signed 32-bit integer can hold.
  changed.set("MaxSpace", cim::value::text("2147483648", cim::CIM_UINT64));
  ASSERT_EQ(s->put(changed), cim::S_OK);
  list = associations(*s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text(*list[0], "MaxSpace"), "2147483648");

  // An instance of a volume without association is not created by PutInstance.
  std::shared_ptr<cim::object> d;
  // at(0) throws when the query finds no volume, which gtest reports as a failure, where [0] would
  // read past the end.
  ASSERT_EQ(s->get_object(names(*s, "select * from Win32_Volume where DriveLetter = 'D:'", "__RELPATH").at(0), &d),
            cim::S_OK);
  cim::object other = changed;
  cim::value d_ref;
  ASSERT_TRUE(d->get("__RELPATH", &d_ref));
  other.set("Volume", cim::value::text(d_ref.s, cim::CIM_REFERENCE));
  EXPECT_EQ(s->put(other), cim::WBEM_E_NOT_FOUND);
  // Starts again from the copy with the existing volume, so that the maximum is the only thing
  // wrong.
  other = changed;
  other.set("MaxSpace", cim::value::text("-1", cim::CIM_UINT64));
  EXPECT_EQ(s->put(other), cim::WBEM_E_INVALID_PARAMETER);

  // The path is taken from the instance before it is deleted, and used again afterwards to show
  // that a second delete finds nothing.
  cim::value rel;
  ASSERT_TRUE(list[0]->get("__RELPATH", &rel));
  EXPECT_EQ(s->delete_instance(rel.s), cim::S_OK);
  EXPECT_TRUE(associations(*s).empty());
  EXPECT_EQ(s->delete_instance(rel.s), cim::WBEM_E_NOT_FOUND);
  // A Volume key that is no volume's path is an error in the path, not an association that was not
  // found.
  EXPECT_EQ(s->delete_instance("Win32_ShadowStorage.Volume=\"x\""), cim::WBEM_E_INVALID_OBJECT_PATH);
}

// Sets up three services in the service manager and one in the repository's file, then checks
// which of them Win32_Service lists and how their settings are worded.
TEST_F(cim_repository, ServicesComeFromTheServiceManagerBesideTheFiles) {
  plat::make_dirs(_root + "/services");
  std::ofstream(_root + "/services/backend") << "standin\n";
  struct row_s {
    const char* name;
    uint32_t type, start;
    const char* account;
  } rows[] = {
      {"Web", plat::scm::SERVICE_WIN32_SHARE_PROCESS, plat::scm::SERVICE_AUTO_START, ".\\web"},
      {"Disk", plat::scm::SERVICE_KERNEL_DRIVER, plat::scm::SERVICE_BOOT_START, ""},
      {"Agent", plat::scm::SERVICE_WIN32_OWN_PROCESS, plat::scm::SERVICE_DISABLED, ""},
  };
  for (const row_s& r : rows) {
    plat::scm::service_config_s c;
    c.name = r.name;
    c.display_name = std::string(r.name) + " display";
    c.command_line = "\"/opt/x\"";
    c.service_type = r.type;
    c.start_type = r.start;
    c.account = r.account;
    ASSERT_TRUE(plat::scm::create_service(c));
  }
  ASSERT_TRUE(plat::scm::set_start_script("Web", {0, 0}));
  // Web is the only one started, so it is the only one expected as Running below.
  ASSERT_TRUE(plat::scm::start_service("Web", {}));
  write("root/cimv2/instances.xml",
        "<CIM><INSTANCE CLASSNAME=\"Win32_Service\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>vmms</VALUE>"
        "</PROPERTY></INSTANCE></CIM>");
  auto s = connect();
  std::vector<std::string> rows_seen;
  // One query for each property, its values put one after the other: six groups, each in the same
  // order of services.
  for (const char* prop : {"Name", "State", "StartMode", "StartName", "ServiceType", "Started"})
    for (const std::string& v : names(*s, "select * from Win32_Service", prop)) rows_seen.push_back(v);
  // The file's instance comes first, then the manager's services by name, not in the order of
  // creation. Disk is missing because it is a driver. vmms has only a Name, so its other values
  // are empty. Agent was created without an account and shows LocalSystem.
  EXPECT_EQ(rows_seen, (std::vector<std::string>{"vmms", "Agent", "Web",                          //
                                                 "", "Stopped", "Running",                        //
                                                 "", "Disabled", "Auto",                          //
                                                 "", "LocalSystem", ".\\web",                     //
                                                 "", "Own Process", "Share Process",              //
                                                 "", "FALSE", "TRUE"}));
  // vmms has no State and so does not match, just like the stopped Agent.
  EXPECT_EQ(names(*s, "select * from Win32_Service where State = 'Running'", "Name"),
            (std::vector<std::string>{"Web"}));
}

TEST_F(cim_repository, AdapterClassesComeFromTheAdapterTableAndTheirMethodsWriteIt) {
  plat::make_dirs(_root + "/network");
  // Two adapters, 7 and 8. The second has a ReturnValue recorded, which its methods are to answer.
  std::ofstream(_root + "/network/adapters.cfg")
      << "[7]\nGUID = {A}\nMAC = 00:15:5D:01:02:03\nNetConnectionStatus = 2\nIPAddress = 10.0.0.5\n"
         "IPSubnet = 255.0.0.0\n[8]\nReturnValue = 70\n";
  auto s = connect();
  // The status is a number in the class and quoted text in the query; the two still compare equal.
  EXPECT_EQ(names(*s, "select * from Win32_NetworkAdapter where NetConnectionStatus = '2'", "DeviceID"),
            (std::vector<std::string>{"7"}));
  // The configuration's Index is the adapter's place in the table, counted from 0, and not its
  // DeviceID: adapter 7 has Index 0 and adapter 8 has Index 1.
  EXPECT_EQ(names(*s, "Associators of {Win32_NetworkAdapter.DeviceID=\"7\"} where "
                      "ResultClass=Win32_NetworkAdapterConfiguration"),
            (std::vector<std::string>{"Win32_NetworkAdapterConfiguration.Index=0"}));
  // The cases build on each other. The first stores 2; the others must leave it at 2, whether the
  // value is out of range (5), missing, or meant for the other adapter, which answers its recorded
  // 70.
  struct case_s {
    const char* target;
    const char* method;
    int64_t netbios;  // -1: no parameter
    int64_t return_value;
    uint32_t kept;  // the first adapter's setting afterwards
  } cases[] = {
      {"Win32_NetworkAdapterConfiguration.Index=0", "SetTcpipNetbios", 2, 0, 2},
      {"Win32_NetworkAdapterConfiguration.Index=0", "SetTcpipNetbios", 5, 87, 2},
      {"Win32_NetworkAdapterConfiguration.Index=0", "SetTcpipNetbios", -1, 87, 2},
      {"Win32_NetworkAdapterConfiguration.Index=1", "SetTcpipNetbios", 1, 70, 2},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.netbios));
    cim::object in;
    // With -1 the object is passed without the parameter, so the method itself has to notice that
    // it is missing.
    if (c.netbios >= 0) in.set("TcpipNetbiosOptions", cim::value::integer(c.netbios, cim::CIM_UINT32));
    std::shared_ptr<cim::object> out;
    ASSERT_EQ(s->exec_method(c.target, c.method, &in, &out), cim::S_OK);
    cim::value rv;
    ASSERT_TRUE(out && out->get("ReturnValue", &rv));
    EXPECT_EQ(rv.i, c.return_value);
    // Read from the table again and not through WMI, which shows that the method has written the
    // file.
    EXPECT_EQ(plat::netcfg::read_adapters()[0].netbios, c.kept);
  }
  std::shared_ptr<cim::object> out;
  // A text for the integer parameter is converted as Put converts it; a text that is no number is refused.
  // The method's name is matched in any case.
  for (const char* text : {"1", "x1", ""}) {
    // The text 1 comes first and is stored. The two refused texts after it must leave that 1 in
    // place.
    cim::object in;
    in.set("TcpipNetbiosOptions", cim::value::text(text));
    const cim::HRESULT hr = s->exec_method("Win32_NetworkAdapterConfiguration.Index=0", "SetTCPIPNetBIOS", &in, &out);
    // The empty text is safe to look at here: its first character is the ending zero, which is not
    // 1.
    EXPECT_EQ(hr, *text == '1' ? cim::S_OK : cim::WBEM_E_TYPE_MISMATCH) << text;
    EXPECT_EQ(plat::netcfg::read_adapters()[0].netbios, 1u) << text;
  }
  // The table has places 0 and 1 only. The missing instance is reported by the call itself, with
  // no ReturnValue involved.
  EXPECT_EQ(s->exec_method("Win32_NetworkAdapterConfiguration.Index=2", "SetTcpipNetbios", nullptr, &out),
            cim::WBEM_E_NOT_FOUND);
  // The second adapter still has 0: the call answered with 70 did not store its 1.
  EXPECT_EQ(plat::netcfg::read_adapters()[1].netbios, 0u);
}

}  // namespace

// The operating system's Version is the host's recorded one, as a script
// reading Win32_OperatingSystem sees it (the default host: 2012 R2).
TEST_F(cim_repository, TheOperatingSystemsVersionIsTheHostsRecord) {
  // The case without a file has to come first, since a host_facts.cfg once written stays for the
  // cases after it. A version of two parts is filled up to three, so 6.1 is reported as 6.1.0.
  const struct {
    const char* facts;  // host_facts.cfg, null: none
    const char* version;
  } cases[] = {{nullptr, "6.3.9600"}, {"version = 5.0.2195\n", "5.0.2195"}, {"version = 6.1\n", "6.1.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    if (c.facts) std::ofstream(_root + "/host_facts.cfg") << c.facts;
    // Connects anew for each case, after the facts are written.
    auto s = connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(names(*s, "select * from Win32_OperatingSystem", "Version"), std::vector<std::string>{c.version});
  }
}

namespace {
// Whether the classes are made is the process's: the first query must be the test's own.
HA_TEST_OWN_PROCESS(cim_on_demand);
}  // namespace

// The virtualization namespaces' classes are made by their first query: a file
// server's scenario asks root\cimv2 for the page files, which does not make them.
TEST(cim_on_demand, the_virtualization_classes_are_made_by_their_first_query) {
  std::shared_ptr<cim::services> s;
  std::unique_ptr<cim::enumerator> e;
  ASSERT_EQ(cim::services::connect(".", nullptr, nullptr, "\\root\\cimv2", &s), cim::S_OK);
  EXPECT_EQ(s->exec_query("select * from Win32_PageFile", &e), cim::S_OK);
  // Even listing the top classes of root\cimv2 must not make the virtualization classes.
  EXPECT_EQ(s->exec_query("select * from meta_class where __superclass is null", &e), cim::S_OK);
  EXPECT_FALSE(cim::virtualization_schema_made());
  // A namespace needs its directory before it can be connected to. This test has no fixture, so it
  // asks host_path for the place.
  plat::make_dirs(plat::host_path("cim/root/virtualization/v2"));
  ASSERT_EQ(cim::services::connect(".", nullptr, nullptr, "\\root\\virtualization\\v2", &s), cim::S_OK);
  // Succeeds although no instance was written: the class is known by the time the query looks for
  // it.
  EXPECT_EQ(s->exec_query("select * from Msvm_ComputerSystem", &e), cim::S_OK);
  EXPECT_TRUE(cim::virtualization_schema_made());
}
