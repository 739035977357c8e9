// The IIS metabase stand-in: its paths, its file, the site and pool lists and
// the ADSI deletion the replica's configuration apply makes.
#include "iis/metabase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "platform/host_root.h"

namespace {

// Drives the metabase through its file under the host root. seed() saves a known tree, and
// loaded() reads it back into a fresh object, so a test sees what reached the disk and not what an
// earlier object still holds. The path test needs no host root and stands outside the fixture; the
// others compare reloaded objects or the raw file text, so a test that needs nodes calls seed()
// first.
class metabase_test : public host_root_fixture {
 protected:
  // Gives "" when the file cannot be opened, so a missing file and an empty one look the same
  // here.
  std::string file_text() const {
    std::ifstream in(_root + "/iis/metabase.xml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Two web sites on pools A and B, an FTP site, the pools and a virtual
  // directory below site 1.
  void seed() {
    // A failed ASSERT leaves only seed(), not the test that called it; the test then goes on with
    // whatever was saved.
    iis::metabase_c mb;
    ASSERT_TRUE(mb.put({"/LM/W3SVC", "IIsWebService", {}}));
    ASSERT_TRUE(mb.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerState", "2"}, {"AppPoolId", "A"}}}));
    // A child of site 1: it shows that erasing a site takes its subtree along, and it makes
    // "1/ROOT" name a node that exists.
    ASSERT_TRUE(mb.put({"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "C:\\www"}}}));
    ASSERT_TRUE(mb.put({"/LM/W3SVC/2", "IIsWebServer", {{"ServerState", "4"}, {"AppPoolId", "B"}}}));
    ASSERT_TRUE(mb.put({"/LM/W3SVC/AppPools", "IIsApplicationPools", {}}));
    ASSERT_TRUE(mb.put({"/LM/W3SVC/AppPools/A", "IIsApplicationPool", {}}));
    ASSERT_TRUE(mb.put({"/LM/W3SVC/AppPools/B", "IIsApplicationPool", {}}));
    ASSERT_TRUE(mb.put({"/LM/MSFTPSVC", "IIsFtpService", {}}));
    // Quotes, angle brackets and the ampersand need escaping in XML. A raw newline or tab in an
    // attribute would be read back as a space, so this value survives only when those are written
    // as character references.
    ASSERT_TRUE(mb.put({"/LM/MSFTPSVC/3", "IIsFtpServer", {{"ServerComment", "a \"quoted\" <name> & more\n\tlines"}}}));
    ASSERT_TRUE(mb.save());
  }
  iis::metabase_c loaded() {
    iis::metabase_c mb;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns an
    // object.
    EXPECT_TRUE(mb.load(&error)) << error;
    return mb;
  }
};

}  // namespace

TEST(metabase_paths, only_paths_below_lm_with_plain_parts) {
  // The explicit length 10 keeps the NUL inside the string; without it the path would end at
  // "/LM/W3". The last case is 1104 characters long and tests the length limit.
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"/LM", true},           {"/LM/W3SVC/1", true},        {"/LM/W3SVC/AppPools/Pool 1", true},
      {"", false},             {"LM/W3SVC", false},          {"/LMX/W3SVC", false},
      {"/LM/", false},         {"/LM//1", false},            {"/LM/W3SVC/../../etc", false},
      {"/LM/./W3SVC", false},  {"/LM/W3SVC\\1", false},      {std::string("/LM/W3\0SVC", 10), false},
      {"/LM/" + std::string(1100, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(iis::valid_path(c.path), c.valid) << c.path;
}

TEST_F(metabase_test, saved_tree_reads_back_with_its_sites_and_pools) {
  EXPECT_TRUE(loaded().sites().empty());  // no file: an empty metabase
  seed();
  iis::metabase_c mb = loaded();
  // The order is the one seed() put them in, not alphabetical; the service nodes, the pools and
  // the virtual directory are not listed as sites.
  EXPECT_EQ(mb.sites(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/MSFTPSVC/3"}));
  EXPECT_EQ(mb.pools(), (std::vector<std::string>{"/LM/W3SVC/AppPools/A", "/LM/W3SVC/AppPools/B"}));
  ASSERT_NE(mb.find("/LM/MSFTPSVC/3"), nullptr);
  EXPECT_EQ(mb.find("/LM/MSFTPSVC/3")->keys.at("ServerComment"), "a \"quoted\" <name> & more\n\tlines");
  EXPECT_EQ(mb.find("/LM/W3SVC/1")->keys.at("AppPoolId"), "A");
  // Writing the loaded tree again gives the same bytes, so loading and saving without a change
  // leaves the file as it was.
  EXPECT_EQ(mb.to_text(), file_text());

  EXPECT_TRUE(mb.erase("/LM/W3SVC/1"));  // with its virtual directory
  EXPECT_EQ(mb.find("/LM/W3SVC/1/ROOT"), nullptr);
  EXPECT_NE(mb.find("/LM/W3SVC/2"), nullptr);
  EXPECT_FALSE(mb.erase("/LM/W3SVC/1"));
  EXPECT_FALSE(mb.put({"/LM/../x", "IIsWebServer", {}}));
}

TEST_F(metabase_test, malformed_files_are_refused_whole) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not XML", "<metabase><node"},
      {"another root", "<iis/>"},
      {"a path outside the tree", "<metabase><node path=\"/etc/passwd\" class=\"x\"/></metabase>"},
      {"a climbing path", "<metabase><node path=\"/LM/W3SVC/../..\" class=\"x\"/></metabase>"},
      {"an external entity", "<!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><metabase>"
                             "<node path=\"/LM/&e;\" class=\"x\"/></metabase>"},
  };
  for (const auto& c : cases) {
    iis::metabase_c mb;
    std::string error;
    // Put in before the load so that the empty site list below proves a refused load also drops
    // what the object held.
    ASSERT_TRUE(mb.put({"/LM/W3SVC/9", "IIsWebServer", {}}));
    EXPECT_FALSE(mb.load_text(c.text, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_TRUE(mb.sites().empty()) << c.name;
  }
  // An ofstream does not create directories, and this test never saves a metabase that could have
  // made one.
  ASSERT_TRUE(plat::make_dirs(_root + "/iis"));
  // One byte over the limit. Blanks alone are not XML either, so the check for "larger" tells the
  // size refusal from a parse error. The temporary stream closes at the end of the statement,
  // before load reads the file.
  std::ofstream(_root + "/iis/metabase.xml") << std::string(iis::metabase_c::max_file_bytes + 1, ' ');
  std::string error;
  iis::metabase_c mb;
  EXPECT_FALSE(mb.load(&error));
  EXPECT_NE(error.find("larger"), std::string::npos) << error;
}

TEST_F(metabase_test, adsi_binds_containers_and_deletes_children_by_class) {
  seed();
  // The cases run in order on one tree and their deletions add up: site 2, FTP site 3 and pool B
  // go, while site 1 must last for the later cases and the final check.
  const struct {
    const char* name;
    std::u16string container, cls, child;
    // remove is not looked at when bind is a failure; those rows hold 0 there.
    int32_t bind, remove;
    const char* gone;  // the node a successful delete removed
  } cases[] = {
      {"a site", u"IIS://LocalHost/W3SVC", u"IIsWebServer", u"2", iis::s_ok, iis::s_ok, "/LM/W3SVC/2"},
      {"class without case", u"iis://localhost/MSFTPSVC", u"iisftpserver", u"3", iis::s_ok, iis::s_ok, "/LM/MSFTPSVC/3"},
      {"a pool", u"IIS://LocalHost/W3SVC/AppPools", u"IIsApplicationPool", u"B", iis::s_ok, iis::s_ok,
       "/LM/W3SVC/AppPools/B"},
      {"a missing child", u"IIS://LocalHost/W3SVC", u"IIsWebServer", u"7", iis::s_ok, iis::e_path_not_found, nullptr},
      {"another class", u"IIS://LocalHost/W3SVC", u"IIsFtpServer", u"1", iis::s_ok, iis::e_ads_unknown_object,
       nullptr},
      {"a name that is a path", u"IIS://LocalHost/W3SVC", u"IIsWebServer", u"1/ROOT", iis::s_ok,
       iis::e_ads_bad_pathname, nullptr},
      {"a climbing name", u"IIS://LocalHost/W3SVC", u"IIsWebServer", u"..", iis::s_ok, iis::e_ads_bad_pathname,
       nullptr},
      {"a missing container", u"IIS://LocalHost/SMTPSVC", u"IIsSmtpServer", u"1", iis::e_path_not_found, 0, nullptr},
      {"another provider", u"LDAP://LocalHost/W3SVC", u"IIsWebServer", u"1", iis::e_ads_bad_pathname, 0, nullptr},
      {"a climbing container", u"IIS://LocalHost/../W3SVC", u"IIsWebServer", u"1", iis::e_ads_bad_pathname, 0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since earlier deletions have already changed the file.
    const std::string before = file_text();
    std::unique_ptr<iis::ads_container_c> container;
    // ASSERT, since the container is dereferenced below after a successful bind.
    ASSERT_EQ(iis::ADsGetObject(c.container, &container), c.bind);
    if (c.bind != iis::s_ok) {
      EXPECT_EQ(container, nullptr);
      continue;
    }
    EXPECT_EQ(container->Delete(c.cls, c.child), c.remove);
    if (c.gone) {
      // Reads the file again, so the deletion must have been saved by Delete itself.
      EXPECT_EQ(loaded().find(c.gone), nullptr);
    } else {
      // A refused deletion leaves the file the same byte for byte.
      EXPECT_EQ(file_text(), before);
    }
  }
  // The rest stays.
  EXPECT_EQ(loaded().sites(), (std::vector<std::string>{"/LM/W3SVC/1"}));
  EXPECT_EQ(loaded().pools(), (std::vector<std::string>{"/LM/W3SVC/AppPools/A"}));
}
