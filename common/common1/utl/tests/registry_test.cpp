/*
 * Exercises registry_key_c on a registry that lives below a temporary host root, so each test
 * starts from a fresh one. A key object combines a path with a small number for the top key, which
 * also picks the 32-bit or 64-bit view: 3 and 8 are the two views of HKEY_LOCAL_MACHINE, and 11
 * means that the path itself must begin with the top name. Keys are created first and then opened
 * through objects to set, read, list, search, save and load. Results are Win32 error numbers with
 * 0 for success, so does_exist returns 0 for a key that is there.
 */
#include "utl/registry.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "utl/string_list.h"
#include "utl/value_list.h"
#include "env_scope.h"
#include "remove_tree.h"

namespace {

// Gives each test an empty registry of its own. The 64-bit setting is put back at the end because
// one test switches it off, and later tests in the same process rely on both views.
class RegistryKey : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/utl_reg_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::set_host_root(root_);
  }
  void TearDown() override {
    plat::reg_set_64bit_system(true);
    plat::set_host_root("");
    ha_test::remove_tree(root_);
  }
  std::string root_;
};

std::vector<std::string> registry_strings_of(string_list_c& l) {
  std::vector<std::string> r;
  for (const char* s = l.first_string(); s; s = l.next_string()) r.push_back(s);
  return r;
}

// Every key below the object's key as "path=values" lines, depth first.
void dump(registry_key_c& key, std::string& out) {
  // Listing yields nothing on a key that was not opened, so the open must come first. 0 asks for
  // reading only.
  key._open(0);
  out += std::string(key.path_text()) + ":";
  uint32_t type = 0;
  for (const char* v = key._first_value(&type); v; v = key._next_value(&type)) {
    uint8_t data[256];
    uint32_t size = sizeof data, code = 0;
    std::string name(v);
    // A fatal check in a void helper only leaves this call of it. The caller goes on, and the test
    // is marked as failed.
    ASSERT_EQ(key.get_generic_value(name.empty() ? nullptr : name.c_str(), data, &size, &code), name.empty() ? 11u : 0u);
    out += " " + name + "/" + std::to_string(code) + "/" + std::string(reinterpret_cast<char*>(data), size);
  }
  out += "\n";
  for (const char* s = key.first_subkey(); s; s = key.next_subkey()) {
    // path_text ends in a backslash, so the name of the subkey can follow directly. Passing on the
    // same top key keeps the recursion in the same view.
    registry_key_c child((std::string(key.path_text()) + s).c_str(), key.top_key());
    dump(child, out);
  }
}

TEST_F(RegistryKey, PathConstructorTopKeysAndViews) {
  // Accepted paths are stored without a leading backslash and without the top name, and with one
  // backslash at the end. Refused ones leave an empty path and top key 11. The fourth case shows
  // that a name may go with a number of the other view: 8 is kept, since both mean
  // HKEY_LOCAL_MACHINE.
  struct {
    const char* path;
    uint32_t top;
    const char* want_path;
    uint32_t want_top;
  } cases[] = {
      {"\\SOFTWARE\\Vendor\\", 3, "SOFTWARE\\Vendor\\", 3},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", 11, "SOFTWARE\\Vendor\\", 3},
      {"HKEY_USERS\\SOFTWARE", 3, "", 11},  // the names differ: refused
      {"HKEY_LOCAL_MACHINE\\SOFTWARE", 8, "SOFTWARE\\", 8},
      {"SOFTWARE\\Vendor", 11, "", 11},  // 11 needs a top name
      {"HKEY_CURRENT_USER", 11, "", 2},   // stands for the root key
      {"HKEY_CURRENT_USER", 7, "", 7},
      {nullptr, 3, "", 11},
  };
  for (auto& c : cases) {
    registry_key_c k(c.path, c.top);
    EXPECT_STREQ(k.path_text(), c.want_path) << (c.path ? c.path : "null");
    EXPECT_EQ(k.top_key(), c.want_top) << (c.path ? c.path : "null");
  }
  registry_key_c cu("HKEY_CURRENT_USER", 11);
  // An empty path is not always a refusal: here the object stands for the root key itself and
  // already has its handle.
  EXPECT_EQ(cu.handle(), plat::HKEY_CURRENT_USER);

  // The numbers are not in step with each other: 12 has no name but still selects the 64-bit view,
  // and 5, 10 and 14 ask for no view at all.
  struct { uint32_t v; const char* name; bool is64; uint32_t flag; } tops[] = {
      {1, "HKEY_CLASSES_ROOT", false, plat::KEY_WOW64_32KEY}, {3, "HKEY_LOCAL_MACHINE", false, plat::KEY_WOW64_32KEY},
      {5, "HKEY_CURRENT_CONFIG", false, 0},                   {8, "HKEY_LOCAL_MACHINE", true, plat::KEY_WOW64_64KEY},
      {10, "HKEY_CURRENT_CONFIG", false, 0},                  {11, "OOPS", false, plat::KEY_WOW64_32KEY},
      {12, "OOPS", true, plat::KEY_WOW64_64KEY},              {14, "OOPS", false, 0}};
  for (auto& t : tops) {
    EXPECT_STREQ(registry_key_c::_map_top_key(t.v, true), t.name) << t.v;
    EXPECT_EQ(registry_key_c::_is_64_top_key(t.v), t.is64) << t.v;
    EXPECT_EQ(registry_key_c::_set_64_access_flag(t.v), t.flag) << t.v;
  }
  EXPECT_EQ(registry_key_c::_map_top_key_str("HKEY_USERS"), 4u);
  // Names are compared with their case, and an unknown one gives 11.
  EXPECT_EQ(registry_key_c::_map_top_key_str("hkey_users"), 11u);
  // Two numbers, 5 and 10, carry this name. Going back from the handle gives the lower one.
  EXPECT_EQ(registry_key_c::_map_top_key(plat::HKEY_CURRENT_CONFIG), 5u);
  EXPECT_TRUE(registry_key_c::_is_wow64_64(14));
  EXPECT_FALSE(registry_key_c::_is_wow64_64(12));
}

TEST_F(RegistryKey, CreateDeleteAndExistence) {
  ASSERT_EQ(registry_key_c::does_exist("A", 3), 2u);
  ASSERT_EQ(registry_key_c::create_key("A\\B\\C", 3, true), 0u);
  for (const char* p : {"A", "A\\B", "A\\B\\C", "HKEY_LOCAL_MACHINE\\A\\B"})
    EXPECT_EQ(registry_key_c::does_exist(p, p[0] == 'H' ? 11 : 3), 0u) << p;
  // With a value other than 11 the path is taken as it is given.
  EXPECT_EQ(registry_key_c::does_exist("HKEY_LOCAL_MACHINE\\A", 3), 2u);
  // Without parents a missing parent fails.
  EXPECT_EQ(registry_key_c::create_key("X\\Y", 3, false), 2u);

  // The same call without parents works here, because everything above the new key exists already.
  ASSERT_EQ(registry_key_c::create_key("A\\B\\C\\D", 3, false), 0u);
  EXPECT_EQ(registry_key_c::delete_key("A", 3), 0u);  // three levels below it go first
  EXPECT_EQ(registry_key_c::does_exist("A", 3), 2u);
  EXPECT_EQ(registry_key_c::delete_key("A", 3), 2u);
  EXPECT_EQ(registry_key_c::delete_key(nullptr, 3), 87u);
  // The name in the path contradicts the number 3. This is refused as an invalid parameter, not
  // reported as a missing key.
  EXPECT_EQ(registry_key_c::create_key("HKEY_USERS\\Z", 3, false), 87u);

  value_string_list_ct<uint32_t> hives;
  EXPECT_TRUE(registry_key_c::get_all_hives(hives, true));
  EXPECT_EQ(hives.num(), 5u);

  // The object forms: create, create_subkey, delete_subkey, remove.
  registry_key_c k;
  ASSERT_EQ(k.create("SOFTWARE\\Obj", 3), 0u);
  EXPECT_EQ(k.create_subkey("Child"), 0u);
  // An empty name gives 11 as a result code, which has nothing to do with the top key number 11.
  EXPECT_EQ(k.create_subkey(""), 11u);
  EXPECT_EQ(registry_key_c::does_exist("SOFTWARE\\Obj\\Child", 3), 0u);
  EXPECT_EQ(k.delete_subkey("Child"), 0u);
  EXPECT_EQ(registry_key_c::does_exist("SOFTWARE\\Obj\\Child", 3), 2u);
  registry_key_c byp("SOFTWARE\\Obj", 3);
  EXPECT_EQ(byp.remove(), 0u);
  EXPECT_EQ(registry_key_c::does_exist("SOFTWARE\\Obj", 3), 2u);
  // The other object removed the key, so pointing k at the same path again must report it as
  // missing.
  EXPECT_EQ(k._set("SOFTWARE\\Obj", 3), 2u);
}

TEST_F(RegistryKey, ViewsKeepSoftwareApart) {
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Vendor", 3, true), 0u);
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Vendor", 8, true), 0u);
  {
    registry_key_c k32("SOFTWARE\\Vendor", 3), k64("SOFTWARE\\Vendor", 8);
    ASSERT_EQ(k32.set_value("bits", uint32_t(32)), 0u);
    ASSERT_EQ(k64.set_value("bits", uint32_t(64)), 0u);
  }
  // The third object reaches the 32-bit key from the 64-bit view by spelling out WOW6432Node, so
  // it must read 32 like the first one.
  registry_key_c k32("SOFTWARE\\Vendor", 3), k64("SOFTWARE\\Vendor", 8), node("SOFTWARE\\WOW6432Node\\Vendor", 8);
  uint32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(k32.get_value("bits", &a), 0u);
  EXPECT_EQ(k64.get_value("bits", &b), 0u);
  EXPECT_EQ(node.get_value("bits", &c), 0u);
  EXPECT_EQ(a, 32u);
  EXPECT_EQ(b, 64u);
  EXPECT_EQ(c, 32u);
  // The 64-bit view deletes there only.
  EXPECT_EQ(registry_key_c::delete_key("SOFTWARE\\Vendor", 8), 0u);
  EXPECT_EQ(registry_key_c::does_exist("SOFTWARE\\Vendor", 8), 2u);
  // The 32-bit key of the same name must still be there.
  EXPECT_EQ(registry_key_c::does_exist("SOFTWARE\\Vendor", 3), 0u);
}

TEST_F(RegistryKey, ThirtyTwoBitSystemRefusesSixtyFourBitTopKeys) {
  plat::reg_set_64bit_system(false);
  // These are the numbers that select the 64-bit view. Every entry point must refuse them before
  // it looks for the key, so the result is 87 and not 2.
  for (uint32_t v : {6u, 7u, 8u, 9u, 12u}) {
    EXPECT_EQ(registry_key_c::create_key("SOFTWARE\\X", v, true), 87u) << v;
    EXPECT_EQ(registry_key_c::does_exist("SOFTWARE", v), 87u) << v;
    registry_key_c k;
    EXPECT_EQ(k._set("SOFTWARE", v), 87u) << v;
    ptr_string_list_c found;
    EXPECT_EQ(registry_key_c::find_by_name("*", found, "SOFTWARE", v), 87u) << v;
  }
  // The 32-bit number keeps working, and SOFTWARE is there without the test having created it.
  EXPECT_EQ(registry_key_c::does_exist("SOFTWARE", 3), 0u);
}

TEST_F(RegistryKey, ValuesOfEveryType) {
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Val", 3, true), 0u);
  registry_key_c k("SOFTWARE\\Val", 3);
  utl_stream_c text;
  // The two bytes after the h are one character in UTF-8. Reading the same text back shows that it
  // survives the way through the registry's 16-bit strings.
  text << "h\xC3\xA9llo";
  ASSERT_EQ(k.set_value("s", text), 0u);
  ASSERT_EQ(k.set_value("d", uint32_t(7)), 0u);
  // The value needs 41 bits, so a path that cut it to 32 bits would read back 0.
  ASSERT_EQ(k.set_value("q", uint64_t(1) << 40, true), 0u);
  ASSERT_EQ(k.set_generic_value("b", "\x01\x02", 2), 0u);

  utl_stream_c empty;
  // Empty text or an empty name gives 11, while a null pointer for either gives 87. The cast below
  // is there to choose the text overload.
  EXPECT_EQ(k.set_value("e", empty), 11u);
  EXPECT_EQ(k.set_value("e", ""), 11u);
  EXPECT_EQ(k.set_value("", text), 11u);
  EXPECT_EQ(k.set_value(nullptr, "x"), 87u);
  EXPECT_EQ(k.set_value("x", static_cast<const char*>(nullptr)), 87u);
  uint32_t size = 0;
  EXPECT_EQ(k.get_generic_value("e", nullptr, &size, nullptr), 2u);  // nothing was written

  utl_stream_c out;
  EXPECT_EQ(k.get_value("s", out), 0u);
  EXPECT_EQ(out, text.c_str());
  uint32_t d = 0;
  uint64_t q = 0;
  EXPECT_EQ(k.get_value("d", &d), 0u);
  EXPECT_EQ(d, 7u);
  EXPECT_EQ(k.get_value("q", &q), 0u);
  EXPECT_EQ(q, uint64_t(1) << 40);

  // Reading with the wrong form gives 1629 and no text or list.
  string_list_c list;
  // Leftover text in the stream makes the clearing visible: a failed read must leave it empty.
  out << "stale";
  EXPECT_EQ(k.get_value("d", list), 1629u);
  EXPECT_EQ(list.num_strings(), 0u);
  EXPECT_EQ(k.get_value("d", out), 1629u);
  EXPECT_EQ(out.length(), 0u);
  // The registry checks the room before the type is looked at.
  EXPECT_EQ(k.get_value("s", &d), 234u);
  // Eight stored bytes do not fit a 32-bit number, which gives 234. The other way round, four
  // bytes fit into eight, so the type check is reached and gives 1629.
  EXPECT_EQ(k.get_value("q", &d), 234u);
  EXPECT_EQ(k.get_value("d", &q), 1629u);
  EXPECT_EQ(k.get_value("", &d), 11u);
  EXPECT_EQ(k.get_value("missing", &d), 2u);

  uint8_t data[8];
  uint32_t code = 99;
  size = sizeof data;
  // These codes are the class's own and not the registry's type numbers: a 32-bit number is 1
  // here, whereas REG_DWORD is 4, and 4 here is the 64-bit number.
  struct { const char* name; uint32_t code; } codes[] = {{"s", 8}, {"d", 1}, {"q", 4}, {"b", 0}};
  for (auto& c : codes) {
    size = sizeof data;
    // The text is asked for with no buffer and size 0. That counts as a query and succeeds, still
    // giving the type code.
    if (std::strcmp(c.name, "s") == 0) size = 0;
    EXPECT_EQ(k.get_generic_value(c.name, c.name[0] == 's' ? nullptr : data, &size, &code), 0u) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  EXPECT_EQ(k.remove_value("b"), 0u);
  EXPECT_EQ(k.remove_value("b"), 2u);

  // A REG_SZ value read as a list is one element.
  EXPECT_EQ(k.get_value("s", list), 0u);
  EXPECT_EQ(registry_strings_of(list), (std::vector<std::string>{text.c_str()}));
}

TEST_F(RegistryKey, MultiStrings) {
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\M", 3, true), 0u);
  registry_key_c k("SOFTWARE\\M", 3);
  string_list_c ab;
  ab.add_string("a");
  ab.add_string("b");
  ASSERT_EQ(k.set_value("ab", ab), 0u);
  uint8_t raw[32];
  uint32_t size = sizeof raw, code = 0;
  ASSERT_EQ(k.get_generic_value("ab", raw, &size, &code), 0u);
  EXPECT_EQ(code, 7u);
  // Two letters, a terminator after each and the closing one make five 16-bit units, 10 bytes. The
  // literal below supplies the last of them by its own terminator.
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::memcmp(raw, u"a\0b\0", 10), 0);

  // Empty strings are dropped when written and when read.
  string_list_c with_empty;
  for (const char* s : {"x", "", "y"}) with_empty.add_string(s);
  ASSERT_EQ(k.set_value("w", with_empty), 0u);
  const char16_t stored[] = u"a\0\0b\0";  // a, empty, b, closing terminator
  // Written below the class, since set_value would drop the empty string. A reader that took the
  // first two terminators in a row for the end would return only "a".
  ASSERT_EQ(plat::reg_set_value(k.handle(), u"raw", plat::REG_MULTI_SZ, stored, sizeof stored), 0u);
  struct { const char* name; std::vector<std::string> want; } reads[] = {
      {"w", {"x", "y"}}, {"raw", {"a", "b"}}, {"ab", {"a", "b"}}};
  for (auto& r : reads) {
    string_list_c got;
    EXPECT_EQ(k.get_value(r.name, got), 0u) << r.name;
    EXPECT_EQ(registry_strings_of(got), r.want) << r.name;
  }

  // Larger than the first 4096-byte attempt.
  string_list_c big;
  std::vector<std::string> want;
  // With its terminators the list comes to 4691 units, 9382 bytes, so the first attempt cannot
  // hold it and the read has to be repeated with more room.
  for (int i = 0; i < 300; ++i) {
    want.push_back("item-number-" + std::to_string(i));
    big.add_string(want.back().c_str());
  }
  ASSERT_EQ(k.set_value("big", big), 0u);
  string_list_c got;
  EXPECT_EQ(k.get_value("big", got), 0u);
  EXPECT_EQ(registry_strings_of(got), want);
}

TEST_F(RegistryKey, ExpandableStrings) {
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\X", 3, true), 0u);
  registry_key_c k("SOFTWARE\\X", 3);
  // The platform calls below use the handle directly, so the key must already be open for writing,
  // which is what 1 asks for.
  ASSERT_EQ(k._open(1), 0u);
  env_scope_c system_root("SystemRoot", "C:\\Windows");
  const char16_t text[] = u"%SystemRoot%\\x";
  ASSERT_EQ(plat::reg_set_value(k.handle(), u"e", plat::REG_EXPAND_SZ, text, sizeof text), 0u);
  ASSERT_EQ(plat::reg_set_value(k.handle(), u"s", plat::REG_SZ, text, sizeof text), 0u);
  utl_stream_c out;
  // The last argument asks for expansion, but the stored type has a say too: the same text stored
  // as REG_SZ comes back unchanged even with true.
  EXPECT_EQ(k.get_value("e", out, true), 0u);
  EXPECT_EQ(out, "C:\\Windows\\x");
  EXPECT_EQ(k.get_value("e", out, false), 0u);
  EXPECT_EQ(out, "%SystemRoot%\\x");
  EXPECT_EQ(k.get_value("s", out, true), 0u);
  EXPECT_EQ(out, "%SystemRoot%\\x");
  // Unterminated data still end.
  ASSERT_EQ(plat::reg_set_value(k.handle(), u"u", plat::REG_SZ, u"abc", 6), 0u);
  EXPECT_EQ(k.get_value("u", out), 0u);
  EXPECT_EQ(out, "abc");
  // The result is an array that belongs to the caller, who frees it with delete[]. A variable that
  // does not exist stays in the text and is no error.
  char16_t* missing = nullptr;
  EXPECT_EQ(registry_key_c::_expand(u"%NoSuchVariableHere%", &missing), 0u);
  EXPECT_EQ(std::u16string(missing), u"%NoSuchVariableHere%");
  delete[] missing;
}

TEST_F(RegistryKey, Enumeration) {
  // The subkeys are created as b and then a, so the expected order below is not simply the order
  // of creation.
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\En\\b", 3, true), 0u);
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\En\\a", 3, true), 0u);
  registry_key_c k("SOFTWARE\\En", 3);
  EXPECT_EQ(k.first_subkey(), nullptr);  // not opened yet
  ASSERT_EQ(k._open(0), 0u);
  std::vector<std::string> subs;
  for (const char* s = k.first_subkey(); s; s = k.next_subkey()) subs.push_back(s);
  EXPECT_EQ(subs, (std::vector<std::string>{"a", "b"}));

  {
    registry_key_c w("SOFTWARE\\En", 3);  // k is open for reading only
    ASSERT_EQ(w._open(1), 0u);
    // A null name writes the default value. The size of 4 bytes covers the letter and its
    // terminator.
    ASSERT_EQ(plat::reg_set_value(w.handle(), nullptr, plat::REG_SZ, u"d", 4), 0u);
  }
  uint32_t type = 99;
  const char* v = k._first_value(&type);
  // The default value is listed under an empty name, so a loop over the values must stop at null
  // and not at an empty string.
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "");  // the unnamed default value
  EXPECT_EQ(type, 8u);
  EXPECT_EQ(k._next_value(&type), nullptr);

  // An object that was opened for reading stays that way: set_value fails and does not reopen the
  // key with more rights. A fresh object can write.
  EXPECT_EQ(k.set_value("n", uint32_t(1)), uint32_t(plat::ERROR_ACCESS_DENIED));
  registry_key_c w("SOFTWARE\\En", 3);
  ASSERT_EQ(w.set_value("n", uint32_t(1)), 0u);
  EXPECT_EQ(w.remove_all_values(true), 0u);
  EXPECT_EQ(w._first_value(nullptr), nullptr);
}

TEST_F(RegistryKey, StoreAndLoadInBothViews) {
  for (uint32_t view : {3u, 8u}) {
    SCOPED_TRACE(view);
    ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Saved\\Sub\\Deep", view, true), 0u);
    {
      registry_key_c k("SOFTWARE\\Saved", view), sub("SOFTWARE\\Saved\\Sub", view);
      ASSERT_EQ(k.set_value("name", view == 3 ? "thirty-two" : "sixty-four"), 0u);
      ASSERT_EQ(sub.set_value("n", uint32_t(view)), 0u);
      string_list_c l;
      l.add_string("p");
      l.add_string("q");
      ASSERT_EQ(sub.set_value("m", l), 0u);
    }
    std::string before, after;
    {
      // The dump runs on its own object in its own scope, which is gone before the key is saved
      // and deleted.
      registry_key_c k("SOFTWARE\\Saved", view);
      dump(k, before);
    }
    std::string file = root_ + "/saved" + std::to_string(view) + ".hive";
    registry_key_c k;
    ASSERT_EQ(k._set("SOFTWARE\\Saved", view), 0u);
    ASSERT_EQ(k.store(file.c_str()), 0u);
    k._clear();

    ASSERT_EQ(registry_key_c::delete_key("SOFTWARE\\Saved", view), 0u);
    // This key is not in the saved file. Loading must replace the contents and not merge into
    // them, so it has to be gone afterwards.
    ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Saved\\Other", view, true), 0u);
    ASSERT_EQ(registry_key_c::load_key("SOFTWARE\\Saved", view, file.c_str()), 0u);
    registry_key_c again("SOFTWARE\\Saved", view);
    dump(again, after);
    EXPECT_EQ(before, after);
    utl_stream_c name;
    EXPECT_EQ(again.get_value("name", name), 0u);
    EXPECT_EQ(name, view == 3 ? "thirty-two" : "sixty-four");
    EXPECT_EQ(registry_key_c::does_exist("SOFTWARE\\Saved\\Other", view), 2u);

    // The path form saves too.
    EXPECT_EQ(registry_key_c::store_key("SOFTWARE\\Saved", view, (file + ".2").c_str()), 0u);
  }
  std::string a, b;
  registry_key_c k32("SOFTWARE\\Saved", 3), k64("SOFTWARE\\Saved", 8);
  dump(k32, a);
  dump(k64, b);
  // Both dumps list the same paths, so the difference comes from the values. The two views were
  // saved and loaded without mixing.
  EXPECT_NE(a, b);
}

TEST_F(RegistryKey, SearchByNameAndValue) {
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Find\\Alpha\\Beta", 8, true), 0u);
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Find\\Gamma", 8, true), 0u);
  {
    registry_key_c a("SOFTWARE\\Find\\Alpha", 8), g("SOFTWARE\\Find\\Gamma", 8);
    ASSERT_EQ(a.set_value("Target", "C:\\path"), 0u);
    ASSERT_EQ(g.set_value("Target", uint32_t(5)), 0u);
  }
  // Empties a result list. Each entry points to a heap-allocated top key number that the list does
  // not free, so it is deleted here once it has been copied. A test that skipped this before the
  // next search would carry old hits over.
  auto take = [](ptr_string_list_c& l) {
    std::vector<std::pair<std::string, uint32_t>> r;
    for (const void* p = l.first(); p; p = l.next()) {
      r.emplace_back(l.get_current_name(p), *static_cast<const uint32_t*>(p));
      delete static_cast<const uint32_t*>(p);
    }
    l.clear();
    return r;
  };
  ptr_string_list_c found;
  // The pattern is matched against the whole path without regard to case. Its closing star also
  // lets in Beta, which lies below Alpha.
  EXPECT_EQ(registry_key_c::find_by_name("*\\alpha*", found, "SOFTWARE\\Find", 8), 0u);
  EXPECT_EQ(take(found), (std::vector<std::pair<std::string, uint32_t>>{
                             {"SOFTWARE\\Find\\Alpha\\", 8}, {"SOFTWARE\\Find\\Alpha\\Beta\\", 8}}));
  // A null data pattern accepts a value of any type, so the text in Alpha and the number in Gamma
  // both count.
  EXPECT_EQ(registry_key_c::find_by_value("target", found, nullptr, "SOFTWARE\\Find", 8), 0u);
  EXPECT_EQ(take(found).size(), 2u);
  // With a data pattern, the number value does not count.
  EXPECT_EQ(registry_key_c::find_by_value("target", found, "c:\\*", "SOFTWARE\\Find", 8), 0u);
  EXPECT_EQ(take(found), (std::vector<std::pair<std::string, uint32_t>>{{"SOFTWARE\\Find\\Alpha\\", 8}}));
  // A search without a hit is still a success; only the empty list tells. The first-only form
  // further down differs, it returns an error then.
  EXPECT_EQ(registry_key_c::find_by_name("nothing*", found, "SOFTWARE\\Find", 8), 0u);
  EXPECT_TRUE(take(found).empty());

  // First-only over the ranges: the first root key that reports stops it.
  utl_stream_c path;
  uint32_t top = 0;
  // 14 names a range of root keys, not one. The number handed back is the one where the key was
  // found, here 8.
  EXPECT_EQ(registry_key_c::find_first_by_name("SOFTWARE\\Find\\G*", path, &top, "SOFTWARE\\Find", 14), 0u);
  EXPECT_EQ(path, "SOFTWARE\\Find\\Gamma\\");
  EXPECT_EQ(top, 8u);
  path.truncate(0);
  EXPECT_EQ(registry_key_c::find_first_by_value("Target", path, &top, "C:*", nullptr, 8), 0u);
  EXPECT_EQ(path, "SOFTWARE\\Find\\Alpha\\");
  EXPECT_NE(registry_key_c::find_first_by_name("none*", path, &top, "SOFTWARE\\Missing", 3), 0u);
  // After a failed search the number is 11, so the 8 from the search before cannot be taken for a
  // result.
  EXPECT_EQ(top, 11u);
}

// One allowed entry for Everyone, in system form.
std::string everyone_acl(uint32_t mask) {
  const std::string sid = plat::well_known_sid(plat::SID_EVERYONE);
  std::string acl(16, '\0');
  acl[0] = 2;
  acl[2] = char(acl.size() + sid.size());
  acl[4] = 1;
  acl[10] = char(8 + sid.size());
  for (int i = 0; i < 4; ++i) acl[12 + i] = char(mask >> (8 * i));
  return acl + sid;
}

TEST_F(RegistryKey, KeySecurity) {
  ASSERT_EQ(registry_key_c::create_key("SOFTWARE\\Sec", 3, true), 0u);
  registry_key_c k("SOFTWARE\\Sec", 3);
  // 15 asks for all four parts, and the audit list is the bit worth 8. With the first argument
  // false that bit is dropped, which leaves 7.
  ASSERT_EQ(k.read_security(false, 15), 0u);
  // Without the audit-list flag the audit list is never asked for.
  EXPECT_EQ(k.security().security_information(), 7u);
  EXPECT_FALSE(k.security().part(2).empty());
  const std::string dacl = everyone_acl(plat::KEY_ALL_ACCESS), sacl = everyone_acl(plat::KEY_READ);
  k.security().set_part(2, dacl);
  k.security().set_part(3, sacl);
  // All four parts are marked for writing again, so that the write itself has to leave out the
  // audit list.
  k.security().set_security_information(15);
  EXPECT_EQ(k.write_security(false, false, true), 0u);
  EXPECT_EQ(k.security().security_information(), 7u);

  registry_key_c r("SOFTWARE\\Sec", 3);
  ASSERT_EQ(r.read_security(true, 15), 0u);
  EXPECT_EQ(r.security().part(2), dacl);
  // Read with the flag on, so a stored audit list would be seen here. This shows that the write
  // skipped it and the read did not hide it.
  EXPECT_NE(r.security().part(3), sacl);  // the audit list was left out
  r.security().set_part(3, sacl);
  EXPECT_EQ(r.write_security(true, false, false), 0u);
  registry_key_c again("SOFTWARE\\Sec", 3);
  // 8 asks for the audit list alone, and a new object makes sure that it comes from the registry.
  ASSERT_EQ(again.read_security(true, 8), 0u);
  EXPECT_EQ(again.security().part(3), sacl);
}

}  // namespace
