#include <gtest/gtest.h>

#include <cstring>

#include "host_root_fixture.h"
#include "system_wrappers/reg_key.h"
#include "trace_capture_scope.h"

namespace {

using win32::registry::key;

class reg_key : public host_root_fixture {
 protected:
  // A scratch key under HKLM with all rights.
  key scratch() {
    key k = key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS).create_item(u"SOFTWARE\\Test");
    EXPECT_EQ(k.status(), 0);
    return key(u"SOFTWARE\\Test", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  }
  static std::vector<uint8_t> raw(const key& k, const std::u16string& name, uint32_t* type) {
    std::vector<uint8_t> out(64);
    uint32_t size = uint32_t(out.size());
    if (plat::reg_query_value(k.handle(), name.c_str(), type, out.data(), &size) != 0) return {};
    out.resize(size);
    return out;
  }
};

TEST_F(reg_key, OpenCreateAndShare) {
  {
    trace_capture_c trace;
    key missing(u"SOFTWARE\\Nowhere", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    EXPECT_EQ(missing.status(), 2);
    EXPECT_TRUE(trace.holds("Can't open the key SOFTWARE\\Nowhere,the error is 2."));
  }
  key root(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  EXPECT_FALSE(root.is_exist(u"SOFTWARE\\Test"));
  key made = root.create_item(u"SOFTWARE\\Test\\Sub");
  EXPECT_EQ(made.status(), 0);
  EXPECT_EQ(made.access(), plat::KEY_SET_VALUE);
  EXPECT_TRUE(made.set_value(u"n", uint32_t(7)));
  EXPECT_TRUE(root.is_exist(u"SOFTWARE\\Test\\Sub"));
  {
    // A copy keeps the handle open after the first goes.
    auto* first = new key(u"SOFTWARE\\Test\\Sub", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    key second(*first);
    delete first;
    EXPECT_EQ(second.get_value(u"n"), 7u);
    key third(plat::HKEY_LOCAL_MACHINE, 0);
    third = second;
    EXPECT_EQ(third.get_value(u"n"), 7u);
  }
  // A key that is not open refuses creation below it: status 1.
  key missing(u"SOFTWARE\\Nowhere", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  trace_capture_c trace;
  const key refused = missing.create_item(u"x");
  EXPECT_EQ(refused.status(), 1);
  EXPECT_TRUE(trace.holds("Can't create the key x, the error is"));
}

TEST_F(reg_key, ValueForms) {
  key k = scratch();
  uint32_t type = 0;
  EXPECT_TRUE(k.set_value(u"none", std::vector<std::u16string>{}));
  EXPECT_EQ(raw(k, u"none", &type), std::vector<uint8_t>(2, 0));
  EXPECT_EQ(type, plat::REG_MULTI_SZ);
  EXPECT_TRUE(k.set_value(u"two", std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_EQ(raw(k, u"two", &type), (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
  EXPECT_TRUE(k.set_value(u"text", u"abc", true));
  EXPECT_EQ(raw(k, u"text", &type).size(), 8u);
  EXPECT_EQ(type, plat::REG_EXPAND_SZ);
  EXPECT_TRUE(k.set_value(u"plain", u"abc", false));
  raw(k, u"plain", &type);
  EXPECT_EQ(type, plat::REG_SZ);
  EXPECT_TRUE(k.set_value(u"dword", uint32_t(0x01020304)));
  EXPECT_EQ(k.get_value(u"dword"), 0x01020304u);
  EXPECT_EQ(k.get_value(u"missing"), 0u);

  // The caller's buffer is never overrun: a short one fails with the size needed.
  const std::vector<uint8_t> big(1500, 0xAB);
  EXPECT_TRUE(k.set_value(u"big", plat::REG_BINARY, big));
  uint8_t buf[1024 + 8];
  std::memset(buf, 0x11, sizeof buf);
  uint32_t size = 1024;
  {
    trace_capture_c trace;
    EXPECT_FALSE(k.get_value(u"big", &type, buf, &size));
    EXPECT_TRUE(trace.holds("Can't query value for key big,the error is 234"));
  }
  EXPECT_EQ(size, 1500u);
  EXPECT_EQ(buf[1024], 0x11);
  std::vector<uint8_t> read;
  EXPECT_EQ(k.query_binary_value(u"big", read), plat::REG_BINARY);
  EXPECT_EQ(read, big);
  EXPECT_EQ(k.query_binary_value(u"dword", read), plat::REG_DWORD);
  EXPECT_EQ(read.size(), 4u);
  EXPECT_EQ(k.query_binary_value(u"missing", read), 0u);

  EXPECT_TRUE(k.del_value(u"big"));
  EXPECT_FALSE(k.del_value(u"big"));
  key parent = scratch();
  EXPECT_EQ(parent.create_item(u"child\\grandchild").status(), 0);
  EXPECT_FALSE(parent.del_sub_key(u"child"));  // still has a sub-key
  {
    trace_capture_c trace;
    EXPECT_FALSE(parent.del_sub_key(u""));
    EXPECT_EQ(trace.text(), "");
  }
  EXPECT_TRUE(parent.del_sub_key(u"child\\grandchild"));
  EXPECT_TRUE(parent.del_sub_key(u"child"));
}

TEST_F(reg_key, Enumerators) {
  key k = scratch();
  const std::vector<uint8_t> large(5000, 0x5A);
  EXPECT_TRUE(k.set_value(u"first", uint32_t(1)));
  EXPECT_TRUE(k.set_value(u"large", plat::REG_BINARY, large));
  EXPECT_TRUE(k.set_value(u"last", u"x", false));
  std::vector<std::pair<std::u16string, uint32_t>> seen;
  std::vector<uint32_t> capacities;
  key::value_enumerator e(k.handle());
  for (; !e.end(); e.next()) {
    seen.emplace_back(e.name(), e.length());
    capacities.push_back(e.capacity());
    if (e.name() == u"large") {
      EXPECT_EQ(std::vector<uint8_t>(e.data(), e.data() + e.length()), large);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, uint32_t>>{{u"first", 4}, {u"large", 5000}, {u"last", 4}}));
  // 1024 doubles to 8192 for the large value and stays there.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{1024, 8192, 8192}));

  EXPECT_EQ(k.create_item(u"b").status(), 0);
  EXPECT_EQ(k.create_item(u"a").status(), 0);
  std::vector<std::u16string> names;
  for (key::sub_key_enumerator s(k.handle()); !s.end(); s.next()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b"}));
  key empty = k.create_item(u"c");
  key::value_enumerator none(key(u"SOFTWARE\\Test\\c", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ).handle());
  EXPECT_TRUE(none.end());
  EXPECT_TRUE(key::sub_key_enumerator(empty.handle()).end());
}

}  // namespace
