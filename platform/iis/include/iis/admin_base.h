// The metabase administration interface of the host's IIS stand-in, over the
// tree of iis/metabase.h: keys by UTF-16 path from a handle (0 the master
// root), their data items, enumeration, and the changes, each written to the
// file at once and atomically. Answers are HRESULTs as the interface gives
// them; a test scripts failures per call and path (iis/metabase.h).
//
//   std::unique_ptr<iis::admin_base_c> admin;
//   if (iis::admin_base_c::create(&admin) < 0) ...;
//   uint32_t need = 0, count = 0, set = 0;
//   hr = admin->GetAllData(0, u"/LM/W3SVC/1", 1, 1, 0, &count, &set, 0, nullptr, &need);  // sizing
//   std::vector<uint8_t> buf(need);
//   hr = admin->GetAllData(0, u"/LM/W3SVC/1", 1, 1, 0, &count, &set, need, buf.data(), &need);
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "iis/metabase.h"
#include "platform/com.h"

namespace iis {

inline constexpr uint32_t master_root_handle = 0;
inline constexpr uint32_t md_permission_read = 1, md_permission_write = 2;
inline constexpr int32_t e_no_more_items = static_cast<int32_t>(0x80070103);
inline constexpr int32_t e_insufficient_buffer = static_cast<int32_t>(0x8007007A);
inline constexpr int32_t e_invalid_handle = static_cast<int32_t>(0x80070006);
inline constexpr int32_t e_invalid_parameter = static_cast<int32_t>(0x80070057);
inline constexpr int32_t e_md_not_found = static_cast<int32_t>(0x800CC801);  // no such data item
inline constexpr size_t name_chars = 256;  // a key name buffer, NUL included

// One record of GetAllData's buffer; its bytes lie data_offset bytes into
// the same buffer.
struct getall_record_s {
  uint32_t id, attributes, user_type, data_type, data_len, data_offset;
};

// A data item for GetData and SetData: the caller's buffer of data_len bytes.
struct md_record_s {
  uint32_t id = 0, attributes = 0, user_type = 0, data_type = 0, data_len = 0;
  uint8_t* data = nullptr;
};

class admin_base_c {
 public:
  // The object of the host's metabase; fails with the scripted answer of
  // "create" or E_FAIL when the file cannot be read.
  static int32_t create(std::unique_ptr<admin_base_c>* out);
  // The same over the metabase under another host's root (its scripted
  // answers, its log of requests).
  static int32_t create_on(const std::string& root, std::unique_ptr<admin_base_c>* out);

  int32_t OpenKey(uint32_t handle, const std::u16string& path, uint32_t permissions, uint32_t timeout_ms,
                  uint32_t* out);
  int32_t CloseKey(uint32_t handle);
  // The index-th subkey's name (at most 255 characters, NUL-terminated).
  int32_t EnumKeys(uint32_t handle, const std::u16string& path, char16_t name[name_chars], uint32_t index);
  // Every item of the key matching the user type and data type (0: any):
  // the records, then their bytes. A buffer smaller than needed gets
  // e_insufficient_buffer and the size in required.
  int32_t GetAllData(uint32_t handle, const std::u16string& path, uint32_t attributes, uint32_t user_type,
                     uint32_t data_type, uint32_t* count, uint32_t* data_set, uint32_t buffer_size, uint8_t* buffer,
                     uint32_t* required);
  int32_t GetData(uint32_t handle, const std::u16string& path, md_record_s* record, uint32_t* required);
  // The index-th item of the key.
  int32_t EnumData(uint32_t handle, const std::u16string& path, md_record_s* record, uint32_t index,
                   uint32_t* required);
  int32_t SetData(uint32_t handle, const std::u16string& path, const md_record_s& record);
  int32_t DeleteData(uint32_t handle, const std::u16string& path, uint32_t id, uint32_t data_type);
  int32_t DeleteAllData(uint32_t handle, const std::u16string& path, uint32_t user_type, uint32_t data_type);
  int32_t DeleteKey(uint32_t handle, const std::u16string& path);
  int32_t DeleteChildKeys(uint32_t handle, const std::u16string& path);
  // The paths below (and at) the key that hold the item, each NUL-ended,
  // a second NUL at the end.
  int32_t GetDataPaths(uint32_t handle, const std::u16string& path, uint32_t id, uint32_t data_type,
                       uint32_t buffer_chars, char16_t* buffer, uint32_t* required_chars);
  // Every change is already on disk.
  int32_t SaveData() { return plat::com::S_OK; }

 private:
  explicit admin_base_c(const std::string& root) : _view(root) {}
  // The metabase path of handle + path; false for a bad handle or path.
  bool _resolve(uint32_t handle, const std::u16string& path, std::string* out) const;
  int32_t _change(const char* call, const std::string& path, const std::function<int32_t(metabase_c&)>& change);
  const metabase_c* _tree() { return _view.get(); }
  metabase_view_c _view;
  std::map<uint32_t, std::pair<std::string, uint32_t>> _handles;  // path, permissions
  uint32_t _next = 1;
};

}  // namespace iis
