// Received system-state files: the handler of a file kind names such files
// and decides whether an announced one is taken. Kind 11 ("SystemState") and
// kind 13 ("DrInfo") have their own; every other kind gets one that takes
// and names nothing.
//
//   std::unique_ptr<z_file_handler_base_c> h(z_file_handler_factory_n::create(kind, router));
//   if (h && h->on_to_be_received(kind, file, record)) ...
#pragma once
#include <cstdint>

class rep_router_c;
class tobe_received_file_data_c;
class z_file_c;

// A received snapshot file is written as "<its name>.<8 hex digits>.part"
// beside its name and takes the name only whole and synced, so that the
// version list never holds a part of one; what a killed engine left of such
// files goes at the spool's next start.
inline constexpr const char* partial_snapshot_suffix = ".part";

// The replica's list of kept system-state snapshots (the scenario's
// system-state manager); a router without one refuses such files.
class system_state_snapshot_management_c {
 public:
  virtual ~system_state_snapshot_management_c() = default;
  virtual bool can_allocate_space_for_new_snapshot(int64_t length, int32_t kind) = 0;
  virtual bool insert_new_into_version_list(int64_t length, int32_t kind) = 0;
  // Pairs the DrInfo files with their snapshots again.
  virtual void _version_dr_info_files() = 0;
};

class z_file_handler_base_c {
 public:
  explicit z_file_handler_base_c(rep_router_c* router) : _router(router) {}
  virtual ~z_file_handler_base_c() = default;
  z_file_handler_base_c(const z_file_handler_base_c&) = delete;
  z_file_handler_base_c& operator=(const z_file_handler_base_c&) = delete;
  virtual bool on_to_be_received(int32_t kind, z_file_c& file, tobe_received_file_data_c& record);
  // The path (a buffer of path_n::max_path) of a file of the kind.
  virtual bool make_file_name(int32_t kind, uint32_t scenario_id, uint32_t timestamp, char* path, bool flag);

 protected:
  rep_router_c* _router;
};

class default_file_handler_c : public z_file_handler_base_c {
 public:
  using z_file_handler_base_c::z_file_handler_base_c;
};

class system_state_file_handler_c : public z_file_handler_base_c {
 public:
  using z_file_handler_base_c::z_file_handler_base_c;
  bool on_to_be_received(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) override;
  bool make_file_name(int32_t kind, uint32_t scenario_id, uint32_t timestamp, char* path, bool flag) override;
};

class dr_info_file_handler_c : public z_file_handler_base_c {
 public:
  using z_file_handler_base_c::z_file_handler_base_c;
  bool on_to_be_received(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) override;
  bool make_file_name(int32_t kind, uint32_t scenario_id, uint32_t timestamp, char* path, bool flag) override;
};

namespace z_file_handler_factory_n {
// A new handler the caller deletes; none without a router.
z_file_handler_base_c* create(int32_t kind, rep_router_c* router);
}  // namespace z_file_handler_factory_n
