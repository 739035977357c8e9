/*
 * Checks how facts about a host travel as attributes of an XML item, and how error elements are
 * written as text. The conversion tests fill a structure, write it into an item, compare the start
 * tag as exact text and read the item back into a fresh structure. Others drop attributes from an
 * item to pin down what a reader stores before it gives up. The last test covers escaping and the
 * joining of several errors in one answer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "transport/sys_info_xml.h"
#include "transport/z_message.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"

namespace {

// The returned string is built before the local stream is destroyed, so callers may keep it.
std::string start_tag(const xml_item_c& item) {
  utl_stream_c s;
  return item.write_start_tag(s);
}

// virtual_pc and xen stay at their defaults, which the round trip expects to be false. True and
// false thus alternate across the five hypervisor flags, and a swap of two neighbours would show.
sys_info_data_xml_wrapper sample() {
  sys_info_data_xml_wrapper w;
  w.os_ver = 1001;
  w.os_ver_flavor = 3;
  w.os_serv = 6;
  w.serv_pack << "Service Pack 1";
  w.vmware = true;
  w.hyperv = true;
  w.kvm = true;
  w.vm_info_init = true;
  w.os_serv_init = true;
  return w;
}

}  // namespace

TEST(SysInfoXml, HostDataRoundTrip) {
  xml_item_c item("Gen");
  sys_info_data_xml_wrapper w = sample();
  ASSERT_TRUE(w.to_xml(&item));
  // An exact match: attribute order, label spelling and the "True"/"False" form are all part of
  // what is checked.
  EXPECT_EQ(start_tag(item),
            "<Gen OsVr=\"1001\" OsVrFl=\"3\" OsSrv=\"6\" SrvPck=\"Service Pack 1\" VMware=\"True\" "
            "VPC=\"False\" HyperV=\"True\" XEN=\"False\" KVM=\"True\" VMInfoInit=\"True\" "
            "OSServInit=\"True\" />");
  sys_info_data_xml_wrapper back;
  ASSERT_TRUE(back.from_xml(&item));
  EXPECT_EQ(back.os_ver, 1001u);
  EXPECT_EQ(back.os_ver_flavor, 3u);
  EXPECT_EQ(back.os_serv, 6u);
  EXPECT_STREQ(back.serv_pack.c_str(), "Service Pack 1");
  EXPECT_TRUE(back.vmware);
  EXPECT_FALSE(back.virtual_pc);
  EXPECT_TRUE(back.hyperv);
  EXPECT_FALSE(back.xen);
  EXPECT_TRUE(back.kvm);
  EXPECT_FALSE(w.to_xml(nullptr));
  EXPECT_FALSE(back.from_xml(nullptr));
}

TEST(SysInfoXml, OlderPeersAndMissingValues) {
  // Without KVM and the two flags: KVM false, both flags set; XEN kept.
  xml_item_c old("Gen");
  old.set_attribute("OsVr", 15);
  old.set_attribute("OsVrFl", 3);
  old.set_attribute("OsSrv", 0u);
  old.set_attribute("SrvPck", "");
  old.set_attribute("VMware", false);
  old.set_attribute("VPC", false);
  old.set_attribute("HyperV", false);
  sys_info_data_xml_wrapper w;
  // Both start as true so that the two outcomes differ: a missing KVM overwrites the old value, a
  // missing XEN leaves it alone.
  w.kvm = true;
  w.xen = true;
  ASSERT_TRUE(w.from_xml(&old));
  EXPECT_FALSE(w.kvm);
  EXPECT_TRUE(w.xen);
  EXPECT_TRUE(w.vm_info_init);
  EXPECT_TRUE(w.os_serv_init);
  EXPECT_EQ(w.os_ver, 15u);

  // Without HyperV: what comes before it is read, the result is false.
  xml_item_c partial("Gen");
  partial.set_attribute("OsVr", 16);
  partial.set_attribute("OsVrFl", 2);
  partial.set_attribute("OsSrv", 1u);
  partial.set_attribute("SrvPck", "SP2");
  partial.set_attribute("VMware", true);
  partial.set_attribute("VPC", true);
  sys_info_data_xml_wrapper p;
  // A false result doesn't mean the target is untouched: the values read before the gap stay in
  // it.
  EXPECT_FALSE(p.from_xml(&partial));
  EXPECT_EQ(p.os_ver, 16u);
  EXPECT_STREQ(p.serv_pack.c_str(), "SP2");
  EXPECT_TRUE(p.vmware);
  EXPECT_TRUE(p.virtual_pc);
}

TEST(SysInfoXml, FullFormWithProcessorsAndMemory) {
  sys_info_c info;
  info._os_ver = 1000;
  info._flavor = 3;
  info._service_pack << "";
  info._processors = 8;
  info._proc_arch_str << "x64";
  info._proc_arch = 9;
  info._page_size = 4096;
  // The memory sizes need 64 bits. This one is 4 * 2^32, so a cut to 32 bits anywhere on the way
  // would turn it into 0.
  info._total_phys = 17179869184ULL;
  info._avail_phys = 8589934592ULL;
  info._total_page = 34359738368ULL;
  info._avail_page = 30000000000ULL;
  xml_item_c item("Info");
  ASSERT_TRUE(sys_info_xml_wrapper_n::instance_to_xml(info, &item));
  std::string tag = start_tag(item);
  // The text starts at the last host attribute and ends with the tag's close, so it also proves
  // that the processor and memory values follow directly and that nothing comes after them.
  EXPECT_NE(tag.find("OSServInit=\"False\" ProcessorsNum=\"8\" ProcArchStr=\"x64\" ProcArch=\"9\" "
                     "PageSize=\"4096\" TotalPhys=\"17179869184\" AvailPhys=\"8589934592\" "
                     "TotalPage=\"34359738368\" AvailPAge=\"30000000000\" />"),
            std::string::npos)
      << tag;

  sys_info_c back;
  ASSERT_TRUE(sys_info_xml_wrapper_n::instance_from_xml(back, &item));
  EXPECT_EQ(back._os_ver, 1000);
  EXPECT_EQ(back._processors, 8u);
  EXPECT_STREQ(back._proc_arch_str.c_str(), "x64");
  EXPECT_EQ(back._avail_page, 30000000000ULL);

  // Without the last one: false, every other value stored.
  xml_item_c cut("Info");
  // Copies the attributes in their order; strcmp heeds case, so the label must be spelled just as
  // the writer spells it.
  for (size_t i = 0; i < item.attribute_count(); ++i)
    if (strcmp(item.attribute_at(i)->get_label(), "AvailPAge") != 0) cut.set_attribute(*item.attribute_at(i));
  sys_info_c partial;
  EXPECT_FALSE(sys_info_xml_wrapper_n::instance_from_xml(partial, &cut));
  EXPECT_EQ(partial._total_page, 34359738368ULL);
  EXPECT_EQ(partial._avail_page, 0u);
}

TEST(SysInfoXml, FromTheHostsFacts) {
  sys_info_data_xml_wrapper w;
  EXPECT_TRUE(w.from_sys_info());
  // Both sides ask the same machine, so the test holds on whatever host runs it.
  EXPECT_EQ(w.os_ver, static_cast<uint32_t>(sys_info_n::os_ver()));
  EXPECT_EQ(w.os_ver_flavor, sys_info_n::os_ver_flavor());
  EXPECT_STREQ(w.serv_pack.c_str(), sys_info_n::serv_pack());
}

TEST(SysInfoXml, ErrorItems) {
  // Starts with old content: the exact comparison below fails if the formatter appends instead of
  // replacing.
  utl_stream_c out("stale", 5);
  format_error_message_xml(3, 5, "Scenario.Hosts.Replica", "Directory is missing", out);
  EXPECT_STREQ(out.c_str(),
               "<error error_source=\"3\" error_level=\"2\" host_index=\"5\" root_dir_index=\"0\" "
               "property_xpath=\"Scenario.Hosts.Replica\" message=\"Directory is missing\" misc=\"\" />");
  // A null path gives an empty attribute, a negative source keeps its sign, and quotes, angle
  // brackets and the ampersand are escaped.
  format_error_message_xml(-1, 0, nullptr, "Path \"C:<x>\" & more", out);
  EXPECT_STREQ(out.c_str(),
               "<error error_source=\"-1\" error_level=\"2\" host_index=\"0\" root_dir_index=\"0\" "
               "property_xpath=\"\" message=\"Path &quot;C:&lt;x&gt;&quot; &amp; more\" misc=\"\" />");

  // Several errors travel back to back in the answer's "Reason".
  z_data_c answer;
  format_error_message_xml(1, 2, "a", "first", out);
  z_data_c::append_reason(answer, out.c_str());
  // Copied now, because the next format call overwrites the stream.
  std::string first = out.c_str();
  format_error_message_xml(1, 2, "b", "second", out);
  z_data_c::append_reason(answer, out.c_str());
  answer.add_generic_value("Result", false);
  utl_stream_c reason;
  ASSERT_TRUE(answer.get_generic_value("Reason", reason));
  EXPECT_EQ(std::string(reason.c_str()), first + out.c_str());
}
