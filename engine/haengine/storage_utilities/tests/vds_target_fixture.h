// A new disk of a copy brought up the full-system controller's way: found by
// number, made writable, online with one try, given a table after a pause,
// found again and online with ten tries, converted to the wanted style.
#pragma once
#include <gtest/gtest.h>

#include "../../system_wrappers/tests/vds_fixture.h"
#include "storage_utilities/vds_disk.h"
#include "system_wrappers/vds_ops.h"

class vds_target_fixture : public vds_fixture {
 protected:
  static vds_disk_c find(int64_t n, int tries) {
    IVdsDisk* d = wait_for_vds_disk(n, tries);
    vds_disk_c out(d);
    if (d) d->Release();
    return out;
  }
  static void bring_up(int64_t n, uint32_t style, vds_disk_c* out) {
    vds_disk_c d = find(n, 1);
    ASSERT_TRUE(d.is_valid());
    ASSERT_TRUE(d.make_writable());
    ASSERT_TRUE(d.online(1));
    ASSERT_TRUE(d.initialize(5000));
    d = find(n, 10);
    ASSERT_TRUE(d.is_valid());
    ASSERT_TRUE(d.make_writable());
    ASSERT_TRUE(d.online(10));
    ASSERT_TRUE(d.convert_style(style));
    *out = d;
  }
};
