#include "scenario_conf/vkf_enums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conf_test_support.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

TEST(VkfEnums, TableShapeAndNames) {
  const char* names[] = {"Type", "Product", "Application", "ConfigMode", "ReplicationMode", "Bandwidth",
                         "HostTask", "Schedule", "SynchronizationType", "GroupType", "VirtualHardDiskType",
                         "VirtualPlatformType", "NumberOfSocketsType", "CloudProviderType",
                         "CloudInstanceType", "SecureCommunicationLevel", "EC2EBSVolumeType",
                         "VirtualMachineNICType"};
  const int64_t counts[] = {12, 4, 13, 8, 4, 16, 4, 2, 3, 5, 2, 5, 4, 1, 48, 4, 3, 6};
  for (uint32_t e = 0; e < 18; ++e) {
    EXPECT_STREQ(vkf_enum_name(e), names[e]);
    EXPECT_EQ(vkf_enum_index_of(names[e]), e);
    EXPECT_EQ(vkf_enum_count(e), counts[e]) << names[e];
    const vkf_enum_entry_s* entry = vkf_enum_entry(e);
    ASSERT_NE(entry, nullptr);
    // The row at the count closes the list.
    EXPECT_EQ(entry->rows[counts[e]].index, counts[e]);
    EXPECT_STREQ(entry->rows[counts[e]].name, "");
  }
  EXPECT_EQ(vkf_enum_index_of(nullptr), 18u);
  EXPECT_EQ(vkf_enum_index_of("type"), 18u);
  EXPECT_STREQ(vkf_enum_name(18), "");
  EXPECT_EQ(vkf_enum_count(18), -1);
  EXPECT_EQ(vkf_enumeration_index("ConfigMode"), 3u);
}

TEST(VkfEnums, ValueNamesAndIndexes) {
  EXPECT_STREQ(vkf_enum_value_name(VKF_ENUM_CONFIG_MODE, 7), "Rewind");
  EXPECT_STREQ(vkf_enum_value_name(VKF_ENUM_CLOUD_INSTANCE_TYPE, 13), "ec2_hi1_4xlarge");
  EXPECT_STREQ(vkf_enum_value_name(VKF_ENUM_CLOUD_INSTANCE_TYPE, 14), "14");
  EXPECT_STREQ(vkf_enum_value_name(VKF_ENUM_CLOUD_INSTANCE_TYPE, 47), "47");
  EXPECT_STREQ(vkf_enum_value_name(VKF_ENUM_CLOUD_INSTANCE_TYPE, 48), "");
  EXPECT_STREQ(vkf_enum_value_name(VKF_ENUM_PRODUCT, 49), "");
  EXPECT_STREQ(vkf_enum_value_name(VKF_ENUM_PRODUCT, 1000), "");
  EXPECT_STREQ(vkf_enum_value_name(18, 0), "");

  EXPECT_EQ(vkf_enum_index_by_name(VKF_ENUM_PRODUCT, "Ha"), 1);
  EXPECT_EQ(vkf_enum_index_by_name(VKF_ENUM_PRODUCT, "ha"), -1);  // case counts
  EXPECT_EQ(vkf_enum_index_by_name(VKF_ENUM_PRODUCT, ""), -1);    // the closing row is no value
  EXPECT_EQ(vkf_enum_index_by_name(VKF_ENUM_PRODUCT, nullptr), -1);
  EXPECT_EQ(vkf_enum_index_by_name(18, "Ha"), -1);
  EXPECT_EQ(vkf_enum_index_by_name(VKF_ENUM_BANDWIDTH, "Unlimited"), 15);
  EXPECT_EQ(vkf_enum_index_by_name(VKF_ENUM_CLOUD_INSTANCE_TYPE, "47"), 47);
}

// The code's names for value positions must name the table's rows: a row
// added or moved in the table would otherwise turn every decision on them.
TEST(VkfEnums, NamedPositionsAreTheTablesRows) {
  struct position_s {
    uint32_t enumeration;
    uint32_t value;
    const char* name;
  };
  const position_s positions[] = {
      {VKF_ENUM_PRODUCT, VKF_PRODUCT_DR, "Dr"},
      {VKF_ENUM_PRODUCT, VKF_PRODUCT_HA, "Ha"},
      {VKF_ENUM_PRODUCT, VKF_PRODUCT_RW, "Rw"},
      {VKF_ENUM_APPLICATION, VKF_APP_FILE_SERVER, "FileServer"},
      {VKF_ENUM_APPLICATION, VKF_APP_ORACLE, "Oracle"},
      {VKF_ENUM_APPLICATION, VKF_APP_HYPER_V, "HyperV"},
      {VKF_ENUM_APPLICATION, VKF_APP_SHAREPOINT, "SharePoint"},
      {VKF_ENUM_APPLICATION, VKF_APP_FULL_SYSTEM, "FullSystem"},
      {VKF_ENUM_APPLICATION, VKF_APP_CUSTOM, "CustomApp"},
      {VKF_ENUM_CONFIG_MODE, VKF_MODE_TEMPLATE, "Template"},
      {VKF_ENUM_CONFIG_MODE, VKF_MODE_REGULAR, "Regular"},
      {VKF_ENUM_CONFIG_MODE, VKF_MODE_ASSESSMENT, "Assessment"},
      {VKF_ENUM_CONFIG_MODE, VKF_MODE_RECOVERY, "Recovery"},
      {VKF_ENUM_CONFIG_MODE, VKF_MODE_BACKWARD, "Backward"},
      {VKF_ENUM_CONFIG_MODE, VKF_MODE_REWIND, "Rewind"},
      {VKF_ENUM_REPLICATION_MODE, VKF_REPL_ONLINE, "Online"},
      {VKF_ENUM_REPLICATION_MODE, VKF_REPL_SCHEDULING, "Scheduling"},
      {VKF_ENUM_REPLICATION_MODE, VKF_REPL_SCHEDULED, "Scheduled"},
  };
  for (const auto& p : positions) EXPECT_STREQ(vkf_enum_value_name(p.enumeration, p.value), p.name) << p.name;
  // "None" is the first position past the rows.
  EXPECT_EQ(vkf_enum_count(VKF_ENUM_PRODUCT), int64_t{VKF_PRODUCT_NONE});
  EXPECT_EQ(vkf_enum_count(VKF_ENUM_APPLICATION), int64_t{VKF_APP_NONE});
  EXPECT_EQ(vkf_enum_count(VKF_ENUM_CONFIG_MODE), int64_t{VKF_MODE_NONE});
  EXPECT_EQ(vkf_enum_count(VKF_ENUM_REPLICATION_MODE), int64_t{VKF_REPL_SCHEDULED} + 1);
}

TEST(VkfEnums, TypeKinds) {
  uint32_t e = 99;
  EXPECT_EQ(vkf_type_kind("Application", &e), 0u);
  EXPECT_EQ(e, 2u);
  EXPECT_EQ(vkf_type_kind("Bool", &e), 2u);
  EXPECT_EQ(e, 18u);
  EXPECT_EQ(vkf_type_kind("Boolean", &e), 12u);
  EXPECT_EQ(vkf_type_kind(nullptr, &e), 12u);
  // "Type" names an enumeration before it names anything else.
  EXPECT_EQ(vkf_type_from_text("Type", &e), 0u);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(vkf_type_from_text("MultiEntry", &e), 10u);
}

struct fit_case_s {
  const char* value;
  const char* type;
  bool fits;
};

TEST(VkfEnums, DataFitsTypeByTypeText) {
  const fit_case_s cases[] = {
      {"Ha", "Product", true},
      {"ha", "Product", false},
      {"True", "Bool", true},
      {"False", "Bool", true},
      {"true", "Bool", false},
      {"false", "Bool", false},
      {"12", "Number", true},
      {"4K", "Number", true},
      {"-3", "Number", true},
      {"twelve", "Number", false},
      {" x ", "String", true},
      {"  \t", "String", false},
      {"", "String", false},
      {"", "Text", true},
      {"anything", "Text", true},
      {"10.1.2.3", "IPAddr", true},
      {"", "IPAddr", true},
      {"0.0.0.0", "IPAddr", false},
      {"10.1.2.3x", "IPAddr", false},
      {"256.1.1.1", "IPAddr", false},
      {"10.1.2", "IPAddr", false},
      {"10.0.0.1/255.255.255.0", "IPAdrMask", true},
      {"10.0.0.1/255.255.255.255", "IPAdrMask", true},
      {"10.0.0.1/128.0.0.0", "IPAdrMask", true},
      {"10.0.0.1/255.0.255.0", "IPAdrMask", false},
      {"10.0.0.1/0.0.0.0", "IPAdrMask", false},
      {"0.0.0.0/255.0.0.0", "IPAdrMask", false},
      {"10.0.0.1", "IPAdrMask", false},
      {"", "IPAdrMask", true},
      {"Unlimited", "Bandwidth", true},
      {"1544.0", "Bandwidth", true},
      {"333", "Bandwidth", true},
      {"fast", "Bandwidth", false},
      {"12345678901234567890123456789012", "Bandwidth", false},
      {"25 Dec 2010", "Date", true},
      {"31 Feb 2011", "Date", false},
      {"Number", "MultiEntry", true},
      {"RootDir", "MultiEntry", false},
      {"3010", "MultiEntry", true},
      {"Product", "MultiEntry", true},
      {"[INSTALL_TMP]/x", "FullPath", true},
      {"[OTHER]/x", "FullPath", false},
      {"", "DefFullPath", true},
      {"x", "Any", false},
      {"x", "Boolean", false},
  };
  for (const fit_case_s& c : cases)
    EXPECT_EQ(vkf_enum_c::data_fits_type(c.value, c.type), c.fits) << c.value << " as " << c.type;
  EXPECT_FALSE(vkf_enum_c::data_fits_type(nullptr, "Text"));
  EXPECT_FALSE(vkf_enum_c::data_fits_type("x", nullptr));
  EXPECT_FALSE(vkf_enum_c::data_fits_type("x", 13, 18, nullptr));
}

TEST(VkfEnums, ZeroAddressFitsOnlyTheDataAddress) {
  xml_item_c data_ip("data");
  data_ip.set_attribute("label", "Data_IP");
  xml_item_c ip("data");
  ip.set_attribute("label", "IP");
  EXPECT_TRUE(vkf_enum_c::data_fits_type("0.0.0.0", VKF_TYPE_IP_ADDR, 18, &data_ip));
  EXPECT_FALSE(vkf_enum_c::data_fits_type("0.0.0.0", VKF_TYPE_IP_ADDR, 18, &ip));
  EXPECT_FALSE(vkf_enum_c::data_fits_type("0.0.0.0", VKF_TYPE_IP_ADDR, 18, nullptr));
  // Garbage stays garbage for the data address too.
  EXPECT_FALSE(vkf_enum_c::data_fits_type("none", VKF_TYPE_IP_ADDR, 18, &data_ip));
  EXPECT_TRUE(vkf_enum_c::data_fits_type("10.0.0.2", VKF_TYPE_IP_ADDR, 18, &data_ip));
}

TEST(VkfEnums, VirtualPlatformNamesWithoutMessages) {
  load_test_messages("");
  utl_stream_c s;
  s << "old";
  EXPECT_STREQ(format_virtual_platform_type(1, s), "Esx");
  EXPECT_STREQ(format_virtual_platform_type(2, s), "vSphere");
  EXPECT_STREQ(format_virtual_platform_type(9, s), "");
}

TEST(VkfEnums, VirtualPlatformMessages) {
  load_test_messages("\"IR00585\" \"VMware vSphere\"\n\"IR00584\" \"Microsoft Hyper-V\"\n");
  utl_stream_c s;
  EXPECT_STREQ(format_virtual_platform_type(1, s), "VMware vSphere");
  EXPECT_STREQ(format_virtual_platform_type(2, s), "VMware vSphere");
  EXPECT_STREQ(format_virtual_platform_type(0, s), "Microsoft Hyper-V");
  EXPECT_STREQ(format_virtual_platform_type(3, s), "Xen");
}
