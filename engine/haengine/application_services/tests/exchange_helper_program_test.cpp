// The Exchange 2007 helper program (vq_helper) serving this host's requests
// over a private directory (slapd) and the store stand-in: its information
// file read back as the Exchange record, the stores it mounts and reports,
// the configuration document it applies, its DNS answer; and what a request
// does when the process has no channel.
#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_services/exchange_ha_info.h"
#include "application_services/exchange_support.h"
#include "application_services/ex2k7_stub.h"
#include "directory/directory.h"
#include "engine_process.h"
#include "exch_org_ldif.h"
#include "exchange/ex2k7_stub.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"
#include "webdav_peer.h"

namespace {

typedef exch_org_ldif_c exhp_org_t;

std::string exhp_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Base64 of the NUL-ended store names: a replica list.
std::string exhp_list(const std::vector<std::string>& names) {
  static const char* b = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in, out;
  for (const std::string& n : names) in += n + '\0';
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (n > 1) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (n > 2) v |= static_cast<uint8_t>(in[i + 2]);
    out += b[(v >> 18) & 63];
    out += b[(v >> 12) & 63];
    out += n > 1 ? b[(v >> 6) & 63] : '=';
    out += n > 2 ? b[v & 63] : '=';
  }
  return out;
}

const ex2k_ha_mdb_c* exhp_store(const ex2k_ha_info_c& record, const char* group, const char* name) {
  for (const auto& [prefix, g] : record.storage_groups) {
    if (strcasecmp(g->cn_name.c_str(), group) != 0) continue;
    for (const auto& [n, s] : g->stores)
      if (strcasecmp(n.c_str(), name) == 0) return dynamic_cast<const ex2k_ha_mdb_c*>(s.get());
  }
  return nullptr;
}

// The stub's pauses pass at once; its waits for the helper stay real.
class exhp_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    const int64_t now = mono_ms();
    if (deadline_ms > now) advance(deadline_ms - now);
  }
};

class exchange_helper_program : public slapd_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir)));
    exhp_org_t o;
    o.server("EX1", "Version 8.0 (Build 685.24)", {"ncacn_ip_tcp:ex1.corp.example"});
    o.computer("EX1", "Windows Server 2008 R2 Enterprise");
    o.information_store("EX1");
    o.storage_group("EX1", "First Storage Group", "E00", "C:\\SG1");
    o.store("EX1", "First Storage Group", "Mailbox Database", true, "C:\\SG1\\mail.edb");
    o.store("EX1", "First Storage Group", "Public Folder Database", false, "C:\\SG1\\pub.edb");
    o.storage_group("EX1", "Second Storage Group", "E01", "C:\\SG2");
    o.store("EX1", "Second Storage Group", "Archive", true, "C:\\SG2\\archive.edb");
    o.server("EX2", "Version 8.0 (Build 685.24)", {"ncacn_ip_tcp:ex2.corp.example"});
    o.information_store("EX2");
    o.storage_group("EX2", "First Storage Group", "E00", "D:\\SG1");
    o.store("EX2", "First Storage Group", "Public Folder Database", false, "D:\\SG1\\pub.edb");
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
    for (const char* f : {"drives/C/SG1/mail.edb", "drives/C/SG1/pub.edb", "drives/C/SG2/archive.edb"}) write(f, "db");
    write("exstore/helper.log", "");
  }
  void TearDown() override {
    if (_helper.running()) _helper.stop();
    host_root_fixture::TearDown();
  }
  void write(const std::string& rel, const std::string& text) {
    const std::string path = _root + "/" + rel;
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  bool start_helper() {
    ha_test::launch_s launch;
    launch.program = VQ_HELPER_PATH;
    launch.args = {"//hostroot:" + _root, "-svcrun"};
    launch.root = _root;
    _helper = ha_test::start_engine(launch);
    return _helper.ready();
  }
  static std::string archive_dn() { return "CN=Archive," + exhp_org_t::group_dn("EX1", "Second Storage Group"); }

  ha_test::process_c _helper;
};

}  // namespace

// One helper, one directory: what it tells and does for each request.
TEST_F(exchange_helper_program, serves_the_hosts_requests_from_the_directory_and_the_stores) {
  exhp_clock_c clock;
  plat::clock_scope_c installed(clock);
  ex2k7_stub_c::ex2k7_comm_c channel;
  ASSERT_TRUE(start_helper()) << _helper.failure();
  write("exstore/state", "status " + archive_dn() + " 1\n");
  exchange_host_support_c host;
  {
    SCOPED_TRACE("information file");
    std::string file, error;
    ASSERT_TRUE(host.init_info("EX1", "ex2.corp.example", false, &file, &error)) << error;
    EXPECT_EQ(file, plat::host_path("tmp/vq_ex2k7ex_info.xml"));
    xml_tree_c document;
    ASSERT_TRUE(exchange_helper_result(file, document)) << exhp_read(_root + "/exstore/helper.log");
    ex2k_ha_info_c record;
    ASSERT_NE(record.read_from_xml(document.root()), nullptr);
    EXPECT_EQ(record.cn_name, "EX1");
    EXPECT_EQ(strcasecmp(record.distinguished_name.c_str(), exhp_org_t::server_dn("EX1").c_str()), 0)
        << record.distinguished_name;
    EXPECT_EQ(record.serial_number, "Version 8.0 (Build 685.24)");
    EXPECT_EQ(record.operating_system, "Windows Server 2008 R2 Enterprise");
    EXPECT_EQ(record.storage_groups.size(), 2u);
    const ex2k_ha_mdb_c* mail = exhp_store(record, "First Storage Group", "Mailbox Database");
    const ex2k_ha_mdb_c* pub = exhp_store(record, "First Storage Group", "Public Folder Database");
    const ex2k_ha_mdb_c* archive = exhp_store(record, "Second Storage Group", "Archive");
    ASSERT_TRUE(mail && pub && archive);
    EXPECT_TRUE(mail->is_mount && mail->private_mdb);
    EXPECT_EQ(mail->edb_file, "C:\\SG1\\mail.edb");
    EXPECT_FALSE(pub->private_mdb);
    EXPECT_FALSE(archive->is_mount);
    EXPECT_NE(exhp_read(_root + "/exstore/helper.log").find("-foreign_fqn ex2.corp.example"), std::string::npos);
    // Without public folders the public store is left out.
    ASSERT_TRUE(host.init_info("EX1", "", true, &file, &error)) << error;
    xml_tree_c without;
    ASSERT_TRUE(exchange_helper_result(file, without));
    ex2k_ha_info_c mailboxes;
    ASSERT_NE(mailboxes.read_from_xml(without.root()), nullptr);
    EXPECT_EQ(exhp_store(mailboxes, "First Storage Group", "Public Folder Database"), nullptr);
    EXPECT_NE(exhp_store(mailboxes, "First Storage Group", "Mailbox Database"), nullptr);
  }
  ex2k7_stub_c stub;
  {
    SCOPED_TRACE("mounting");
    utl_stream_c err, out;
    ASSERT_TRUE(stub.mount_unmount_dbs("EX1", false, "First Storage Group", true, err)) << err.c_str();
    EXPECT_FALSE(stub.is_ex2k7_dbs_mount("EX1", "First Storage Group", true, out, err));
    EXPECT_STREQ(out.c_str(), "Mailbox Database dismounted");
    ASSERT_TRUE(stub.mount_unmount_dbs("EX1", true, "First Storage Group", false, err)) << err.c_str();
    utl_stream_c mounted;
    EXPECT_TRUE(stub.is_ex2k7_dbs_mount("EX1", "First Storage Group", false, mounted, err)) << mounted.c_str();
    // An unknown group or server is the helper's error.
    utl_stream_c unknown;
    EXPECT_FALSE(stub.mount_unmount_dbs("EX1", true, "No Such Group", false, unknown));
    EXPECT_STREQ(unknown.c_str(), "Storage group not found: No Such Group");
  }
  {
    SCOPED_TRACE("configuration document");
    const std::string doc = "<migration_doc_root><Exchange_server_information><database_mdb cn_name=\"Mailbox Database\""
                            " distinguishedName=\"CN=Mailbox Database," +
                            exhp_org_t::group_dn("EX1", "First Storage Group") +
                            "\"><migration_mdb_info migration_mdb_state=\"2\"/></database_mdb>"
                            "<database_mdb cn_name=\"Archive\" distinguishedName=\"" +
                            archive_dn() +
                            "\"><migration_mdb_info migration_mdb_state=\"1\"/></database_mdb>"
                            "</Exchange_server_information></migration_doc_root>";
    write("exstore/state", "");
    utl_stream_c result, err;
    ASSERT_TRUE(stub.config_exchange("EX1", doc.c_str(), result, err)) << err.c_str();
    EXPECT_EQ(exhp_read(result.c_str()), doc);
    const std::string state = exhp_read(_root + "/exstore/state");  // removed: dismounted
    EXPECT_EQ(strcasecmp(state.c_str(), ("status " + archive_dn() + " 1\n").c_str()), 0) << state;
    utl_stream_c refused;
    EXPECT_FALSE(stub.config_exchange("EX1", "<other/>", result, refused));
    EXPECT_NE(std::string(refused.c_str()).find("Not a migration document"), std::string::npos) << refused.c_str();
  }
  {
    SCOPED_TRACE("DNS switch");
    EXPECT_FALSE(ex2k7_program_helper().is_switch_DNS("ex1.corp.example", "ex2.corp.example"));
    write("exstore/helper", "switch_dns YES\n");
    EXPECT_TRUE(ex2k7_program_helper().is_switch_DNS("ex1.corp.example", "ex2.corp.example"));
  }
  {
    SCOPED_TRACE("public-folder replica lists");
    // The DNs as the directory gives them (attribute types in lower case).
    const auto as_read = [](std::string dn) {
      for (const char* t : {"CN=", "DC="})
        for (size_t at = dn.find(t); at != std::string::npos; at = dn.find(t, at + 3)) {
          dn[at] = static_cast<char>(std::tolower(dn[at]));
          dn[at + 1] = static_cast<char>(std::tolower(dn[at + 1]));
        }
      return dn;
    };
    const std::string src = as_read("CN=Public Folder Database," + exhp_org_t::group_dn("EX1", "First Storage Group"));
    const std::string trg = as_read("CN=Public Folder Database," + exhp_org_t::group_dn("EX2", "First Storage Group"));
    const std::string other = "CN=PF3,CN=First Storage Group,CN=InformationStore,CN=EX3";
    webdav_peer_c peer;
    ASSERT_TRUE(peer.start("{}")) << peer.failure();
    const auto folder = [&](const char* path, const std::string& parent, const std::string& list) {
      return std::string("{\"url\": \"") + peer.url(path) + "\", \"name\": \"" + path + "\", \"parent\": \"" +
             parent + "\", \"replicas\": \"" + list + "\"}";
    };
    peer.set_tree("{\"folders\": [" + folder("/public/A", peer.url("/public"), exhp_list({src, other})) + ", " +
                  folder("/public/A/B", peer.url("/public/A"), exhp_list({src, trg})) + ", " +
                  folder("/public/C", peer.url("/public"), exhp_list({other})) + ", " +
                  folder("/elsewhere/D", peer.url("/public"), exhp_list({src})) + "], \"script\": {}}");
    write("exstore/helper", "public_folders " + peer.url("/public") + "\n");
    utl_stream_c err;
    ASSERT_TRUE(stub.fix_PF_replicas_list("EX1", "EX2", err, true, false)) << err.c_str();
    const std::string tree = peer.tree();
    EXPECT_NE(tree.find(exhp_list({trg, other})), std::string::npos) << tree;
    EXPECT_NE(tree.find(exhp_list({trg})), std::string::npos) << tree;
    EXPECT_NE(tree.find(exhp_list({other})), std::string::npos) << tree;  // no source: not written
    EXPECT_NE(tree.find(exhp_list({src})), std::string::npos) << "outside the tree: not asked";
    EXPECT_EQ(peer.requests().find("/elsewhere"), std::string::npos);
    EXPECT_EQ(peer.requests().find("\"PROPPATCH\", \"path\": \"/public/C\""), std::string::npos);
    const std::string log = exhp_read(_root + "/exstore/helper.log");
    EXPECT_NE(log.find("pf " + peer.url("/public/A") + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pf " + peer.url("/public/A/B") + "\n"), std::string::npos) << log;
  }
  // The requests came one at a time, each under the engine's call mutex.
  EXPECT_EQ(exhp_read(_root + "/exstore/helper.log").find("unguarded"), std::string::npos);
}

// Without the process's channel nothing waits for a helper: each request
// fails at once with the connection text.
TEST_F(exchange_helper_program, without_a_channel_requests_fail_at_once) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  const int64_t before = clock.mono_ms();
  exchange_host_support_c host;
  std::string file, error;
  EXPECT_FALSE(host.init_info("EX1", "", false, &file, &error));
  EXPECT_EQ(error, "Unable to establish connection with DARiziri");
  EXPECT_TRUE(file.empty());
  EXPECT_FALSE(ex2k7_program_helper().is_switch_DNS("ex1.corp.example", "ex2.corp.example"));
  host.restart_helper_service();  // nothing to restart
  EXPECT_EQ(clock.mono_ms(), before);
}
