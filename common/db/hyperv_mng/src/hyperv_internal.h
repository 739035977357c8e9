// What the host connection's implementations share between their source
// files: the property and method helpers, and the operations of the machines'
// definitions, resources, drives and switches, each given the implementation's
// connection, its host and its generation.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hyperv_mng/hyperv.h"

namespace hyperv::detail {

using win32::wmi::obj_handle;

struct ctx {
  const hyperv_server& c;
  hyperv_host* host;
  bool v2;
};

// A text property; empty for an empty handle or a value that is no text.
std::u16string text_of(const obj_handle& h, const char16_t* name);
// A string-array property's elements; empty when it has none or is null.
std::vector<std::u16string> texts_of(const obj_handle& h, const char16_t* name);
// An integer property; -1 when it cannot be read.
int64_t int_of(const obj_handle& h, const char16_t* name);
bool put_text(obj_handle& h, const char16_t* name, const std::u16string& text);
bool put_texts(obj_handle& h, const char16_t* name, const std::vector<std::u16string>& texts);
bool put_int(obj_handle& h, const char16_t* name, int32_t v);
std::string narrow(const std::u16string& s);
std::u16string decimal(uint64_t n);
// Case folded for the file comparisons of the host (ASCII letters).
std::u16string lowered(std::u16string s);
// 8-4-4-4-12 hexadecimal digits, in braces or bare.
bool is_guid_text(const std::u16string& s);

// One method of a service's first instance, its parameters as texts; the
// error text of a failure in *error when given.
bool run_method(win32::wmi::server_proxy& svc, const char16_t* method,
                std::initializer_list<std::pair<const char16_t*, std::u16string>> params, std::u16string* error);

// ---- machines ----
bool register_vm_v1(const ctx& x, const std::u16string& config_file);
bool register_vm_v2(const ctx& x, const std::u16string& config_file);
bool unregister_vm_v1(const ctx& x, const std::u16string& name, bool with_snapshots);
bool destroy_virtual_system(const ctx& x, virtual_machine& vm);
bool rename_vm(const ctx& x, hyperv_server_impl_i& self, virtual_machine& vm, const std::u16string& name);
obj_handle load_virtual_system_setting(const ctx& x, virtual_machine& vm);
bool adjust_boot_source(const ctx& x, virtual_machine& vm, obj_handle drive);
bool modify_system(const ctx& x, virtual_machine& vm, obj_handle setting);

// ---- switches ----
bool create_virtual_switch(const ctx& x, const std::u16string& display_name, GUID* guid);
bool delete_virtual_switch(const ctx& x, obj_handle sw);

// ---- resource settings ----
enum class manage_e { add, modify, remove };
std::u16string subtype(bool v2, int32_t kind);
bool subtype_supportable(bool v2, int32_t kind);
obj_handle default_resource_setting(const ctx& x, int32_t kind, const std::u16string& match);
// The second generation's default of a kind: its primordial pool's.
obj_handle default_setting_v2(const ctx& x, int32_t kind);
bool manage_resource(const ctx& x, virtual_machine& vm, obj_handle setting, manage_e op);
bool add_network_adapter_v2(const ctx& x, obj_handle sw, const std::u16string& name, const char16_t* mac,
                            virtual_machine& vm);
std::vector<obj_handle> get_network_adapters_v2(const ctx& x, virtual_machine& vm);
bool remove_network_adapter_v2(const ctx& x, const std::u16string& name, virtual_machine& vm);

// ---- drives and disks ----
// A like pattern on the "Parent" of a device under h (its InstanceID as its path writes it).
std::u16string parent_pattern(const obj_handle& h);
obj_handle find_disk_instance(const ctx& x, obj_handle drive, const std::u16string& image);
obj_handle get_drive_of_ide_controller(const ctx& x, obj_handle controller, uint64_t address);
bool add_disk_drive(const ctx& x, virtual_machine& vm, obj_handle controller, uint64_t address);
bool add_hard_disk_image(const ctx& x, virtual_machine& vm, obj_handle drive, int32_t skip, const std::u16string& image);
bool add_dvd_drive_disk(const ctx& x, virtual_machine& vm, obj_handle controller, obj_handle drive, uint64_t address,
                        int32_t step, const std::u16string& image);
std::vector<std::u16string> get_disk_files(const ctx& x, const std::u16string& owner, bool all_kinds);

}  // namespace hyperv::detail
