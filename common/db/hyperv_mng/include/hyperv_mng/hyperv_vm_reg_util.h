// A second-generation machine taken off the host with its files kept, and
// its virtual hard disks re-pointed: before the
// machine is taken off the host, a differencing disk at the root image of
// its device (found back through the snapshots' Parent chain); when a
// machine's files are registered on another host, the image paths moved
// from the source host's roots to this host's.
//
//   hyperv_vm_reg_util reg(win32::wmi::connect_local(hyperv::v2_namespace));
//   hyperv_host host(reg.server, os);
//   virtual_machine vm(id.c_str(), &host);
//   if (!reg._change_storage_to_root_disk(vm, win32::wmi::obj_handle())) ...;
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv.h"

// A directory of the source host and the one that holds its files here.
struct root_dir_pair_s {
  std::string old_root, new_root;
};

// One disk of a planned system or its snapshots: its setting's object path
// and its image file.
struct storage_image_s {
  std::u16string setting_path;
  std::u16string image_path;
};

// One definition file of the machine or of a snapshot: its data root, its
// path relative to it, and (the machine's) where its snapshots go.
struct vm_config_file_s {
  std::string data_root, file, snapshot_root;
  std::string full() const { return data_root + "\\" + file; }
};

class hyperv_vm_reg_util {
 public:
  // Settings the root search follows back at most.
  static constexpr size_t max_parent_levels = 64;
  // Paths of this many UTF-16 units or more are refused before any call.
  static constexpr size_t max_path_units = 4096;

  explicit hyperv_vm_reg_util(hyperv_server server) : server(std::move(server)) {}

  // The machine (its Name, or "-n" and a part of its display name) taken
  // off the host. With setting empty, the definition files of the machine
  // and its snapshots are copied into a backup folder named by the machine's
  // Name under the host's tmp (emptied first), its disks pointed at their
  // root images, and the copies put back after the destruction: true only
  // when every file is back (the folder is then removed). Any failed copy
  // keeps the machine. With a snapshot's setting, nothing is copied and the
  // result is the destruction's. Two unregistrations of one machine run one
  // after the other.
  bool unregister_vm(const char16_t* id, const win32::wmi::obj_handle& setting);

  // The planned system of that Name; empty when there is none.
  win32::wmi::obj_handle _get_planned_system(const std::u16string& id) const;

  // Every disk of the machine that is not a root image pointed at the root
  // image of its device, searched from setting (a snapshot's settings) or,
  // when it is empty, from the machine's most current snapshot. False at the
  // first disk that could not be pointed while none before it was set.
  bool _change_storage_to_root_disk(virtual_machine& vm, const win32::wmi::obj_handle& setting);
  // 0 a root image (".vhd"/".vhdx" in any case), -1 a differencing one, -2
  // no readable image or a file name without a dot; path its first image.
  static int _is_root_disk_image(const virtual_machine& vm, const win32::wmi::obj_handle& disk, std::u16string& path);
  // The device part of a disk's InstanceID: what follows the owning
  // settings' 46-unit InstanceID and its backslash; empty when there is none.
  static std::u16string _get_instance_suffix(const win32::wmi::obj_handle& disk);
  // The root image of the device below setting, following Parent back at
  // most max_parent_levels settings and never one twice.
  bool _get_root_disk_image(const virtual_machine& vm, win32::wmi::obj_handle setting, const std::u16string& device,
                            std::u16string& root);

  // The planned system's and its snapshots' disks moved by root_pairs.
  bool _adjust_storage_vhd_path(const std::u16string& planned_id);
  bool _get_storage_image_path(const std::u16string& planned_id, std::vector<storage_image_s>& out);
  // The disks moved, inner old roots first; a disk moved by one pair is
  // taken out of images. False at the first refused path or modification.
  bool _fix_vhd_path(const win32::wmi::obj_handle& planned, std::vector<storage_image_s>& images);
  // An image path under old_root (at a component boundary, case ignored)
  // moved under new_root, in upper case: 1 moved, 0 not under old_root or
  // unchanged, -1 refused (a ".." or empty part, or too long).
  static int map_image_path(const std::u16string& image, const std::u16string& old_root,
                            const std::u16string& new_root, std::u16string& out);

  bool _backup_vm_files(virtual_machine& vm, int backup_dir, const vm_config_file_s& own,
                        std::vector<vm_config_file_s>& snapshots);
  bool _restore_vm_files(int backup_dir, const vm_config_file_s& own, const std::vector<vm_config_file_s>& snapshots);

  // Registered again from its definition file (paths of fewer than
  // max_path_units units) through a planned system: imported (or the one
  // there already taken), its data roots set from the definition's and
  // snapshot folder's places, its images moved by pairs (inner roots
  // first), validated with the errors it knows cleared, and realized within
  // realize_attempts tries realize_pause_ms apart; the planned system
  // destroyed when a step fails.
  static constexpr int32_t realize_attempts = 6;
  static constexpr int64_t realize_pause_ms = 1800000;
  bool register_vm(const char16_t* id, const char16_t* definition, const char16_t* snapshot_root,
                   const std::vector<root_dir_pair_s>& pairs);
  bool _import_vm(const std::u16string& id, const std::u16string& definition, const std::u16string& snapshot_root);
  bool _adjust_configuration_data_root(const std::u16string& id, const std::u16string& definition,
                                       const std::u16string& snapshot_root);
  bool _realize_vm(const std::u16string& id);
  bool _destroy_planned_vm(const std::u16string& id);
  // "Snapshots" below the root; the path in upper case up to cut (all of it without cut).
  static std::u16string snapshot_folder(const std::u16string& snapshot_root);
  static std::string data_root_of(const std::u16string& path, const char16_t* cut);
  // ValidatePlannedSystem run and its errors handled: an Ethernet connection
  // disabled, a planned machine in state 6 or 32779 asked for 3, a planned
  // snapshot's state cleared; false when one of these fails or the errors
  // cannot be read.
  bool _validate_planned_vm(const std::u16string& id);
  bool _disable_obj_by_error_messages(const std::u16string& id, const win32::wmi::obj_handle& planned,
                                      const std::u16string& job_path);

  // The object a validation error blames, by the class its path names.
  enum error_source_e { source_none, source_ethernet, source_system_setting, source_storage };
  // An error text of GetErrorEx read: its "ErrorSource" (the blamed object's
  // path) and its messages. False when it is not one well-formed element
  // within max_error_bytes.
  static constexpr size_t max_error_bytes = 64 * 1024;
  static bool read_validation_error(const std::string& text, std::string* source, std::vector<std::string>* messages);
  static error_source_e classify_error_source(const std::string& source);

  hyperv_server server;
  std::u16string vm_name;
  std::vector<root_dir_pair_s> root_pairs;
};
