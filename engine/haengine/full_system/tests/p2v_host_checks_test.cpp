// This host's checks for the HA information: the switch-over machine's
// identity, the .NET versions in the host's registry, the update in its CIM
// repository.
#include <gtest/gtest.h>

#include <fstream>

#include "full_system/p2v_controller.h"
#include "host_root_fixture.h"
#include "platform/registry.h"
#include "utl/sys_info.h"

namespace {

class checks_probe_c : public p2v_controller {
 public:
  checks_probe_c() : p2v_controller("1", 7, nullptr, nullptr, true) {}
  using p2v_controller::_is_dotnet35_or_above_installed;
  using p2v_controller::_is_switchover_vm_identity;
  using p2v_controller::_is_windows_update_installed;
  using p2v_controller::dotnet_version_is_35_or_above;
};

class p2v_host_checks : public host_root_fixture {
 protected:
  void TearDown() override {
    sys_info_n::set_os_ver(0);
    host_root_fixture::TearDown();
  }
  static void set_text(const std::u16string& path, const char16_t* text) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    if (text)
      ASSERT_EQ(plat::reg_set_value(k, u"Version", plat::REG_SZ, text,
                                    uint32_t(2 * (std::char_traits<char16_t>::length(text) + 1))),
                0u);
    plat::reg_close_key(k);
  }
  void hotfixes(const std::vector<std::string>& ids) {
    std::string xml = "<CIM>";
    for (const std::string& id : ids)
      xml += "<INSTANCE CLASSNAME=\"Win32_QuickFixEngineering\"><PROPERTY NAME=\"HotFixID\" TYPE=\"string\"><VALUE>" +
             id + "</VALUE></PROPERTY></INSTANCE>";
    plat::make_dirs(_root + "/cim/root/cimv2");
    std::ofstream(_root + "/cim/root/cimv2/instances.xml") << xml + "</CIM>";
    std::ofstream(_root + "/cim/root/cimv2/classes.xml")
        << "<CIM><CLASS NAME=\"Win32_QuickFixEngineering\"><PROPERTY NAME=\"HotFixID\" TYPE=\"string\"/></CLASS></CIM>";
  }
};

TEST_F(p2v_host_checks, TheSwitchOverMachineIsTheReplicasOwnAndNeverTheNullOne) {
  checks_probe_c c;
  const std::u16string null_id = u"{00000000-0000-0000-0000-000000000000}";
  struct row {
    std::u16string own, asked;
    bool expected;
  } rows[] = {
      {u"{A1}", u"{A1}", true}, {u"{A1}", u"{a1}", false}, {u"{A1}", u"", false},
      {u"", u"", false},        {null_id, null_id, false},
  };
  for (const row& r : rows) {
    c.disks_info()._vm_record.instance_id = r.own;
    EXPECT_EQ(c._is_switchover_vm_identity(r.asked), r.expected);
  }
}

TEST_F(p2v_host_checks, DotNetVersionTexts) {
  struct row {
    const char16_t* text;
    bool expected;
  } rows[] = {{u"3.5.30729.4926", true}, {u"4.0.30319", true}, {u"3.0", false}, {u"3", false},
              {u"3..5", true},           {u"2.0.50727", false}, {u"10.1", true}, {u"", false}};
  for (const row& r : rows) EXPECT_EQ(checks_probe_c::dotnet_version_is_35_or_above(r.text), r.expected);
}

TEST_F(p2v_host_checks, TheDotNetKeysAreReadWithTheirProfiles) {
  const std::u16string ndp = u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\";
  EXPECT_FALSE(checks_probe_c()._is_dotnet35_or_above_installed()) << "no key";
  set_text(ndp + u"v3.0", u"3.0.30729");
  set_text(ndp + u"V3.5", u"3.5.1");  // no lower-case "v": skipped
  EXPECT_FALSE(checks_probe_c()._is_dotnet35_or_above_installed());
  set_text(ndp + u"v4", nullptr);
  set_text(ndp + u"v4\\Full", u"4.8.04084");
  EXPECT_TRUE(checks_probe_c()._is_dotnet35_or_above_installed()) << "found through the profile";
}

TEST_F(p2v_host_checks, TheUpdateIsAskedForOnTheSystemsThatNeedIt) {
  struct row {
    int32_t os;
    std::vector<std::string> ids;
    bool expected;
  } rows[] = {
      {1000, {"KB123"}, false}, {1000, {"KB123", "kb3071740"}, true}, {15, {"KB3071740"}, true},
      {14, {"KB3071740"}, false}, {1001, {}, true}, {1100, {"KB3071740"}, false},
  };
  sys_info_n::init();  // a first question would read the host's own code over the one set
  for (const row& r : rows) {
    sys_info_n::set_os_ver(r.os);
    hotfixes(r.ids);
    EXPECT_EQ(checks_probe_c()._is_windows_update_installed(), r.expected) << r.os;
  }
}

}  // namespace
