// The version resource of one program file: its numeric versions, its
// translations and the standard strings of one translation. Every query
// answers an empty text or list when the file has no readable resource.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

class file_version {
 public:
  // Language 1033 (low 16 bits) with code page 1200 (high 16 bits).
  static constexpr uint32_t default_translation = 0x04B00409;

  // The path is not copied: the caller keeps it alive.
  explicit file_version(const char16_t* path) : _path(path) {}
  file_version(const file_version&) = delete;
  file_version& operator=(const file_version&) = delete;

  // Reads the block once; false when the file has none.
  bool load_verinfo();
  std::vector<uint32_t> translations();
  // "\StringFileInfo\<language><code page>\<name>"; empty when missing.
  std::u16string query_string(const std::u16string& name, uint32_t translation);
  std::u16string string_value(const std::u16string& name, uint32_t translation) {
    return query_string(name, translation);
  }

  std::u16string comments(uint32_t t) { return query_string(u"Comments", t); }
  std::u16string product_name(uint32_t t) { return query_string(u"ProductName", t); }
  std::u16string company_name(uint32_t t) { return query_string(u"CompanyName", t); }
  std::u16string legal_copyright(uint32_t t) { return query_string(u"LegalCopyright", t); }
  std::u16string file_description(uint32_t t) { return query_string(u"FileDescription", t); }
  std::u16string legal_trademarks(uint32_t t) { return query_string(u"LegalTrademarks", t); }
  std::u16string private_build(uint32_t t) { return query_string(u"PrivateBuild", t); }
  std::u16string file_version_string(uint32_t t) { return query_string(u"FileVersion", t); }
  std::u16string original_filename(uint32_t t) { return query_string(u"OriginalFilename", t); }
  std::u16string special_build(uint32_t t) { return query_string(u"SpecialBuild", t); }
  std::u16string internal_name(uint32_t t) { return query_string(u"InternalName", t); }
  std::u16string product_version(uint32_t t) { return query_string(u"ProductVersion", t); }

  // The fixed part's versions as "6.3.9600.16384\n"; empty without one.
  std::u16string file_version_ex() { return _fixed(8); }
  std::u16string product_version_ex() { return _fixed(16); }

 private:
  std::u16string _fixed(uint32_t offset);
  const char16_t* _path;
  bool _loaded = false;
  std::vector<uint8_t> _block;
};

}  // namespace win32
