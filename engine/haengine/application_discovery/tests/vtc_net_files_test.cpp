// The Oracle client's net files and vpxd.cfg as vCenter's settings read and
// change them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "application_discovery/vtc_mng.h"
#include "env_scope.h"
#include "host_root_fixture.h"

namespace {

const char* const vtc_tns_sample =
    "# Oracle net services (HOST here is no entry)\r\n"
    "VCDB.WORLD =\r\n"
    "  (DESCRIPTION =\r\n"
    "    (ADDRESS = (PROTOCOL = TCP)(HOST =  ora1.example )(PORT = 1521))\r\n"
    "    (CONNECT_DATA = (SERVICE_NAME = vcdb))\r\n"
    "  )\r\n"
    "Other = (DESCRIPTION = (ADDRESS = (HOST = ora2)(PORT = 1521)))\r\n";

std::string vtc_found(const std::string& text, const std::string& service) {
  size_t start = 0, length = 0;
  if (!vtc_mng_c::_find_tns_host(text, service, start, length)) return "(false)";
  return text.substr(start, length);
}

TEST(vtc_net_files, the_host_finder_over_entries_comments_and_values) {
  const struct {
    const char* text;
    const char* service;
    const char* host;
  } cases[] = {
      {vtc_tns_sample, "vcdb.world", "ora1.example"},
      {vtc_tns_sample, "OTHER", "ora2"},
      {vtc_tns_sample, "missing", "(false)"},
      // A comment's parentheses are not counted.
      {"# (((\nA = (x = (HOST = h1))) \n", "A", "h1"},
      // A comment inside an entry keeps the entry's name.
      {"A =\n  # primary (site 1)\n  (x = (HOST = h1))\n", "A", "h1"},
      {"A = (x =\n# (\n (HOST = h3))\n", "A", "h3"},
      // A comment at the end without a line feed ends the search.
      {"A = (x = (HOST = h1))\n# last (", "B", "(false)"},
      {") A = (HOST = h1)", "A", "(false)"},
      // An entry without HOST takes the next entry's.
      {"A = (x = (PORT = 1))\nB = (x = (HOST = later))\n", "A", "later"},
      {"A = (HOST = myhost )", "A", "myhost"},
      {"A = (HOST = )", "A", "(false)"},
      {"A = (HOST =\t\r\n)", "A", "(false)"},
      {"A = (HOST == h2))", "A", "h2"},
      {"A = (host = h1)", "A", "(false)"},
      {"A (no equals sign)", "A", "(false)"},
      {"", "A", "(false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vtc_found(c.text, c.service), c.host) << c.service;
  }
  // Names past the name buffer match nothing.
  const std::string long_name(512, 'N');
  EXPECT_EQ(vtc_found(long_name + " = (HOST = h)", long_name), "(false)");
  const std::string fits(511, 'N');
  EXPECT_EQ(vtc_found(fits + " = (HOST = h)", fits), "h");
}

TEST(vtc_net_files, driver_path_and_line_reader) {
  std::string path = " c:\\oracle\\ora10\\bin\\sqora32.dll";
  EXPECT_TRUE(vtc_mng_c::_tns_path_from_driver(path));
  EXPECT_EQ(path, "C:\\ORACLE\\ORA10\\NETWORK\\ADMIN\\tnsnames.ora");
  path = " c:\\oracle\\bin\\sqlsrv32.dll\t";
  EXPECT_FALSE(vtc_mng_c::_tns_path_from_driver(path));
  EXPECT_EQ(path, "C:\\ORACLE\\BIN\\SQLSRV32.DLL");

  const std::string text = "one\r\ntwo\nthree\r\rfour\r\nlast";
  size_t pos = 0;
  std::string line;
  std::vector<std::string> lines;
  while (vtc_mng_c::_read_line(text, pos, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r\n", "two\nthree\r\rfour\r\n", "last"}));
  const std::string long_line(vtc_mng_c::line_limit + 1, 'x');
  pos = 0;
  EXPECT_FALSE(vtc_mng_c::_read_line(long_line, pos, line));
}

TEST(vtc_net_files, default_domain_lines) {
  const struct {
    const char* text;
    const char* domain;
  } cases[] = {
      {"NAMES.DIRECTORY_PATH = (TNSNAMES)\r\nnames.default_domain = world\r\n", "WORLD"},
      {"  # NAMES.DEFAULT_DOMAIN = WORLD\r\nSQLNET.AUTHENTICATION_SERVICES = (NTS)\r\n", ""},
      {"NAMES.DEFAULT_DOMAIN\r\n", ""},
      {"NAMES.DEFAULT_DOMAIN == corp \r\n", "CORP"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string domain = "left";
    EXPECT_TRUE(vtc_mng_c::_default_domain_of_text(c.text, domain)) << c.text;
    EXPECT_EQ(domain, c.domain) << c.text;
  }
}

class vtc_net_files_on_disk : public host_root_fixture {
 protected:
  void put(const std::string& rel, const std::string& text) {
    plat::make_dirs(host(rel.substr(0, rel.rfind('/'))));
    host_root_fixture::put(rel, text);
  }
  const std::string dir = "oracle/NETWORK/ADMIN/";
  const std::string tns = "C:\\oracle\\NETWORK\\ADMIN\\tnsnames.ora";
};

TEST_F(vtc_net_files_on_disk, the_look_up_completes_the_name_with_the_default_domain) {
  put(dir + "tnsnames.ora",
      "orcl.WORLD = (DESCRIPTION = (ADDRESS = (HOST = withdomain)))\r\n"
      "orcl = (DESCRIPTION = (ADDRESS = (HOST = plain)))\r\n");
  std::string host;
  // No sqlnet.ora beside it: the look-up fails though the entry is there.
  EXPECT_FALSE(vtc_mng_c::_get_tns_host(tns, "orcl", host));
  const struct {
    const char* sqlnet;
    const char* service;
    const char* host;
  } cases[] = {
      {"NAMES.DEFAULT_DOMAIN = WORLD\r\n", "orcl", "withdomain"},
      {"NAMES.DEFAULT_DOMAIN = WORLD\r\n", "ORCL.WORLD", "withdomain"},
      {"SQLNET.EXPIRE_TIME = 10\r\n", "orcl", "plain"},
      {"#NAMES.DEFAULT_DOMAIN = WORLD\r\n", "orcl", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sqlnet);
    put(dir + "sqlnet.ora", c.sqlnet);
    EXPECT_TRUE(vtc_mng_c::_get_tns_host(tns, c.service, host)) << c.service;
    EXPECT_EQ(host, c.host) << c.service;
  }
  EXPECT_FALSE(vtc_mng_c::_get_tns_host("C:\\oracle\\NETWORK\\ADMIN\\names.txt", "orcl", host));
}

TEST_F(vtc_net_files_on_disk, a_rewrite_changes_the_value_alone_and_keeps_the_mode) {
  put(dir + "tnsnames.ora", vtc_tns_sample);
  ASSERT_EQ(::chmod(host(dir + "tnsnames.ora").c_str(), 0640), 0);
  EXPECT_TRUE(vtc_mng_c::_set_tns_host(tns, "VCDB.WORLD", "replica-db"));
  std::string expected = vtc_tns_sample;
  expected.replace(expected.find("ora1.example"), 12, "replica-db");
  EXPECT_EQ(content(dir + "tnsnames.ora"), expected);
  struct stat st{};
  ASSERT_EQ(::stat(host(dir + "tnsnames.ora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Hosts that would change the entry, and an entry that is not there,
  // leave the file as it was.
  for (const std::string& bad : std::vector<std::string>{"", "two words", "h)(x", "h=1", "h#", "tab\there", std::string(512, 'h')})
    EXPECT_FALSE(vtc_mng_c::_set_tns_host(tns, "VCDB.WORLD", bad)) << bad;
  EXPECT_FALSE(vtc_mng_c::_set_tns_host(tns, "nowhere", "h"));
  EXPECT_FALSE(vtc_mng_c::_set_tns_host("C:\\oracle\\missing\\tnsnames.ora", "VCDB.WORLD", "h"));
  EXPECT_EQ(content(dir + "tnsnames.ora"), expected);
}

// The rewrite takes the name as given, whatever sqlnet.ora's default domain.
TEST_F(vtc_net_files_on_disk, a_rewrite_adds_no_default_domain) {
  put(dir + "sqlnet.ora", "NAMES.DEFAULT_DOMAIN = WORLD\r\n");
  const std::string both =
      "ORCL.WORLD = (DESCRIPTION = (ADDRESS = (HOST = withdomain)))\r\n"
      "orcl = (DESCRIPTION = (ADDRESS = (HOST = plain)))\r\n";
  const struct {
    const char* tnsnames;
    const char* service;
    bool found;
    const char* old_host;  // the value the rewrite replaces
  } cases[] = {
      {both.c_str(), "orcl", true, "plain"},
      {both.c_str(), "orcl.world", true, "withdomain"},
      {"ORCL.WORLD = (DESCRIPTION = (ADDRESS = (HOST = withdomain)))\r\n", "orcl", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    put(dir + "tnsnames.ora", c.tnsnames);
    std::string expected = c.tnsnames;
    if (c.found) expected.replace(expected.find(c.old_host), std::strlen(c.old_host), "moved");
    EXPECT_EQ(vtc_mng_c::_set_tns_host(tns, c.service, "moved"), c.found);
    EXPECT_EQ(content(dir + "tnsnames.ora"), expected);
  }
}

TEST_F(vtc_net_files_on_disk, files_over_the_size_bound_are_not_read) {
  put(dir + "tnsnames.ora", std::string(vtc_mng_c::file_limit, '#') + "\nA = (HOST = h)");
  put(dir + "sqlnet.ora", "");
  std::string out;
  EXPECT_FALSE(vtc_mng_c::_get_tns_host(tns, "A", out));
  EXPECT_FALSE(vtc_mng_c::_set_tns_host(tns, "A", "x"));
}

TEST_F(vtc_net_files_on_disk, vpxd_cfg_becomes_xml_text_without_comment_openings) {
  std::string out;
  {
    env_scope_c none("ALLUSERSPROFILE", "");
    EXPECT_FALSE(vtc_mng_c::_read_vpxd_cfg(out));
  }
  env_scope_c profile("ALLUSERSPROFILE", "C:\\ProgramData");
  EXPECT_FALSE(vtc_mng_c::_read_vpxd_cfg(out));
  const std::string cfg = "ProgramData/Application Data/VMware/VMware VirtualCenter/vpxd.cfg";
  put(cfg,
      "<!-- written by the installer -->\r\n"
      "<config>\r\n"
      "  <!-- a comment over\r\n"
      "  two lines -->\r\n"
      "  <vpxd><managedip>10.1.2.3</managedip></vpxd>\r\n"
      "</config>");
  ASSERT_TRUE(vtc_mng_c::_read_vpxd_cfg(out));
  EXPECT_EQ(out,
            "<?xml version=\"1.0\"?>\r\n"
            "<config>\r\n"
            "  two lines -->\r\n"
            "  <vpxd><managedip>10.1.2.3</managedip></vpxd>\r\n"
            "</config>");
  // Line feeds alone make one line: the comment opening takes all of it.
  put(cfg, "<!-- c -->\n<config/>\n");
  ASSERT_TRUE(vtc_mng_c::_read_vpxd_cfg(out));
  EXPECT_EQ(out, "<?xml version=\"1.0\"?>\r\n");
  put(cfg, "<config>\r\n" + std::string(vtc_mng_c::line_limit + 1, ' ') + "\r\n</config>");
  EXPECT_FALSE(vtc_mng_c::_read_vpxd_cfg(out));
}

}  // namespace
