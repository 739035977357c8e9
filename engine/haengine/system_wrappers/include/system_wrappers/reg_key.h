// One open key of the host's registry (platform/registry.h): copies share the
// handle and the last one closes it (never a predefined root). Every failure
// is traced and reported by the status, a false result, a zero number or a
// zero type; nothing throws. Names are UTF-16.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace win32::registry {

using HKEY = plat::hkey_t;

class key {
 public:
  // The root itself (or another open handle): nothing is opened, status 0.
  key(HKEY root, uint32_t access);
  // Opens path below root; status is the open's Windows error (0 open).
  key(const std::u16string& path, HKEY root, uint32_t access);

  int32_t status() const { return _status; }
  HKEY handle() const { return _handle.get(); }
  uint32_t access() const { return _access; }

  key open_sub_key(const std::u16string& path, uint32_t access) const;
  bool is_exist(const std::u16string& path) const;
  // Created or opened with this key's access; status 1 when that failed.
  key create_item(const std::u16string& path) const;

  // Into the caller's buffer, never past *size; a value too large fails with
  // 234 traced and *size set to what it needs.
  bool get_value(const std::u16string& name, uint32_t* type, void* buffer, uint32_t* size) const;
  // A 32-bit value; 0 when it cannot be read.
  uint32_t get_value(const std::u16string& name) const;
  // The value's bytes in out; its type, 0 when nothing was read.
  uint32_t query_binary_value(const std::u16string& name, std::vector<uint8_t>& out) const;

  bool set_value(const std::u16string& name, uint32_t type, const void* data, uint32_t size);
  bool set_value(const std::u16string& name, uint32_t type, const std::vector<uint8_t>& data);
  bool set_value(const std::u16string& name, const char16_t* text, bool expandable);
  bool set_value(const std::u16string& name, uint32_t value);
  bool set_value(const std::u16string& name, const std::vector<std::u16string>& texts);
  bool del_value(const std::u16string& name);
  // A key with sub-keys is refused; no name is false without a trace.
  bool del_sub_key(const std::u16string& name);
  // Owner, group and DACL of this key set on other.
  bool copy_security_to(const key& other) const;

  // One forward pass over a key's values; the data buffer only grows.
  class value_enumerator {
   public:
    static constexpr uint32_t name_units = 16384;
    static constexpr uint32_t first_capacity = 1024;
    explicit value_enumerator(HKEY handle);
    value_enumerator(const value_enumerator&) = delete;
    value_enumerator& operator=(const value_enumerator&) = delete;
    void next();
    bool end() const { return _end; }
    uint32_t index() const { return _index; }
    uint32_t type() const { return _type; }
    std::u16string name() const { return std::u16string(_name.data()); }
    const uint8_t* data() const { return _data.data(); }
    uint32_t length() const { return _length; }
    uint32_t capacity() const { return _capacity; }

   private:
    HKEY _handle;
    uint32_t _access = plat::KEY_READ;
    bool _end = false;
    uint32_t _index = 0;
    uint32_t _type = 0;
    std::vector<char16_t> _name;
    uint32_t _capacity = first_capacity;
    std::vector<uint8_t> _data;
    uint32_t _length = 0;
  };

  // One forward pass over a key's sub-keys (names of up to 255 units).
  class sub_key_enumerator {
   public:
    static constexpr uint32_t name_units = 256;
    explicit sub_key_enumerator(HKEY handle);
    // Reads the sub-key at the current index, then steps; the Windows result.
    uint32_t next();
    bool end() const { return _end; }
    std::u16string name() const { return std::u16string(_name); }

   private:
    uint32_t _read();
    HKEY _handle;
    uint32_t _access = plat::KEY_READ;
    bool _end = false;
    uint32_t _index = 0;
    char16_t _name[name_units] = {};
  };

 private:
  key() = default;
  int32_t _status = 0;
  // Shared by the copies; the last one closes it.
  std::shared_ptr<plat::reg_key_s> _handle;
  uint32_t _access = 0;
};

// The UTF-16LE text a value's bytes hold, within their size: up to the first
// NUL, or to the end for a text stored without one.
std::u16string value_text(const std::vector<uint8_t>& bytes);

}  // namespace win32::registry
