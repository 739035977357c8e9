/*
 * Checks the functions behind the choice of a driver: the vendor found from a hardware id, the
 * check marks that allow one driver per device, and the system names made from version numbers.
 * Plain structures are filled in and passed directly, without a dialog or host files.
 */
#include "recoverywizard/driver_input.h"

#include <gtest/gtest.h>

namespace {

TEST(DriverInput, VendorsOfHardwareIds) {
  struct row_s {
    const char16_t* id;
    const char16_t* vendor;  // the text after the look-up, "keep" before it
  } rows[] = {
      {u"PCI\\VEN_8086&DEV_1234", u"Intel Corporation"},
      {u"PCI\\VEN_15AD&DEV_07C0&SUBSYS_07C015AD", u"VMware Inc"},
      {u"PCI\\VEN_10de", u"nVidia Corporation"},
      {u"PCI\\VEN_1000&DEV_0054", u"LSI Logic / Symbios Logic"},
      {u"PCI\\VEN_0000&DEV_0001", u"Gammagraphx, Inc."},
      {u"PCI\\VEN_18086&DEV_1", u"Intel Corporation"},  // the low 16 bits
      {u"PCI\\VEN_FFFF&DEV_1", u"keep"},
      {u"ACPI\\PNP0A03", u"keep"},
  };
  // The row with VEN_18086 shows the cut to 16 bits: 0x18086 becomes 0x8086 and finds that vendor.
  for (const auto& r : rows) {
    // Seeded so that an output left alone on a miss can be told from one that was emptied.
    std::u16string out = u"keep";
    wizard::GetPciVendorName(r.id, out);
    EXPECT_EQ(out, r.vendor) << std::string(r.id, r.id + std::char_traits<char16_t>::length(r.id));
  }
  devinject::_DR_DEVICE_INFO d;
  d.HardwareIds = {u"ACPI\\PNP0A03", u"PCI\\VEN_8086&DEV_2922"};
  EXPECT_EQ(wizard::device_vendor(d), u"Intel Corporation");  // an id without "VEN_" leaves it to the next
  size_t n = 0;
  const wizard::pci_vendor_s* v = wizard::pci_vendors(&n);
  // Strictly ascending ids: the table is sorted and has no id twice, which a new row must keep.
  for (size_t i = 1; i < n; ++i) EXPECT_LT(v[i - 1].id, v[i].id);
}

TEST(DriverInput, OneCheckedDriverPerDevice) {
  devinject::_DR_DEVICE_INFO d;
  d.Drivers.resize(2);
  d.Drivers.back().Flag = 1;
  bool ok = false;
  // The third argument is the mark before the click, and `ok` tells whether some driver is checked
  // afterwards.
  ASSERT_TRUE(wizard::choose_driver(d, 0, false, &ok));  // checking the first unchecks the second
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.Drivers.front().Flag, 1);
  EXPECT_EQ(d.Drivers.back().Flag, 0);
  ASSERT_TRUE(wizard::choose_driver(d, 0, true, &ok));  // unchecking the only checked one
  EXPECT_FALSE(ok);
  EXPECT_EQ(d.Drivers.front().Flag, 0);
  // With two drivers, index 2 is one past the end and is refused.
  EXPECT_FALSE(wizard::choose_driver(d, 2, false, &ok));
}

TEST(DriverInput, SupportedSystemNames) {
  devinject::_DR_DRIVER_INFO drv;
  drv.SupportOs = {{6, 1, 1}, {5, 2, 1}};
  // {5, 2, 1} has no name but still adds its separator, hence the second semicolon.
  EXPECT_EQ(wizard::supported_os_names(drv), u"Microsoft Windows 7;;");
  // Only the third number separates this from {6, 1, 1}, Windows 7.
  EXPECT_EQ(wizard::supported_os_name({6, 1, 3}), u"Microsoft Windows Server 2008 R2");
  EXPECT_EQ(wizard::supported_os_name({5, 1, 0}), u"Microsoft Windows XP");
  EXPECT_EQ(wizard::supported_os_name({10, 0, 1}), u"");
}

}  // namespace
