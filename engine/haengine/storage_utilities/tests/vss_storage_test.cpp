#include "storage_utilities/vss_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "vss_fixture.h"

namespace {

class vss_storage : public vss_fixture {
 protected:
  void SetUp() override {
    vss_fixture::SetUp();
    plat::make_dirs(_root + "/drives/G");
  }
  struct seen_s {
    std::string volume;
    shadow_storage_info_s info;
  };
  std::vector<seen_s> associations(vss_storage_c& s) {
    ptr_string_list_ct<shadow_storage_info_s> list;
    EXPECT_TRUE(s.query_associations(false, &list));
    std::vector<seen_s> out;
    for (auto* p = list.first(); p; p = list.next(p)) out.push_back({list.get_current_name(p), *p});
    list.remove_all();
    return out;
  }
  template <class F>
  std::string printed(F f) {
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(vss_storage, CreateAppliesTheSizeRuleAndAnswersWithTheMethodsReturnValue) {
  vss_storage_c s;
  ASSERT_TRUE(s.connected());
  struct row {
    const char* volume;
    const char* diff;
    uint64_t size;
    bool ok;
    const char* out;  // expected on standard output
  } rows[] = {
      {"C:", "C:", 314572799, false, "Maximum Storage Size must be at least 300M bytes\n"},
      {"C:\\data", "c:", 314572800, true, "Params: C:\\ c:\\ 314572800\n"},
      {"G:", "G:", 0, true, "Params: G:\\ G:\\ 18446744073709551615\n"},
  };
  for (const auto& r : rows) {
    bool ok = false;
    EXPECT_EQ(printed([&] { ok = s.create_association(r.volume, r.diff, r.size); }), r.out) << r.volume;
    EXPECT_EQ(ok, r.ok) << r.volume;
  }
  const auto list = associations(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].volume, "C:");
  EXPECT_STREQ(list[0].info.diff_volume, "C:");
  EXPECT_EQ(list[0].info.max_space, 314572800u);
  EXPECT_EQ(list[1].volume, "G:");
  EXPECT_EQ(list[1].info.max_space, vss_storage_c::unlimited);

  // A second association of C: is the method's 5; the error text is only the code.
  EXPECT_FALSE(s.create_association("C:", "G:", 0));
  EXPECT_EQ(std::string(s.error_text().c_str()), " (0x00000005)");
  // A volume the provider cannot serve.
  EXPECT_FALSE(s.create_association("D:", "C:", 0));
  EXPECT_EQ(std::string(s.error_text().c_str()), " (0x00000004)");
}

TEST_F(vss_storage, UpdateDeleteAndPrint) {
  vss_storage_c s;
  ASSERT_TRUE(s.create_association("C:", "C:", 0));
  // Lower case finds the association by its letter; a volume without one gets one on itself.
  EXPECT_TRUE(s.update_max_space("c:\\", 1073741824));
  EXPECT_TRUE(s.update_max_space("G:", 314572800));
  EXPECT_FALSE(s.update_max_space("G:", 1));
  auto list = associations(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].info.max_space, 1073741824u);
  EXPECT_EQ(list[1].volume, "G:");
  EXPECT_STREQ(list[1].info.diff_volume, "G:");
  EXPECT_EQ(list[1].info.max_space, 314572800u);

  const std::string out = printed([&] { EXPECT_TRUE(s.query_associations(false, nullptr)); });
  EXPECT_NE(out.find("Shadow Copy Storage association for Volume:\t[C:]\nStorage Volume:\t\t\t\t\t[C:]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Maximum Storage Space:\t\t\t\t"), std::string::npos);

  EXPECT_TRUE(s.delete_association("C:"));
  EXPECT_TRUE(s.delete_association("C:"));  // none left: nothing to do
  list = associations(s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].volume, "G:");
}

TEST_F(vss_storage, AnotherThreadIsRefusedWithoutAWmiCall) {
  vss_storage_c s;
  ASSERT_TRUE(s.connected());
  // Any query reaching the repository would fail and leave its text.
  plat::make_dirs(_root + "/cim");
  std::ofstream(_root + "/cim/faults.cfg") << "exec_query * 0x80041001\nexec_method * 0x80041001\n";
  std::thread([&] {
    EXPECT_FALSE(s.create_association("C:", "C:", 0));
    EXPECT_FALSE(s.update_max_space("C:", 0));
    EXPECT_FALSE(s.delete_association("C:"));
    EXPECT_FALSE(s.query_associations(false, nullptr));
  }).join();
  EXPECT_STREQ(s.error_text().c_str(), "");
  EXPECT_FALSE(s.query_associations(false, nullptr));  // its own thread reaches WMI
  EXPECT_STRNE(s.error_text().c_str(), "");
}

TEST_F(vss_storage, TheRequestorsPolicyMovesResizesAndLeavesVolumesWithCopies) {
  plat::make_dirs(_root + "/drives/E");
  {
    vss_storage_c s;
    ASSERT_TRUE(s.create_association("C:", "C:", 314572800));
    ASSERT_TRUE(s.create_association("G:", "G:", 524288000));
  }
  {
    vss_requestor_c req;
    string_list_c vols;
    fill(vols, {"C:\\"});
    ASSERT_TRUE(req.init(no_writers));
    ASSERT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 0) << req.error_text().c_str();
  }
  auto texts = [](ptr_string_list_c& l) {
    std::vector<std::string> out;
    const uint64_t n = l.num();
    l.first();
    for (uint64_t i = 0; i < n; ++i) {
      out.push_back(l.get_current_name());
      l.next();
    }
    return out;
  };

  // Moving to E: with size 0: C: has copies and stays; G: moves and keeps its
  // maximum; E: has no association and none is made.
  vss_requestor_c req;
  string_list_c vols;
  fill(vols, {"C:", "G:", "E:"});
  ptr_string_list_c errors;
  ASSERT_TRUE(req.set_vss_storage_association(&vols, "E:\\", 0, &errors));
  EXPECT_EQ(texts(errors), std::vector<std::string>{
                               "Unable to set Shadow Copy Storage association for volume [C:]. This volume has snapshots."});
  vss_storage_c s;
  auto list = associations(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].volume, "C:");
  EXPECT_STREQ(list[0].info.diff_volume, "C:");
  EXPECT_EQ(list[1].volume, "G:");
  EXPECT_STREQ(list[1].info.diff_volume, "E:");
  EXPECT_EQ(list[1].info.max_space, 524288000u);

  // The same storage letter in another case only changes the maximum; 0xFFFFFFFF
  // is unlimited; a volume the provider cannot serve adds the storage error.
  ptr_string_list_c none, refused;
  string_list_c c_only, g_and_e;
  fill(c_only, {"c:"});
  fill(g_and_e, {"G:", "E:"});
  ASSERT_TRUE(req.set_vss_storage_association(&c_only, "c:", 400, &none));
  EXPECT_EQ(none.num(), 0u);
  ASSERT_TRUE(req.set_vss_storage_association(&g_and_e, "e:", 0xFFFFFFFFu, &refused));
  EXPECT_EQ(texts(refused), std::vector<std::string>{" (0x00000004)"});
  list = associations(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].info.max_space, 400u * 1048576u);
  EXPECT_STREQ(list[0].info.diff_volume, "C:");
  EXPECT_EQ(list[1].info.max_space, vss_storage_c::unlimited);
  EXPECT_STREQ(list[1].info.diff_volume, "E:");
  EXPECT_FALSE(req.set_vss_storage_association(nullptr, "E:", 0, &none));
}

}  // namespace
