/*
 * Drives the WMI client against a small XML repository written under the fixture's host root. Data
 * flows from a server_connection into a query proxy, whose text selects objects that next() hands
 * out as shared handles; method calls are prepared on a proxy, sent to a registered provider and
 * judged through a method_result. execute() must come before next(), and a proxy is read again
 * only after another execute(). The tests control the far side through the repository files, the
 * provider's answer function and scripted jobs, and a sleep recorder makes the waiting for jobs
 * countable.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cim/cim.h"
#include "host_root_fixture.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "sleep_recorder.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wmi.h"
#include "system_wrappers/wmi_query.h"
#include "test_process.h"

namespace {

using namespace win32::wmi;

// Nothing reads this constant; its initialiser exists to register the watch without any test
// calling it. The state is "plain" as long as plat::clock() is the real clock object.
[[maybe_unused]] const bool sleep_watched =
    ha_test::watch_state("win32 sleep", [] { return std::string(&plat::clock() != &plat::real_clock() ? "replaced" : "plain"); });

// A small repository: a class with a key of awkward values, a method class,
// its provider, and the sleeps it makes recorded.
class wmi_client : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Test_Item inherits Caption and Description from CIM_ManagedElement, which the property
    // listing relies on. The parameters of Run cover a number, a string array, a byte array, an
    // embedded instance and output values, while Toggle has no parameters at all.
    write("root/cimv2/classes.xml", R"(<CIM>
<CLASS NAME="Test_Item" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="Size" TYPE="uint32"/>
</CLASS>
<CLASS NAME="Test_Manager">
 <PROPERTY NAME="Id" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <METHOD NAME="Run" TYPE="uint32">
  <PARAMETER NAME="Mode" TYPE="sint32"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
  <PARAMETER.ARRAY NAME="Names" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER.ARRAY>
  <PARAMETER.ARRAY NAME="KeyFile" TYPE="uint8"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER.ARRAY>
  <PARAMETER NAME="Setting" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER><QUALIFIER NAME="EmbeddedInstance" TYPE="string"><VALUE>Test_Item</VALUE></QUALIFIER></PARAMETER>
  <PARAMETER.REFERENCE NAME="Job"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER.REFERENCE>
  <PARAMETER NAME="ErrorDescription" TYPE="string"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
 </METHOD>
 <METHOD NAME="Toggle" TYPE="boolean"/>
</CLASS></CIM>)");
    // The names differ just where escaping matters: one backslash against two, and a literal
    // percent sign against an x. "50x_off[1]" would also match a search for "%_off[" if the
    // percent sign stayed a wildcard. "first" stands before "second" because the method test
    // relies on that order.
    write("root/cimv2/instances.xml", R"(<CIM>
<INSTANCE CLASSNAME="Test_Item"><PROPERTY NAME="Name" TYPE="string"><VALUE>it's a\b</VALUE></PROPERTY>
 <PROPERTY NAME="Size" TYPE="uint32"><VALUE>1</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Test_Item"><PROPERTY NAME="Name" TYPE="string"><VALUE>it's a\\b</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Test_Item"><PROPERTY NAME="Name" TYPE="string"><VALUE>50%_off[1]</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Test_Item"><PROPERTY NAME="Name" TYPE="string"><VALUE>50x_off[1]</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Test_Item"><PROPERTY NAME="Name" TYPE="string"><VALUE>50%yoff1]</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Test_Manager"><PROPERTY NAME="Id" TYPE="string"><VALUE>first</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="Test_Manager"><PROPERTY NAME="Id" TYPE="string"><VALUE>second</VALUE></PROPERTY></INSTANCE>
</CIM>)");
  }
  // Creates the parent folders and replaces the file's earlier content, so writing an empty text
  // to faults.cfg removes the fault set before.
  void write(const std::string& rel, const std::string& text) {
    const std::string p = _root + "/cim/" + rel;
    plat::make_dirs(p.substr(0, p.rfind('/')));
    std::ofstream(p) << text;
  }
  static std::string text(const VARIANT& v) { return wstring_to_utf8(v.bstrVal); }
  // Reads from the cursor's present position to its end, so the proxy needs another execute()
  // before it can yield objects again. The property must be a string, since text() reads bstrVal
  // without looking at the type.
  static std::vector<std::string> names(server_proxy& q, const char16_t* prop = u"Name") {
    std::vector<std::string> out;
    for (obj_handle h = q.next(); !h.empty(); h = q.next()) {
      VARIANT v;
      h.get(prop, v);
      out.push_back(text(v));
    }
    return out;
  }
};

// Leaves everything but the class name to server_proxy; the name becomes the source in "select *
// from Test_Item".
class test_item_query : public server_proxy {
 public:
  using server_proxy::server_proxy;
  _bstr_t class_name() const override { return _bstr_t(u"Test_Item"); }
};
class manager_query : public server_proxy {
 public:
  using server_proxy::server_proxy;
  _bstr_t class_name() const override { return _bstr_t(u"Test_Manager"); }
};

// The provider of Test_Manager: records what arrives, answers as told.
struct manager_provider : cim::provider {
  std::string target;
  // A copy of the input object, so a test can inspect it after the call has returned; null when
  // the call brought no input.
  std::shared_ptr<cim::object> received;
  // When empty, invoke() succeeds without setting an output object, which is the "no output
  // object" case of the outcome table.
  std::function<void(cim::object&)> answer;
  // Adds no instances; the Test_Manager objects used by the tests are those in instances.xml.
  cim::HRESULT enumerate(std::vector<std::shared_ptr<cim::object>>*) override { return cim::S_OK; }
  cim::HRESULT invoke(const cim::object_path& t, const std::string&, const cim::object* in,
                      std::shared_ptr<cim::object>* out) override {
    target = t.relpath();
    received = in ? std::make_shared<cim::object>(*in) : nullptr;
    if (!answer) return cim::S_OK;
    *out = std::make_shared<cim::object>();
    (*out)->class_name = "__PARAMETERS";
    answer(**out);
    return cim::S_OK;
  }
};

TEST_F(wmi_client, QueryTextsAreWhatTheRepositoryAccepts) {
  const server_connection c = connect_local(u"\\root\\cimv2");
  // The template number chooses the class: the expected texts below show 343 as Win32_Service, 297
  // as Win32_Process and 432 as MSFT_DedupVolume.
  basic_query<343> services(c);
  services.where_equal(u"Name", u"vmms");
  basic_query<297> processes(c);
  processes.where_equal(u"caption", u"explorer.exe");
  basic_query<432> dedup(c);
  test_item_query both(c);
  // Added first but expected last: equality conditions come before the like conditions, each name
  // once and in character order. The calls C, B, A, a, B thus give A, B, a and then C.
  both.where_like(u"C", u"c");
  both.where_equal(u"B", u"b");
  both.where_equal(u"A", u"a");
  both.where_equal(u"a", u"lower");  // differs only in case: after every capital
  both.where_equal(u"B", u"b2");     // a later value replaces the earlier
  namespace_of spaces(c);
  spaces.where_equal(u"Name", u"cimv2");
  class_of roots(c);
  class_of subclasses(c);
  subclasses.superclass = u"CIM_ManagedElement";
  class_of every(c);
  // A recursive class query drops the superclass condition, so the value set next has no effect on
  // the text. Without the flag, an unset superclass asks for root classes with "is null".
  every.recursive = true;
  every.superclass = u"ignored";
  class_of every_named(c);
  every_named.recursive = true;
  every_named.where_like(u"__CLASS", u"Win32");
  const _bstr_t path(u"Win32_NetworkAdapter.DeviceID=\"1\"");
  associators_of plain(c, path);
  associators_of result(c, path);
  result.set_result_class(u"Win32_NetworkAdapterConfiguration");
  associators_of assoc(c, path);
  assoc.assoc_class = u"Win32_NetworkAdapterSetting";
  // An empty path still gives a text the parser accepts; the failure shows only when the query is
  // executed.
  associators_of empty(c, _bstr_t(u""));
  references_of refs(c, path);
  refs.assoc_class = u"Win32_NetworkAdapterSetting";
  refs.result_class = u"Win32_NetworkAdapterSetting";
  struct row {
    server_proxy* q;
    const char16_t* kind;
    std::u16string text;
  } rows[] = {
      {&services, u"<unspecified>", u"select * from Win32_Service where Name = 'vmms'"},
      {&processes, u"<unspecified>", u"select * from Win32_Process where caption = 'explorer.exe'"},
      {&dedup, u"<unspecified>", u"select * from MSFT_DedupVolume"},
      {&both, u"<unspecified>", u"select * from Test_Item where A = 'a' and B = 'b2' and a = 'lower' and C like '%c%'"},
      {&spaces, u"Namespace", u"select * from __NAMESPACE where Name = 'cimv2'"},
      {&roots, u"Class", u"select * from meta_class where __superclass is null"},
      {&subclasses, u"Class", u"select * from meta_class where __superclass is 'CIM_ManagedElement'"},
      {&every, u"Class", u"select * from meta_class"},
      {&every_named, u"Class", u"select * from meta_class where __CLASS like '%Win32%'"},
      {&plain, u"Associators", u"Associators of {" + path.str() + u"}"},
      {&result, u"Associators",
       u"Associators of {" + path.str() + u"} where ResultClass=Win32_NetworkAdapterConfiguration"},
      {&assoc, u"Associators", u"Associators of {" + path.str() + u"} where  AssocClass=Win32_NetworkAdapterSetting"},
      {&empty, u"Associators", u"Associators of {}"},
      {&refs, u"References",
       u"References of {" + path.str() +
           u"} where ResultClass=Win32_NetworkAdapterSetting AssocClass=Win32_NetworkAdapterSetting"},
  };
  // Each text must equal the expected one exactly, including the double space before AssocClass,
  // and must also parse, so a change of wording cannot pass here while the repository rejects it.
  for (const auto& r : rows) {
    const std::string t = wstring_to_utf8(r.q->query_text());
    EXPECT_EQ(r.q->query_text(), r.text) << t;
    EXPECT_EQ(std::u16string(r.q->kind_name()), r.kind) << t;
    cim::wql_query parsed;
    EXPECT_EQ(cim::parse_wql(t, &parsed), cim::S_OK) << t;
  }
  // The numbers given to basic_query depend on positions in this table, so an entry inserted or
  // removed in between shifts the later classes. These two checks pin both positions.
  EXPECT_EQ(std::u16string(win32_class_names[0]), u"Win32_1394Controller");
  EXPECT_EQ(std::u16string(win32_class_names[434]), u"Win32_PnPSignedDriver");

  // What the relation queries find over the base schema.
  every_named.execute();
  EXPECT_EQ(names(every_named, u"__CLASS").size(), 9u);  // Win32_PageFile has no superclass here
  subclasses.execute();
  EXPECT_EQ(names(subclasses, u"__CLASS").size(), 8u);  // seven Win32 classes and Test_Item
  empty.execute();
  EXPECT_TRUE(empty.next().empty());
  EXPECT_NE(empty.cursor()->status, 0);
}

TEST_F(wmi_client, ValuesAreEscapedAndSelectOnlyThemselves) {
  const server_connection c = connect_local(u"\\root\\cimv2");
  // The C++ literals double each backslash, so the first value holds one and the second two; each
  // must find its own instance alone. If the quote in the last value ended the literal, the
  // condition after it would select all five items instead of none.
  struct row {
    bool like;
    std::u16string value;
    std::vector<std::string> found;
  } rows[] = {
      {false, u"it's a\\b", {"it's a\\b"}},
      {false, u"it's a\\\\b", {"it's a\\\\b"}},
      {true, u"%_off[", {"50%_off[1]"}},
      {false, u"x' or Name like '%", {}},  // no way out of the quotes
  };
  for (const auto& r : rows) {
    // A new proxy for each row, so that no condition from the previous row remains in the query.
    test_item_query q(c);
    if (r.like) {
      q.where_like(u"Name", r.value);
    } else {
      q.where_equal(u"Name", r.value);
    }
    q.execute();
    ASSERT_NE(q.cursor(), nullptr);
    EXPECT_EQ(q.cursor()->status, 0) << wstring_to_utf8(q.query_text());
    EXPECT_EQ(names(q), r.found) << wstring_to_utf8(q.query_text());
  }
}

TEST_F(wmi_client, CursorRules) {
  const server_connection c = connect_local(u"\\root\\cimv2");
  ASSERT_EQ(c.status, 0);
  test_item_query q(c);
  EXPECT_TRUE(q.next().empty());  // before execute
  q.execute();
  EXPECT_EQ(names(q).size(), 5u);
  EXPECT_TRUE(q.next().empty());  // after the end, every time
  EXPECT_TRUE(q.next().empty());
  EXPECT_EQ(q.cursor()->status, 0);

  // The fault hits the step after the first object: one next() still delivers, the second fails
  // and puts the code into the cursor's status. To the caller a failure looks like the end, an
  // empty handle, so the status has to be read to tell them apart.
  write("faults.cfg", "next Test_Item 0x80041001\n");
  q.execute();
  EXPECT_FALSE(q.next().empty());
  EXPECT_TRUE(q.next().empty());  // the failing step
  EXPECT_EQ(q.cursor()->status, cim::WBEM_E_FAILED);
  write("faults.cfg", "");
  EXPECT_TRUE(q.next().empty());  // sticky
  q.execute();                    // a new cursor
  EXPECT_EQ(names(q).size(), 5u);

  const server_connection missing = connect_local(u"\\root\\missing");
  EXPECT_EQ(missing.status, cim::WBEM_E_INVALID_NAMESPACE);
  EXPECT_FALSE(missing.services);
  // A proxy over a failed connection can still be called. execute() creates no cursor, so cursor()
  // is null and has no status to read, while next() and get_object() return empty handles.
  test_item_query none(missing);
  none.execute();
  EXPECT_EQ(none.cursor(), nullptr);
  EXPECT_TRUE(none.next().empty());
  EXPECT_TRUE(none.get_object(u"Test_Item.Name=\"x\"").empty());

  EXPECT_EQ(connect_host(u"nowhere", u"\\root\\cimv2").status, cim::RPC_S_SERVER_UNAVAILABLE);
  const server_connection with_password = connect_local(u"user", u"secret", u"\\root\\cimv2");
  EXPECT_EQ(with_password.password, nullptr);  // not kept past the connection
  EXPECT_EQ(std::u16string(with_password.user), u"user");

  // Handles share their object; the last copy releases it.
  obj_handle a = get_object(c, u"Test_Item.Name=\"50%_off[1]\"");
  ASSERT_FALSE(a.empty());
  {
    obj_handle b = a;
    obj_handle d;
    d = b;
    // Assigning a handle to itself must neither release the object nor raise the count, which
    // stays at three for a, b and d.
    d = d;
    EXPECT_EQ(a.holders(), 3);
  }
  EXPECT_EQ(a.holders(), 1);
  // Compared from the first colon on, which leaves out the part of the path in front of the class
  // name.
  EXPECT_EQ(wstring_to_utf8(a.path().str()).substr(wstring_to_utf8(a.path().str()).find(':')),
            ":Test_Item.Name=\"50%_off[1]\"");
}

TEST_F(wmi_client, MethodsAndTheirResults) {
  auto prov = std::make_shared<manager_provider>();
  cim::provider_scope registered("\\root\\cimv2", "Test_Manager", prov);
  const server_connection c = connect_local(u"\\root\\cimv2");
  manager_query q(c);

  // An empty target: the first object of the proxy's own query.
  method_call call = q.prepare_method(u"Run", obj_handle());
  EXPECT_EQ(wstring_to_utf8(call.object_path().str()).substr(wstring_to_utf8(call.object_path().str()).find(':')),
            ":Test_Manager.Id=\"first\"");
  ASSERT_FALSE(call.in_params().empty());
  call.set_param_int(u"Mode", 3);
  // An empty list must arrive as an array without items, not as a null value; the checks on
  // "Names" below tell the two apart.
  call.set_param_bstr_array(u"Names", {});
  const uint8_t key[] = {1, 2, 255};
  auto bytes = SafeArrayCreateVector(VT_UI1, 3);
  call.set_param_bytes(key, 3, bytes.get());
  // The provider looks at its answer only when exec_method() reaches it, so setting it after
  // prepare_method() is early enough.
  prov->answer = [](cim::object& o) { o.set("ReturnValue", cim::value::integer(0, cim::CIM_UINT32)); };
  method_result r = q.exec_method(call);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(prov->target, "Test_Manager.Id=\"first\"");
  ASSERT_TRUE(prov->received);
  cim::value v;
  ASSERT_TRUE(prov->received->get("Names", &v));
  EXPECT_EQ(v.cim_type, cim::CIM_STRING | cim::CIM_FLAG_ARRAY);
  EXPECT_FALSE(v.null);
  EXPECT_TRUE(v.items.empty());
  ASSERT_TRUE(prov->received->get("KeyFile", &v));
  EXPECT_EQ(v, cim::value::bytes({1, 2, 255}));
  ASSERT_TRUE(prov->received->get("Mode", &v));
  EXPECT_EQ(v.i, 3);

  // A named target, and an embedded instance passed as its text.
  const obj_handle second = q.get_object(u"Test_Manager.Id=\"second\"");
  // The path literal holds two backslashes, and the path syntax reads them as one escaped
  // backslash. This is therefore the item named with a single backslash, the one whose Size is 1.
  obj_handle item = get_object(c, u"Test_Item.Name=\"it's a\\\\b\"");
  ASSERT_FALSE(item.empty());
  method_call on_second = q.prepare_method(u"Run", second);
  // The parameter is declared as a string with an EmbeddedInstance qualifier. The client passes
  // XML text, and the provider receives an object equal to the original.
  on_second.set_param_bstr(u"Setting", get_object_text(item, false, false, true));
  q.exec_method(on_second);
  EXPECT_EQ(prov->target, "Test_Manager.Id=\"second\"");
  ASSERT_TRUE(prov->received->get("Setting", &v));
  ASSERT_EQ(v.cim_type, cim::CIM_OBJECT);
  EXPECT_TRUE(v.obj->same_as(*item.object()));

  // The outcomes, with the job polls seen through the sleep recorder.
  std::vector<uint32_t> sleeps;
  sleep_recorder_c recorder([&](uint32_t ms) { sleeps.push_back(ms); });
  // Each entry is the state, error code and text that one look at the job finds. 4 means still
  // running, so the first job is seen as 4, 4, 7 and needs two sleeps; the second is seen as 4, 10
  // and needs one.
  const std::string running = cim::add_job("\\root\\cimv2", "run1", {{4, 0, ""}, {4, 0, ""}, {7, 0, ""}});
  const std::string failing = cim::add_job("\\root\\cimv2", "fail1", {{4, 0, ""}, {10, 42, "disk gone"}});
  // Expected outcomes per answer. A Boolean is turned round into a code: true gives 0 and false
  // gives 1. For a job, the return value 4096 is replaced by the job's result: 0 when it
  // completes, or its final state 10 when it fails, with the job's own 42 in error_code. The first
  // two rows count as succeeded although they carry an error text.
  struct row {
    const char* what;
    std::function<void(cim::object&)> answer;
    bool succeeded;
    int32_t return_value;
    std::string error_text;
    int32_t error_code;
    size_t polls;
  } rows[] = {
      {"no output object", nullptr, true, 0, "The obj handle is not exist!", 0, 0},
      {"no ReturnValue", [](cim::object& o) { o.set("Other", cim::value::integer(1)); }, true, 0,
       "The obj handle is not exist!", 0, 0},
      {"Boolean true", [](cim::object& o) { o.set("ReturnValue", cim::value::boolean(true)); }, true, 0, "", 0, 0},
      {"Boolean false", [](cim::object& o) { o.set("ReturnValue", cim::value::boolean(false)); }, false, 1,
       "Error code is 1", 0, 0},
      {"plain error",
       [](cim::object& o) {
         o.set("ReturnValue", cim::value::integer(5, cim::CIM_UINT32));
         o.set("ErrorDescription", cim::value::text("ignored once judged"));
       },
       false, 5, "Error code is 5", 0, 0},
      {"job completes",
       [&](cim::object& o) {
         o.set("ReturnValue", cim::value::integer(4096, cim::CIM_UINT32));
         o.set("Job", cim::value::text(running, cim::CIM_REFERENCE));
       },
       true, 0, "", 0, 2},
      {"job fails",
       [&](cim::object& o) {
         o.set("ReturnValue", cim::value::integer(4096, cim::CIM_UINT32));
         o.set("Job", cim::value::text(failing, cim::CIM_REFERENCE));
       },
       false, 10, "disk gone", 42, 1},
  };
  for (const auto& row : rows) {
    // The list is shared by all rows, so each one must start from an empty list for its poll count
    // to be its own.
    sleeps.clear();
    prov->answer = row.answer;
    method_result res = q.exec_method(q.prepare_method(u"Run", second));
    EXPECT_EQ(res.succeeded(), row.succeeded) << row.what;
    EXPECT_EQ(res.return_value(), row.return_value) << row.what;
    EXPECT_EQ(res.error_text.ansi(), row.error_text) << row.what;
    EXPECT_EQ(res.error_code, row.error_code) << row.what;
    EXPECT_EQ(sleeps, std::vector<uint32_t>(row.polls, 1000)) << row.what;
  }

  // A job that never ends is given up after the bound, naming the job.
  sleeps.clear();
  // With a single entry the job stays in state 4 however often it is looked at.
  cim::add_job("\\root\\cimv2", "forever", {{4, 0, ""}});
  prov->answer = [&](cim::object& o) {
    o.set("ReturnValue", cim::value::integer(4096, cim::CIM_UINT32));
    o.set("Job", cim::value::text(cim::add_job("\\root\\cimv2", "forever", {{4, 0, ""}}), cim::CIM_REFERENCE));
  };
  method_result endless = q.exec_method(q.prepare_method(u"Run", second));
  EXPECT_EQ(method_result::default_max_polls, 3600u);  // an hour of one-second polls
  // The bound is set after exec_method() has returned and still takes effect, so the waiting
  // happens when the result is asked for, not during the call. Five looks at the job with a sleep
  // between each two make four sleeps of 1000 ms.
  endless.set_max_polls(5);
  EXPECT_FALSE(endless.succeeded());
  EXPECT_EQ(endless.return_value(), method_result::job_started);
  EXPECT_EQ(sleeps, std::vector<uint32_t>(4, 1000));
  EXPECT_NE(endless.error_text.ansi().find("forever"), std::string::npos);

  // A method the class lacks: nothing to call, and the outcome says so.
  method_call absent = q.prepare_method(u"NoSuchMethod", second);
  EXPECT_TRUE(absent.object_path().empty());
  EXPECT_TRUE(absent.in_params().empty());
  // Executing the empty call reaches no provider and still gives 0 and success, as a call without
  // an output object does. Only the error text tells a caller that there was no result.
  method_result none = q.exec_method(absent);
  EXPECT_EQ(none.return_value(), 0);
  EXPECT_EQ(none.error_text.ansi(), "The obj handle is not exist!");
  EXPECT_TRUE(none.succeeded());
  // A method without input parameters has no input object.
  EXPECT_TRUE(q.prepare_method(u"Toggle", second).in_params().empty());
}

TEST_F(wmi_client, ObjectTextReadsBackAndDiagnostics) {
  const server_connection c = connect_local(u"\\root\\cimv2");
  const obj_handle item = get_object(c, u"Test_Item.Name=\"it's a\\\\b\"");
  ASSERT_FALSE(item.empty());
  // Both forms of the text must read back as the same object. They differ in that the full form
  // also carries __PATH, which the short one must not contain.
  for (bool full : {true, false}) {
    const _bstr_t t = get_object_text(item, full, full, !full);
    std::vector<std::shared_ptr<cim::object>> back;
    ASSERT_TRUE(cim::from_xml(wstring_to_utf8(t.str()), &back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0]->same_as(*item.object()));
    EXPECT_EQ(wstring_to_utf8(t.str()).find("__PATH") != std::string::npos, full);
  }
  EXPECT_TRUE(get_object_text(obj_handle(), true, true, false).none());

  property_enumerator e(item);
  std::vector<std::string> seen;
  // The loop stops on ended(), not on an empty value, because a property without a value is listed
  // too: Caption and Description are inherited, and the instance sets neither.
  for (property_info p = e.first(); !e.ended(); p = e.next())
    seen.push_back(wstring_to_utf8(p.name + u"=" + p.value_text + u":" + cim_type_name(p)));
  EXPECT_EQ(seen, (std::vector<std::string>{"Caption=<Empty>:String", "Description=<Empty>:String",
                                            "Name=it's a\\b:String", "Size=1:Unsigned Int 32"}));

  VARIANT strings;
  // The type of an array is the array flag combined with the element type; the elements themselves
  // are plain strings here.
  strings.vt = VT_ARRAY | VT_BSTR;
  strings.parray = SafeArrayCreateVector(VT_BSTR, 2);
  strings.parray->elems[0].bstrVal = u"a";
  strings.parray->elems[1].bstrVal = u"b";
  EXPECT_EQ(variant_to_text(strings), u"ARRAY(a, b)");
  EXPECT_EQ(bstr_1D_safe_array::get_values(strings).size(), 2u);
  // One variant serves all rows and only its type changes, so the value stays at its default: it
  // reads as false for VT_BOOL and as 0 for VT_I4. Types without a text of their own, such as 77,
  // get a fixed placeholder.
  VARIANT one;
  struct row {
    uint16_t vt;
    const char16_t* text;
  } rows[] = {{VT_EMPTY, u"<Empty>"}, {VT_UNKNOWN, u"<Object>"}, {4095, u"<Illegal>"}, {VT_BOOL, u"false"},
              {77, u"<Unknown Type>"}, {VT_I4, u"0"}};
  for (const auto& r : rows) {
    one.vt = r.vt;
    EXPECT_EQ(variant_to_text(one), r.text) << r.vt;
  }
  // 8200 is the array flag 8192 plus 8, the type number of a string.
  EXPECT_EQ(cim_type_name(8200), u"Array of String");
  EXPECT_EQ(cim_type_name(2), u"signed Int 16");
}

}  // namespace
