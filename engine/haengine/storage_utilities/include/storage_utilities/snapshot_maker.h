// A one-off shadow-copy set in the plain backup context: the maker takes a copy
// of each added volume with the system's software provider and all writers, and
// deletes them again when it is destroyed. Its copies are recorded nowhere.
//
//   snapshot_maker maker;
//   maker.add_volume(u"C:\\");
//   if (maker.make_snapshot()) read_from(maker.snapshot_for_volume(u"\\\\?\\Volume{...}\\").device_object);
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/vss.h"
#include "system_wrappers/guid_text.h"

// The final status and the wait of one asynchronous operation.
class vss_async {
 public:
  explicit vss_async(std::unique_ptr<plat::vss::async_c> async) : _async(std::move(async)) {}
  bool wait();
  bool is_finished();
  plat::vss::HRESULT status() const { return _status; }
  plat::vss::HRESULT wait_result() const { return _wait_result; }
  plat::vss::HRESULT query_result() const { return _query_result; }

 private:
  std::unique_ptr<plat::vss::async_c> _async;
  plat::vss::HRESULT _status = 0;
  plat::vss::HRESULT _wait_result = 0;
  plat::vss::HRESULT _query_result = 0;
  uint32_t _wait_ms = plat::vss::INFINITE_WAIT;
};

class vss_object_enum {
 public:
  explicit vss_object_enum(std::unique_ptr<plat::vss::enum_object_c> e) : _enum(std::move(e)) {}
  // True exactly when one object was returned.
  bool next(plat::vss::snapshot_prop_s* out);

 private:
  std::unique_ptr<plat::vss::enum_object_c> _enum;
};

// One IVssBackupComponents in the backup context; every operation keeps its
// call's result as the last result and is true for S_OK only.
class vss_components {
 public:
  vss_components();
  vss_components(const vss_components&) = delete;
  vss_components& operator=(const vss_components&) = delete;

  bool abort_backup();
  bool start_snapshot_set(GUID* set_id);
  bool set_backup_type();
  bool add_volume(const std::u16string& volume, const GUID& provider, GUID* snapshot_id);
  bool notify_writer_to_prepare();
  bool make_snapshot();
  bool query_completed_shadow(std::unique_ptr<vss_object_enum>* out);
  bool delete_snapshot(const GUID& id);
  bool delete_snapshot_set(const GUID& id);
  plat::vss::HRESULT last_result() const { return _last; }
  // Drops the interface (and with it the copies of its backup context).
  void release() { _components.reset(); }

 private:
  bool _set(plat::vss::HRESULT hr);
  bool _async(plat::vss::HRESULT hr, std::unique_ptr<plat::vss::async_c> async);

  std::unique_ptr<plat::vss::backup_components_c> _components;
  plat::vss::HRESULT _last = 0;
};

class snapshot_set {
 public:
  explicit snapshot_set(vss_components* components);
  ~snapshot_set();
  snapshot_set(const snapshot_set&) = delete;
  snapshot_set& operator=(const snapshot_set&) = delete;
  const GUID& id() const { return _id; }
  // The set was deleted already: the destructor leaves it.
  void disown() { _components = nullptr; }

 private:
  GUID _id;
  vss_components* _components;
};

struct snapshot_properties {
  GUID snapshot_id;
  GUID snapshot_set_id;
  GUID provider_id;
  int64_t creation_time = 0;
  std::u16string device_object;
};

class snapshot_maker {
 public:
  snapshot_maker() = default;
  ~snapshot_maker();
  snapshot_maker(const snapshot_maker&) = delete;
  snapshot_maker& operator=(const snapshot_maker&) = delete;

  // Once per exact path (case counts).
  void add_volume(const std::u16string& volume);
  bool make_snapshot();
  // The copy of a source volume as VSS names it; an empty record when none.
  snapshot_properties snapshot_for_volume(const std::u16string& volume);
  bool delete_snapshots();
  const std::vector<std::u16string>& volumes() const { return _volumes; }
  plat::vss::HRESULT last_result() const { return _components.last_result(); }

 private:
  std::vector<std::u16string> _volumes;
  bool _delete_on_destruction = true;
  std::vector<GUID> _snapshot_ids;
  std::map<std::u16string, snapshot_properties> _copies;
  vss_components _components;
  std::unique_ptr<snapshot_set> _set;
};
