#include "scenario_conf/vkf_cdp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "trace_capture_scope.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_validity.h"

namespace {

const char* const kBuiltInTypes[] = {
    "IPM.Activity", "IPM.Appointment", "IPM.Contact", "IPM.Note", "IPM.StickyNote",
    "IPM.Schedule.Meeting.Canceled", "IPM.Schedule.Meeting.Request", "IPM.Schedule.Meeting.Resp.Neg",
    "IPM.Schedule.Meeting.Resp.Pos", "IPM.Schedule.Meeting.Resp.Tent", "IPM.Note.Secure",
    "IPM.Note.Secure.Sign", "IPM.Task", "IPM.TaskRequest.Accept", "IPM.TaskRequest.Decline",
    "IPM.TaskRequest", "IPM.TaskRequest.Update", "IPM.Note.SMIME.MultipartSigned", "IPM.Note.SMIME",
};

std::unique_ptr<mixed_vkf_xml_tree_c> parse(const std::string& body) {
  auto tree = std::make_unique<mixed_vkf_xml_tree_c>();
  EXPECT_TRUE(tree->load_from_text(("<?xml version=\"1.0\"?>" + body).c_str())) << body;
  return tree;
}

std::string attr(const xml_item_c* item, const char* name) {
  const char* t = item ? item->attribute_text(name) : nullptr;
  return t ? t : "<none>";
}

std::vector<std::string> values(value_list_ct<vkf_value_c>& list) {
  std::vector<std::string> out;
  vkf_value_c v;
  for (bool ok = list.first(v); ok; ok = list.next(v, true)) out.push_back(v.as_text());
  return out;
}

const xml_item_c* child_labelled(const xml_item_c* parent, const char* label) {
  for (const xml_item_c* c = parent->first_child_item(); c; c = c->next_sibling_item())
    if (attr(c, "label") == label) return c;
  return nullptr;
}

}  // namespace

TEST(cdp_conf_test, new_object_writes_defaults_and_the_built_in_message_types) {
  cdp_conf_c conf;
  conf.add_msg_type("IPM.Own");  // the object's own list is never written
  std::unique_ptr<xml_item_c> item(conf.make_scenario_item());
  ASSERT_TRUE(item);
  EXPECT_STREQ(item->name(), "object");
  EXPECT_EQ(attr(item.get(), "id"), "6789");
  EXPECT_EQ(attr(item.get(), "label"), "cdp");

  struct row_s {
    const char* label;
    const char* val;
    const char* type;
  };
  const row_s kTop[] = {
      {"SqlInstanceName", "", "String"},   {"SqlDbName", "", "String"},     {"SpoolSpaceThreshold", "", "Number"},
      {"FreeSpaceThreshold", "", "Number"}, {"SpoolDir", "", "String"},      {"DbConTimeOutInSec", "1200", "Number"},
      {"AdPageSize", "1000", "Number"},     {"BatchSizeInMb", "10", "Number"},
  };
  const xml_item_c* c = item->first_child_item();
  for (const row_s& r : kTop) {
    ASSERT_TRUE(c) << r.label;
    EXPECT_STREQ(c->name(), "data");
    EXPECT_EQ(attr(c, "label"), r.label);
    EXPECT_EQ(attr(c, "val"), r.val) << r.label;
    EXPECT_EQ(attr(c, "type"), r.type) << r.label;
    c = c->next_sibling_item();
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(attr(c, "label"), "Filters");
  EXPECT_EQ(attr(c, "id"), "6788");
  EXPECT_EQ(attr(c, "status"), "False");
  EXPECT_FALSE(c->next_sibling_item());

  const xml_item_c* f = c->first_child_item();
  const row_s kFilters[] = {{"MaxAttachSizeInKb", "1024", "Number"},
                            {"Batch2DailyInMb", "10", "Number"},
                            {"MsgTypes", "String", "MultiEntry"},
                            {"AttachFileTypes", "String", "MultiEntry"}};
  for (const row_s& r : kFilters) {
    ASSERT_TRUE(f) << r.label;
    EXPECT_EQ(attr(f, "label"), r.label);
    EXPECT_EQ(attr(f, "val"), r.val) << r.label;
    EXPECT_EQ(attr(f, "type"), r.type) << r.label;
    f = f->next_sibling_item();
  }

  std::vector<std::string> written;
  for (const xml_item_c* m = child_labelled(c, "MsgTypes")->first_child_item(); m; m = m->next_sibling_item()) {
    EXPECT_EQ(attr(m, "label"), "MsgTypes");
    EXPECT_EQ(attr(m, "type"), "String");
    written.push_back(attr(m, "val"));
  }
  EXPECT_EQ(written, std::vector<std::string>(std::begin(kBuiltInTypes), std::end(kBuiltInTypes)));
  EXPECT_FALSE(child_labelled(c, "AttachFileTypes")->first_child_item());
}

TEST(cdp_conf_test, creation_reads_fields_and_lists_from_the_subtree) {
  auto tree = parse(
      "<object id=\"6789\" label=\"cdp\">"
      "<data label=\"SqlInstanceName\" val=\"inst\" type=\"String\"/>"
      "<data label=\"SqlDbName\" val=\"db\" type=\"String\"/>"
      "<data label=\"SpoolDir\" val=\"/spool\" type=\"String\"/>"
      "<data label=\"SpoolSpaceThreshold\" val=\"70\" type=\"Number\"/>"
      "<data label=\"FreeSpaceThreshold\" val=\"5\" type=\"Number\"/>"
      "<data label=\"AdPageSize\" type=\"Number\"/>"  // no val: the default stays
      "<title label=\"Nested\"><data label=\"BatchSizeInMb\" val=\"20\" type=\"Number\"/></title>"
      "<data label=\"sqlinstancename\" val=\"wrong case\" type=\"String\"/>"
      "<object label=\"Filters\" id=\"6788\" status=\"False\">"
      "<data label=\"MaxAttachSizeInKb\" val=\"2048\" type=\"Number\"/>"
      "<data label=\"MsgTypes\" val=\"String\" type=\"MultiEntry\">"
      "<data label=\"MsgTypes\" val=\"IPM.Note\" type=\"String\"/>"
      "<data label=\"MsgTypes\" val=\"IPM.Task\" type=\"String\"/>"
      "</data>"
      "<data label=\"AttachFileTypes\" val=\"String\" type=\"MultiEntry\">"
      "<data label=\"AttachFileTypes\" val=\"exe\" type=\"String\"/>"
      "</data>"
      "</object>"
      "</object>");
  std::unique_ptr<conf_c> made(conf_object_creator_c::create_by_id(6789, tree->root()));
  auto* conf = dynamic_cast<cdp_conf_c*>(made.get());
  ASSERT_TRUE(conf);
  EXPECT_STREQ(conf->spool_dir(), "/spool");
  EXPECT_STREQ(conf->spool_space_threshold(), "70");
  EXPECT_STREQ(conf->free_space_threshold(), "5");
  // The entries below each list node; the node's own "val" is its entry type.
  EXPECT_EQ(values(conf->msg_types()), (std::vector<std::string>{"IPM.Note", "IPM.Task"}));
  EXPECT_EQ(values(conf->attach_file_types()), (std::vector<std::string>{"exe"}));

  std::unique_ptr<xml_item_c> item(conf->make_scenario_item());
  EXPECT_EQ(attr(child_labelled(item.get(), "SqlInstanceName"), "val"), "inst");
  EXPECT_EQ(attr(child_labelled(item.get(), "AdPageSize"), "val"), "1000");
  EXPECT_EQ(attr(child_labelled(item.get(), "BatchSizeInMb"), "val"), "20");
  EXPECT_EQ(attr(child_labelled(child_labelled(item.get(), "Filters"), "MaxAttachSizeInKb"), "val"), "2048");
  EXPECT_EQ(attr(child_labelled(child_labelled(item.get(), "Filters"), "Batch2DailyInMb"), "val"), "10");

  std::unique_ptr<conf_c> plain(conf_object_creator_c::create_by_id(6789, nullptr));
  ASSERT_TRUE(dynamic_cast<cdp_conf_c*>(plain.get()));
  EXPECT_STREQ(static_cast<cdp_conf_c*>(plain.get())->spool_dir(), "");
  // Equal by id, whatever the values.
  EXPECT_TRUE(conf->same_id(plain.get()));
}

TEST(cdp_conf_test, checks_need_both_sql_names) {
  struct case_s {
    const char* body;
    bool ok;
    std::vector<std::string> missing;
  };
  const case_s kCases[] = {
      {"<data label=\"SqlInstanceName\" val=\"i\"/><title><data label=\"SqlDbName\" val=\"d\"/></title>", true, {}},
      {"<data label=\"SqlInstanceName\" val=\"\"/><data label=\"SqlDbName\" val=\"d\"/>", false,
       {"SqlInstanceName"}},
      {"<data label=\"SqlInstanceName\" val=\"i\"/>", false, {"SqlDbName"}},
      {"", false, {"SqlInstanceName", "SqlDbName"}},
  };
  cdp_conf_c conf;
  for (const case_s& c : kCases) {
    auto tree = parse(std::string("<object id=\"6789\" label=\"cdp\">") + c.body + "</object>");
    vkf_validity_c report;
    trace_capture_c trace;
    EXPECT_EQ(conf.check_consistency(tree->root()), c.ok) << c.body;
    EXPECT_EQ(conf.check_vkf_validity(&report, tree->root()), c.ok) << c.body;
    ASSERT_EQ(report.count(), c.missing.size()) << c.body;
    for (size_t i = 0; i < c.missing.size(); ++i) {
      const vkf_validity_c::ch_data_s* r = report.at(i);
      EXPECT_EQ(r->path.c_str(), c.missing[i]);
      EXPECT_EQ(r->code, 3);
      EXPECT_EQ(r->host, 0u);
      EXPECT_EQ(r->root_dir, -1);
      EXPECT_TRUE(trace.holds("cdp vkf - check validity missing [" + c.missing[i] + "]")) << trace.text();
    }
    // A passing check traces at debug level only.
    EXPECT_EQ(trace.holds("cdp vkf - check consistency [False]"), !c.ok) << trace.text();
    EXPECT_EQ(trace.holds("cdp vkf - check validity [False]"), !c.ok) << trace.text();
  }
  EXPECT_FALSE(conf.check_consistency(nullptr));
  EXPECT_FALSE(conf.check_vkf_validity(nullptr, nullptr));
}

namespace {

class marker_conf_c : public conf_c {
 public:
  explicit marker_conf_c(int32_t id) : conf_c(id) {}
};

class test_creator_c : public conf_object_creator_c {
 public:
  explicit test_creator_c(int32_t id) : conf_object_creator_c(id) {}
  conf_c* create(xml_item_c*) override { return new marker_conf_c(_object_id); }
};

}  // namespace

TEST(conf_object_registry_test, first_creator_of_an_id_wins) {
  // Registered at start-up, before any look-up.
  std::unique_ptr<conf_c> cdp(conf_object_creator_c::create_by_id(6789, nullptr));
  std::unique_ptr<conf_c> db(conf_object_creator_c::create_by_id(6799, nullptr));
  EXPECT_TRUE(dynamic_cast<cdp_conf_c*>(cdp.get()));
  EXPECT_TRUE(dynamic_cast<db_conf_c*>(db.get()));
  EXPECT_EQ(conf_object_creator_c::create_by_id(4242, nullptr), nullptr);

  static test_creator_c second_cdp(6789);
  static test_creator_c second_db(6799);
  static test_creator_c fresh(4242);
  const uint64_t before = conf_object_creator_c::registry().num();
  EXPECT_FALSE(conf_object_creator_c::register_creator(&second_cdp));
  EXPECT_FALSE(conf_object_creator_c::register_creator(&second_db));
  EXPECT_EQ(conf_object_creator_c::registry().num(), before);
  std::unique_ptr<conf_c> again(conf_object_creator_c::create_by_id(6789, nullptr));
  EXPECT_TRUE(dynamic_cast<cdp_conf_c*>(again.get()));

  EXPECT_TRUE(conf_object_creator_c::register_creator(&fresh));
  std::unique_ptr<conf_c> made(conf_object_creator_c::create_by_id(4242, nullptr));
  ASSERT_TRUE(dynamic_cast<marker_conf_c*>(made.get()));
  EXPECT_EQ(made->id(), 4242);
  EXPECT_FALSE(conf_object_creator_c::register_creator(nullptr));
}
