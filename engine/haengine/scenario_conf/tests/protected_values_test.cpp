// Conversion of a scenario's secrets between protection forms, and the
// "[zk-internal]" form of raw bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "host_root_fixture.h"
#include "platform/deploy_secret.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace {

std::string protected_data(const char* label, const std::string& val) {
  return std::string("<data label=\"") + label + "\" val=\"" + val + "\" type=\"String\"/>";
}

class protected_values_test_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    conf = std::make_unique<scenario_conf_c>(nullptr);
  }
  void TearDown() override {
    conf.reset();
    host_root_fixture::TearDown();
  }
  std::string protect_s(const std::string& plain) const {
    utl_stream_c source(plain.c_str(), plain.size());
    utl_stream_c out;
    EXPECT_TRUE(source.encrypt_to_base64(out, conf->key()));
    return out.c_str();
  }
  std::string reveal_s(const std::string& stored) const {
    utl_stream_c source(stored.c_str(), stored.size());
    utl_stream_c out;
    EXPECT_TRUE(source.decrypt_from_base64(out, conf->key()));
    return out.c_str();
  }
  // The mail settings as the document writer writes them, so that a round
  // trip through the parser gives the same text.
  static std::string written_xml(const std::string& text) {
    xml_document_c document;
    EXPECT_TRUE(document.load_from_str(text.c_str(), true, false));
    utl_stream_c out;
    document.write_node(nullptr, out, true);
    return out.c_str();
  }
  void load(const std::string& body) {
    auto* tree = new mixed_vkf_xml_tree_c();
    const std::string text = "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" + body + "</object>";
    ASSERT_TRUE(tree->load_from_text(text.c_str()));
    conf = std::make_unique<scenario_conf_c>(tree);
  }
  std::string val(const char* label) {
    vkf_item_c* item = conf->_find_object(label, vkf_conf_c::FIND_DATA, nullptr, false);
    const char* v = item ? item->attribute_text("val") : nullptr;
    return v ? v : "<none>";
  }

  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(protected_values_test_c, stripping_keeps_the_user_and_the_settings) {
  const std::string mail = written_xml("<?xml version=\"1.0\"?><mail><au user=\"u\" pwd=\"" + protect_s("p1") +
                                       "\"/><px pwd=\"" + protect_s("p2") + "\"/></mail>");
  load(protected_data("UserCredential", "bob:" + protect_s("secret")) + protected_data("MailAdvancedSettings", protect_s(mail)) +
       protected_data("VossmerePass", protect_s("v")) + protected_data("VKF_VersionNumber", "169"));
  convert_protected_values(PROTECT_S_TO_EMPTY, conf.get());
  EXPECT_EQ(val("UserCredential"), "bob:");
  EXPECT_EQ(val("VossmerePass"), "");
  EXPECT_EQ(val("VKF_VersionNumber"), "169");
  const std::string settings = reveal_s(val("MailAdvancedSettings"));
  EXPECT_NE(settings.find("<au user=\"u\" pwd=\"\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("<px pwd=\"\""), std::string::npos) << settings;
}

TEST_F(protected_values_test_c, older_forms_and_back_give_the_same_texts) {
  const std::string mail = written_xml("<?xml version=\"1.0\"?><mail server=\"smtp\"><au pwd=\"" + protect_s("p1") +
                                       "\"/><px pwd=\"" + protect_s("p2") + "\"/></mail>");
  const std::string body = protected_data("VKF_VersionNumber", "169") + protected_data("UserCredential", "DOM\\bob:" + protect_s("pw")) +
                           protected_data("MailAdvancedSettings", protect_s(mail)) +
                           protected_data("DomainAdminPassword", protect_s("dap")) + protected_data("VossmerePass", protect_s("vp"));
  struct case_s {
    int32_t there, back;
    const char* old_version;
  };
  for (const case_s& c : {case_s{PROTECT_S_TO_R, PROTECT_R_TO_S, "166"}, case_s{PROTECT_S_TO_F, PROTECT_F_TO_S, "167"}}) {
    load(body);
    const std::string before[] = {val("UserCredential"), val("MailAdvancedSettings"), val("DomainAdminPassword"),
                                  val("VossmerePass")};
    convert_protected_values(c.there, conf.get());
    EXPECT_EQ(val("VKF_VersionNumber"), c.old_version);
    EXPECT_NE(val("DomainAdminPassword"), before[2]);
    EXPECT_EQ(val("UserCredential").rfind("DOM\\bob:", 0), 0u);
    convert_protected_values(c.back, conf.get());
    EXPECT_EQ(val("VKF_VersionNumber"), "169");
    EXPECT_EQ(val("UserCredential"), before[0]) << c.there;
    EXPECT_EQ(val("MailAdvancedSettings"), before[1]) << c.there;
    EXPECT_EQ(val("DomainAdminPassword"), before[2]) << c.there;
    EXPECT_EQ(val("VossmerePass"), before[3]) << c.there;
  }
}

TEST_F(protected_values_test_c, the_older_form_is_what_an_older_engine_reads) {
  load(protected_data("DomainAdminPassword", protect_s("dap")));
  convert_protected_values(PROTECT_S_TO_R, conf.get());
  utl_stream_c stored(val("DomainAdminPassword").c_str(), val("DomainAdminPassword").size());
  utl_stream_c plain;
  ASSERT_TRUE(decrypt_base64_rc4(stored, plain));
  EXPECT_STREQ(plain.c_str(), "dap");
}

TEST_F(protected_values_test_c, labels_and_values_that_are_left_alone) {
  const std::string not_xml = protect_s("server=smtp; pwd=x");
  const std::string cred = "bob:" + protect_s("pw");
  load(protected_data("vkf_versionnumber", "150") + protected_data("usercredential", cred) + protected_data("MailAdvancedSettings", not_xml) +
       protected_data("UserCredential", "no-colon") + protected_data("DomainAdminPassword", "") +
       "<data label=\"\" val=\"x\" type=\"String\"/>" + protected_data("VossmerePass", protect_s("after")));
  const std::string after = val("VossmerePass");
  convert_protected_values(PROTECT_S_TO_R, conf.get());
  EXPECT_EQ(val("vkf_versionnumber"), "166") << "the version label compares without case";
  EXPECT_EQ(val("usercredential"), cred) << "secret labels compare exactly";
  EXPECT_EQ(val("MailAdvancedSettings"), not_xml);
  EXPECT_EQ(val("UserCredential"), "no-colon");
  EXPECT_EQ(val("DomainAdminPassword"), "");
  EXPECT_EQ(val("VossmerePass"), after) << "an empty label ends the walk";
}

TEST_F(protected_values_test_c, unreadable_secret_becomes_empty) {
  load(protected_data("DomainAdminPassword", "not base64 of a block"));
  convert_protected_values(PROTECT_S_TO_F, conf.get());
  EXPECT_EQ(val("DomainAdminPassword"), "");
}

TEST(internal_value_test, bytes_round_trip_within_the_capacity) {
  const unsigned char bytes[] = {1, 2, 3};
  utl_stream_c text;
  EXPECT_STREQ(make_internal_value(bytes, 3, text), "[zk-internal]AQID");

  unsigned char out[8] = {};
  size_t length = 0;
  ASSERT_TRUE(read_internal_value(text.c_str(), out, sizeof(out), &length));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(out, bytes, 3), 0);

  unsigned char small[2] = {9, 9};
  EXPECT_FALSE(read_internal_value(text.c_str(), small, sizeof(small), &length));
  EXPECT_EQ(small[0], 9);
  EXPECT_FALSE(read_internal_value("[zk-intern", out, sizeof(out), &length));
  EXPECT_FALSE(read_internal_value(nullptr, out, sizeof(out), &length));
  EXPECT_TRUE(read_internal_value("[zk-internal]", out, sizeof(out), &length));
  EXPECT_EQ(length, 0u);
}

}  // namespace
