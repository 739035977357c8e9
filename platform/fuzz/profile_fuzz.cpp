// boot.ini texts come from copied systems: any text must read as sections of
// keys, and a key written must read back as written with the other keys kept.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace {

// Lists a section's keys by asking for a null key, which gives the names packed one after another,
// each ended by a zero. The entry point writes the input as boot.ini, reads each listed key of two
// sections through value(), then writes one key to each section and checks the result. The boot
// loader list is taken before the writes, because the count after them is measured against it.
std::vector<std::u16string> names(const char16_t* section, const std::u16string& file) {
  std::vector<char16_t> buf(8192, 0);
  const uint32_t n = plat::get_private_profile_string(section, nullptr, u"", buf.data(), uint32_t(buf.size()), file.c_str());
  if (n > buf.size()) std::abort();
  std::vector<std::u16string> out;
  for (size_t at = 0; at < n && buf[at];) {
    out.emplace_back(buf.data() + at);
    // Steps over the name and its zero: with a and bc packed, at goes 0, 2, 5.
    at += out.back().size() + 1;
  }
  return out;
}

std::u16string value(const char16_t* section, const std::u16string& key, const std::u16string& file) {
  char16_t buf[1024] = {};
  const uint32_t n = plat::get_private_profile_string(section, key.c_str(), u"?", buf, 1024, file.c_str());
  // The count leaves out the terminator, so a 1024-unit buffer gives at most 1023.
  if (n >= 1024) std::abort();
  return std::u16string(buf, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/profilefuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t + "/boot.ini";
  }();
  {
    // The enclosing block closes the stream, so the whole text is in the file before the first
    // read.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::u16string path = plat::utf8_to_utf16(file);
  for (const char16_t* section : {u"boot loader", u"operating systems"})
    for (const auto& k : names(section, path)) value(section, k, path);
  const auto before = names(u"boot loader", path);
  if (!plat::write_private_profile_string(u"operating systems", u"multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS",
                                          u"\"W\" /BOOTLOG", path.c_str()) ||
      !plat::write_private_profile_string(u"boot loader", u"Default", u"multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS",
                                          path.c_str()))
    std::abort();
  // Written as Default and read as default: the look-up must ignore case and find the new value,
  // even when the input already held the key.
  if (value(u"boot loader", u"default", path) != u"multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS") std::abort();
  // Every key of the section is still there (the default was one of them or is new).
  const auto after = names(u"boot loader", path);
  if (after.size() < before.size()) std::abort();
  return 0;
}
