// The SharePoint services record applied on the replica after a switch-over:
// the providers re-associated only for the Office search roles, the server
// roles' components started unless the server stands alone, the cache
// cleared and IIS reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_support.h"
#include "sp_component_world.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

class sps_services_restore : public sp_component_impl {
 protected:
  void SetUp() override {
    sp_component_impl::SetUp();
    installed("14.0");
    reg("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData", "C:\\ProgramData");
    cache_file = host("ProgramData/Microsoft/SharePoint/Config/guid-1/cache.ini");
    plat::make_dirs(std::filesystem::path(cache_file).parent_path().string());
    plat::make_dirs(host("Windows/system32"));
    std::filesystem::copy_file(SP_TOOL_PATH, host("Windows/system32/iisreset.exe"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The record written as the backup writes it, the root's name as given.
  bool restore(const sps_services_config_s& record, const char* role, std::vector<std::string>& errors,
               const char* root = "service") {
    reg(spci_key + "14.0\\WSS", "ServerRole", role);
    std::ofstream(cache_file, std::ios::trunc) << "42";
    std::filesystem::remove(plat::host_path("spfarm/complus.log"));
    for (const char* log : {"SP/Bin/stsadm.exe.argv", "Windows/system32/iisreset.exe.argv"})
      std::filesystem::remove(host(log));
    xml_tree_c tree;
    EXPECT_TRUE(tree.add_child(record.to_xml(nullptr, root), nullptr, 1));
    utl_stream_c text;
    tree.save_to_stream(text, true);
    const std::string work = plat::host_path("work");
    plat::make_dirs(work);
    std::ofstream(work + "/7_100.xml", std::ios::trunc) << text.c_str();
    sps_services_mng_c m(0, 0);
    EXPECT_TRUE(m.initialize("7_100", work.c_str()));
    return m.restore_config(&errors);
  }
  std::string cache() { return content("ProgramData/Microsoft/SharePoint/Config/guid-1/cache.ini"); }
  std::string cache_file;
};

}  // namespace

TEST_F(sps_services_restore, providers_only_for_the_office_search_roles) {
  sps_services_config_s record;
  record.role_mark = 0x2;
  record.osearch.ssps = {"SSP1", "SSP2"};
  std::vector<std::string> errors;
  EXPECT_TRUE(restore(record, "WFE", errors, "SERVICE"));
  EXPECT_EQ(argv("stsadm.exe").find("editssp"), std::string::npos);
  EXPECT_TRUE(errors.empty());
  EXPECT_NE(farm_provisions(), "");
  EXPECT_EQ(cache(), "1");
  EXPECT_EQ(content("Windows/system32/iisreset.exe.argv"), "/noforce\n");

  // The first provider refused, also after the cache is cleared: listed, the
  // restore still true.
  record.role_mark = 0x10;
  script("stsadm.exe",
         "out SSP1 has no such index server\nexit 1\nnext\nout SSP1 has no such index server\nexit 1\nnext\nexit 0\n");
  EXPECT_TRUE(restore(record, "APPLICATION", errors));
  ASSERT_EQ(errors.size(), 1u) << argv("stsadm.exe");
  EXPECT_NE(errors[0].find("SSP1 has no such index server"), std::string::npos) << errors[0];
  const std::string runs = argv("stsadm.exe");
  EXPECT_NE(runs.find("-o\teditssp\t-title\tSSP1\t-indexserver\t"), std::string::npos) << runs;
  EXPECT_NE(runs.find("-o\teditssp\t-title\tSSP2\t-indexserver\t"), std::string::npos) << runs;
}

TEST_F(sps_services_restore, single_server_starts_nothing_and_a_failed_reset_fails) {
  sps_services_config_s record;
  record.role_mark = 0x2 | 0x4;
  std::vector<std::string> errors;
  EXPECT_TRUE(restore(record, "singleServer", errors));
  EXPECT_EQ(farm_provisions(), "");
  EXPECT_EQ(cache(), "1");
  EXPECT_EQ(content("Windows/system32/iisreset.exe.argv"), "/noforce\n");

  // IIS that does not reset fails the restore after the components started.
  std::ofstream(host("Windows/system32/iisreset.exe.script")) << "out busy\nexit 1\n";
  EXPECT_FALSE(restore(record, "WFE", errors));
  EXPECT_NE(farm_provisions(), "");
  EXPECT_EQ(content("Windows/system32/iisreset.exe.argv"), "/noforce\n");

  // A record that is no services record, or no file at all.
  const std::string work = plat::host_path("work");
  std::ofstream(work + "/7_100.xml", std::ios::trunc) << "<services role_mark=\"2\"/>";
  sps_services_mng_c m(0, 0);
  ASSERT_TRUE(m.initialize("7_100", work.c_str()));
  EXPECT_FALSE(m.restore_config(&errors));
  std::filesystem::remove(work + "/7_100.xml");
  EXPECT_FALSE(m.restore_config(nullptr));
  EXPECT_FALSE(m.initialize("", work.c_str()));
}
