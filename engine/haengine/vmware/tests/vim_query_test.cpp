// Property retrieval and task waits of the session against the fake endpoint.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sleep_recorder.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/esx_basic.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
using ha_test::vsphere_inventory;

// Two folders beside the datacenter, one with a VM in it, and an object whose
// "datastore" list names the datacenter itself.
const char* const extra =
    "  <object type=\"Folder\" id=\"group-f7\" name=\"full\">\n"
    "   <object type=\"VirtualMachine\" id=\"vm-11\" name=\"db01\"/>\n"
    "  </object>\n"
    "  <object type=\"Folder\" id=\"group-f8\" name=\"empty\"/>\n"
    "  <object type=\"Datacenter\" id=\"datacenter-9\" name=\"DC2\">\n"
    "   <prop name=\"datastore\" refs=\"Datacenter:datacenter-9 Datastore:datastore-12\"/>\n"
    "   <object type=\"Datastore\" id=\"datastore-12\" name=\"ds1\"/>\n"
    "  </object>\n";

// Gives each test its own endpoint and session, plus helpers that build references, start a
// destruction task and read the last request.
class vim_query : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    // The size is set again before the second call, so both calls are given the full buffer
    // length.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File esx_basic.cpp +note +debug")) << buf;
    size = sizeof buf;
    // The test's own calls, through its own trace entry.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vim_query_test.cpp +note")) << buf;
    esx = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = vsphere_inventory("pw", extra)});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", esx->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
  }
  // The session goes first, while the endpoint it is connected to still exists.
  void TearDown() override {
    vim.reset();
    esx.reset();
  }
  // The reference holds its type as a raw pointer, so the string is stored in the fixture and
  // lives until the test ends. A pointer to a local string would dangle on return.
  ns1__ManagedObjectReference ref(const char* type, const char* id) {
    types.push_back(std::make_unique<std::string>(type));
    ns1__ManagedObjectReference r;
    r.__item = id;
    r.type = types.back().get();
    return r;
  }
  // Destroy_Task on the object; the task reference.
  ns1__ManagedObjectReference destroy(const char* type, const char* id) {
    // This entry provides the zktr object that the session's trace calls below take as their
    // argument. Without the trace setting for this file in SetUp, their lines would not be tied to
    // an enabled source.
    ZKTR_ENTRY("vim_query::destroy");
    ns1__ManagedObjectReference self = ref(type, id);
    ns1__Destroy_USCORETaskRequestType req;
    req._USCOREthis = &self;
    _ns1__Destroy_USCORETaskResponse resp;
    vim->note_invoke(zktr, "Destroy_USCORETask");
    vim->prepare_call();
    const int status = vim->client().Destroy_USCORETask(&req, resp);
    // The id is copied into a reference of the fixture's own, as the response ends with this
    // function. A failed call gives an empty id and is reported by the check below.
    ns1__ManagedObjectReference task = ref("Task", status == SOAP_OK && resp.returnval ? resp.returnval->__item.c_str() : "");
    EXPECT_TRUE(vim->called(zktr, "Destroy_USCORETask", status));
    return task;
  }
  std::string last_request() {
    const std::string log = esx->requests();
    // The log ends with a newline, so the search starts one character before it. For "a\nb\n" it
    // finds the newline at index 1 and returns "b\n"; with a single line it finds none and the
    // whole log is returned.
    const size_t end = log.rfind('\n', log.size() - 2);
    return end == std::string::npos ? log : log.substr(end + 1);
  }

  std::vector<std::unique_ptr<std::string>> types;
  std::unique_ptr<vsphere_fixture_c> esx;
  std::unique_ptr<vim_c> vim;
};

// An empty path list asks for all properties, a filled one for just those named. The second call
// reuses the result vector and still ends with one object, so this query replaces its contents.
TEST_F(vim_query, object_content_sends_all_only_without_paths) {
  std::vector<ns1__ObjectContent*> got;
  ASSERT_TRUE(vim->get_object_content(ref("VirtualMachine", "vm-10"), {}, got));
  EXPECT_NE(last_request().find("obj=VirtualMachine:vm-10 skip=- type=VirtualMachine all=true paths="), std::string::npos)
      << last_request();
  ASSERT_EQ(got.size(), 1u);
  bool named = false;
  for (ns1__DynamicProperty* p : got[0]->propSet)
    if (p->name == "name") named = dynamic_cast<xsd__string_*>(p->val)->__item == "web01";
  EXPECT_TRUE(named);
  ASSERT_TRUE(vim->get_object_content(ref("VirtualMachine", "vm-10"), {"name", "parent"}, got));
  EXPECT_NE(last_request().find("all=false paths=name,parent"), std::string::npos) << last_request();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]->propSet.size(), 2u);
  // Property values arrive as pointers to a common base type, and the cast gives null for any
  // other kind. Index 1 relies on the properties coming back in the order they were asked for.
  auto* parent = dynamic_cast<ns1__ManagedObjectReference*>(got[0]->propSet[1]->val);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->__item, "group-v3");
}

// The start object is sent with skip=true and only its direct children are matched. For folders
// the query also reads childEntity, which is where the has_child flag comes from.
TEST_F(vim_query, property_objects_one_level_with_child_flags_in_call_order) {
  std::vector<managed_object_s> found;
  const managed_object_s root{u"group-d1", u"Folder", u"", false};
  ASSERT_TRUE(vim->get_property_objects(root, {u"Datacenter", u"childEntity", u""}, found));
  EXPECT_NE(last_request().find("obj=Folder:group-d1 skip=true traverse=Folder.childEntity type=Datacenter all=- "
                                "paths=name"),
            std::string::npos)
      << last_request();
  ASSERT_TRUE(vim->get_property_objects(root, {u"Folder", u"childEntity", u""}, found));
  EXPECT_NE(last_request().find("type=Folder all=- paths=name,childEntity"), std::string::npos) << last_request();
  // Two datacenters from the first call and two folders from the second: the list is appended to
  // in call order.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].name, u"DC1");
  EXPECT_EQ(found[1].name, u"DC2");
  EXPECT_EQ(found[2].name, u"full");
  EXPECT_TRUE(found[2].has_child);
  EXPECT_EQ(found[3].name, u"empty");
  EXPECT_FALSE(found[3].has_child);
  EXPECT_EQ(found[3].type, u"Folder");
  EXPECT_EQ(found[3].id, u"group-f8");
  // A list that reaches the start object leaves it out.
  std::vector<managed_object_s> stores;
  ASSERT_TRUE(vim->get_property_objects({u"datacenter-9", u"Datacenter", u"", false},
                                        {u"ManagedEntity", u"datastore", u""}, stores));
  // The type ManagedEntity covers datacenters as well as datastores, so it is being the start
  // object that removes datacenter-9 from the result.
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].id, u"datastore-12");
  EXPECT_EQ(stores[0].name, u"ds1");
}

TEST_F(vim_query, existence_of_a_deleted_object_and_a_stopped_endpoint) {
  ns1__TaskInfo* info = nullptr;
  {
    trace_capture_c trace;
    // Waiting for the task is needed before the checks below, which expect the machine to be gone.
    ASSERT_TRUE(vim->wait_task_finish(destroy("VirtualMachine", "vm-10"), info));
    EXPECT_TRUE(trace.holds("Invoke Destroy_USCORETask API!"));
  }
  EXPECT_EQ(esx->inventory().find("vm-10"), std::string::npos);
  {
    trace_capture_c trace;
    bool exists = true;
    // The return value tells whether the question was answered and the flag carries the answer. A
    // deleted object is a proper answer, so no failed call is traced for it.
    EXPECT_TRUE(vim->is_object_exist(ref("VirtualMachine", "vm-10"), exists));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(vim->is_object_exist(ref("VirtualMachine", "vm-11"), exists));
    EXPECT_TRUE(exists);
    EXPECT_FALSE(trace.holds("call API"));
  }
  esx->stop();
  trace_capture_c trace;
  bool exists = true;
  // With no answer the flag is false as well. A caller has to look at the return value first, or
  // it takes a lost connection for a deleted object.
  EXPECT_FALSE(vim->is_object_exist(ref("VirtualMachine", "vm-11"), exists));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(trace.holds("call API RetrieveProperties failed! error is unknown error!,"));
}

// A path resolves to both an id and a type. One that leads nowhere returns false and traces the
// path along with the reason.
TEST_F(vim_query, inventory_paths) {
  trace_capture_c trace;
  ns1__ManagedObjectReference found;
  ASSERT_TRUE(vim->find_by_inventory_path(u"DC1/vm/web01", found));
  EXPECT_EQ(found.__item, "vm-10");
  ASSERT_NE(found.type, nullptr);
  EXPECT_EQ(*found.type, "VirtualMachine");
  EXPECT_FALSE(vim->find_by_inventory_path(u"DC1/vm/nothing", found));
  EXPECT_TRUE(trace.holds("inventory path is DC1/vm/nothing"));
  EXPECT_TRUE(trace.holds("Not find the object."));
}

// The wait pauses 1000 ms between reads and gives up after 2400 pauses, which are the 40 minutes
// in its trace line. A read that fails does not end it: the third case costs one pause and then
// succeeds.
TEST_F(vim_query, task_waits_by_the_task_end) {
  struct case_s {
    const char* what;
    const char* type;
    const char* id;
    std::string faults;
    bool result;
    size_t pauses;
    std::vector<std::string> lines;
  } cases[] = {
      {"done at once", "VirtualMachine", "vm-10", "", true, 0, {}},
      {"error", "VirtualMachine", "vm-11", "Destroy_Task task error disk is busy\n", false, 0,
       {"Task info state error, disk is busy", "error->vim_c::is_task_finished:disk is busy", "Task error."}},
      {"a failed read then done", "Folder", "group-f8", "RetrieveProperties fault TaskInProgress 1\n", true, 1,
       {"no task info found!"}},
      {"endless", "Folder", "group-f7", "Destroy_Task task endless\n", false, 2400,
       {"Task is not finished in 2400 seconds!", "Task is in running status!"}},
  };
  for (const case_s& c : cases) {
    // A task rule shapes the task the destruction makes; a rule for the reads
    // takes effect after it.
    const bool task_rule = c.faults.find("Destroy_Task") == 0;
    esx->faults(task_rule ? c.faults : "");
    ns1__ManagedObjectReference task = destroy(c.type, c.id);
    esx->faults(task_rule ? "" : c.faults);
    std::vector<uint32_t> pauses;
    trace_capture_c trace;
    ns1__TaskInfo* info = nullptr;
    bool result;
    {
      // The recorder exists only around the wait, so pauses taken while the task was started are
      // not counted.
      sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
      result = vim->wait_task_finish(task, info);
    }
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(pauses.size(), c.pauses) << c.what;
    // Fatal, so that a wrong pause length is reported once and not up to 2400 times.
    for (uint32_t p : pauses) ASSERT_EQ(p, 1000u) << c.what;
    EXPECT_TRUE(trace.holds("Waiting the task to finish in 40 minutes.")) << c.what;
    for (const std::string& l : c.lines) EXPECT_TRUE(trace.holds(l)) << c.what << ": " << l;
    if (c.result) EXPECT_FALSE(trace.holds("Task error.")) << c.what;
  }
}

}  // namespace
