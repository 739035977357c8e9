// One Windows file share, as a file-server scenario replicates it: the master
// reads each share beneath its root directories (name, path, remark, limits,
// flags and DACL) and sends it as share XML; the replica creates, changes or
// removes its own so that they match, the path moved beneath its own root
// directory of the same index.
//
//   shared_folder_c s;
//   if (s.get_share_info(u"docs")) s.to_xml(item);       // master
//   if (s.from_xml(item) && share_join_beneath_root(root, s.path, &s.path) == 0)
//     s.add_share();                                      // replica
//
// `shared_folder_c` is an ordinary share of this host (platform/shares.h);
// `cluster_shared_folder_c` (cluster_shares.h) one of a cluster group.
#pragma once
#include <cstdint>
#include <string>

#include "authentication/security_descriptor.h"
#include "platform/cluster.h"
#include "platform/shares.h"

class utl_stream_c;
class xml_item_c;

class share_base_c {
 public:
  virtual bool get_share_info(const char16_t* name) = 0;
  virtual bool get_share_info_by_handle(plat::clus::HRESOURCE resource) = 0;
  // more: false when the walk of the resource's shares cannot go on.
  virtual bool get_share_info_by_registry(plat::clus::HRESOURCE resource, uint32_t index, bool* more) = 0;
  virtual bool set_share_info() = 0;
  virtual ~share_base_c() = default;
  virtual bool add_share() = 0;
  virtual bool remove_share() = 0;
  // True when the two differ in what a replica keeps; the caller pairs them by name.
  virtual bool differ(const share_base_c& other) const = 0;
  virtual bool to_xml(xml_item_c* item) const = 0;
  virtual bool from_xml(const xml_item_c* item) = 0;
  virtual void clear() = 0;

  std::string name;
  std::string path;  // "/" separators
  std::string remark;
  uint32_t permissions = 0;
  uint32_t max_users = 0;  // 0xFFFFFFFF: no limit
  security_descriptor_c sd;  // only its DACL is used
};

class shared_folder_c : public share_base_c {
 public:
  // Share flags kept: DFS root and access-based enumeration.
  static constexpr uint32_t flags_mask = 0x802;

  // Starts the Server service when it is not running.
  shared_folder_c();
  ~shared_folder_c() override;

  bool get_share_info(const char16_t* name) override;
  bool get_share_info_by_handle(plat::clus::HRESOURCE) override { return false; }
  bool get_share_info_by_registry(plat::clus::HRESOURCE, uint32_t, bool*) override { return false; }
  bool set_share_info() override;
  // Makes the directory with its parents first.
  bool add_share() override;
  bool remove_share() override;
  bool differ(const share_base_c& other) const override;
  bool to_xml(xml_item_c* item) const override;
  bool from_xml(const xml_item_c* item) override;
  void clear() override;

  // Gives the local group "WSS_WPG" change access to the share; failures
  // are appended to msg.
  bool set_share_permission(const char16_t* share_name, utl_stream_c& msg);

  // The path below its root directory ("." for the root itself).
  std::string rel_path() const;

  uint32_t flags = 0;
  bool sd_valid = false;
  uint32_t last_result = 0;  // code of the last share call
  uint32_t type = 0;  // 0: a disk share
  int32_t root_dir_idx = -1;
  uint64_t rel_path_start = 0;  // leading characters of path that are the root's, its "/" included

 protected:
  // The share record as the share calls take it; false when the descriptor
  // cannot be written out.
  bool _prepare_record(plat::share_s* record) const;
  // The DACL of a descriptor's text into sd; false (sd empty) when it is not one.
  bool _load_dacl(const std::string& text);
  // The share's descriptor as its text.
  std::string _dacl_text() const;
  // A whole number as "%lu" and "%lg" both read it.
  static bool _read_number(const char* text, uint32_t* out);
};

// A relative path a peer sent: no drive, no leading separator, no empty,
// ".", ".." or NUL component ("\" separates too).
bool share_rel_path_is_safe(const std::string& rel);
// root joined with rel ("." the root itself) into full, beneath root without
// following a link: 0, or ERROR_INVALID_NAME for a path that is not safe or
// climbs through a link or a file.
uint32_t share_join_beneath_root(const std::string& root, const std::string& rel, std::string* full);
