// The errors of a planned system's validation as GetErrorEx gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hyperv_mng/hyperv_vm_reg_util.h"

// Feeds embedded instance texts to read_validation_error and passes the source it yields to
// classify_error_source, so one table covers both the parsing and the choice of kind. Each row
// holds a text and the expected result and, for texts that parse, the source, the messages and the
// kind. Absent properties are no error: they leave the source or the messages empty.
TEST(hyperv_vm_reg_errors, error_texts_read_and_classified) {
  const std::string eth = "\\\\HOST\\root\\virtualization\\v2:Msvm_EthernetPortAllocationSettingData.InstanceID=\"x\"";
  // The values go in as markup, without escaping, so a caller supplies the VALUE tags itself.
  auto prop = [](const char* name, const std::string& values) {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\">" + values + "</PROPERTY>";
  };
  const struct {
    const char* label;
    std::string text;
    bool ok;
    std::string source;
    std::vector<std::string> messages;
    hyperv_vm_reg_util::error_source_e kind;
  } cases[] = {
      {"an Ethernet connection",
       "<INSTANCE CLASSNAME=\"Msvm_Error\">" + prop("ErrorSource", "<VALUE>" + eth + "</VALUE>") +
           prop("Message", "<VALUE>Could not find Ethernet switch</VALUE>") + "</INSTANCE>",
       true, eth, {"Could not find Ethernet switch"}, hyperv_vm_reg_util::source_ethernet},
      {"names in any case, two messages",
       "<instance><property name=\"errorsource\"><VALUE>Msvm_VirtualSystemSettingData.InstanceID=\"y\"</VALUE></property>"
       "<Property NAME=\"MESSAGE\"><VALUE>a</VALUE><VALUE>b</VALUE></Property></instance>",
       true, "Msvm_VirtualSystemSettingData.InstanceID=\"y\"", {"a", "b"}, hyperv_vm_reg_util::source_system_setting},
      {"a disk",
       "<INSTANCE>" + prop("ErrorSource", "<VALUE>Msvm_StorageAllocationSettingData.InstanceID=\"z\"</VALUE>") +
           "</INSTANCE>",
       true, "Msvm_StorageAllocationSettingData.InstanceID=\"z\"", {}, hyperv_vm_reg_util::source_storage},
      // The class is searched as written.
      {"a class in another case",
       "<INSTANCE>" + prop("ErrorSource", "<VALUE>msvm_ethernetportallocationsettingdata.x</VALUE>") + "</INSTANCE>",
       true, "msvm_ethernetportallocationsettingdata.x", {}, hyperv_vm_reg_util::source_none},
      {"no source", "<INSTANCE>" + prop("Message", "<VALUE>m</VALUE>") + "</INSTANCE>", true, "", {"m"},
       hyperv_vm_reg_util::source_none},
      {"not well-formed", "<INSTANCE><PROPERTY NAME=\"ErrorSource\">", false, "", {}, hyperv_vm_reg_util::source_none},
      {"empty", "", false, "", {}, hyperv_vm_reg_util::source_none},
      {"too long", "<INSTANCE>" + std::string(hyperv_vm_reg_util::max_error_bytes, ' ') + "</INSTANCE>", false, "", {},
       hyperv_vm_reg_util::source_none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh for each row, so nothing read from an earlier text can satisfy a later one.
    std::string source;
    std::vector<std::string> messages;
    EXPECT_EQ(hyperv_vm_reg_util::read_validation_error(c.text, &source, &messages), c.ok);
    // A rejected text is checked for its result alone; what the outputs hold then is not part of
    // the contract tested here.
    if (!c.ok) continue;
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(messages, c.messages);
    // The kind comes from the source just read: a full path with host and namespace in front of
    // the class must still give source_ethernet.
    EXPECT_EQ(hyperv_vm_reg_util::classify_error_source(source), c.kind);
  }
}
