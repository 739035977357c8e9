#include <cstdlib>
#include <cstring>
#include <string>

#include "storage_utilities/volume_snapshot.h"
#include "utl/multi_lang.h"

void free_snapshot_list(ptr_string_list_c* list) {
  if (!list) return;
  while (list->num()) {
    void* id = const_cast<void*>(list->last());
    list->remove_current();
    std::free(id);
  }
}

bool vss_snapshot_c::_init(vss_requestor_c& req, bool for_delete) {
  req.set_backup_type(_backup_type);
  return req.init(_writers_involved ? context_writers : for_delete ? context_all : context_plain);
}

void vss_snapshot_c::_keep_error(const vss_requestor_c& req) {
  _last_error = utl_stream_c();
  _last_error << req.hresult_text().c_str();
}

template <class Call>
bool vss_snapshot_c::_with_requestor(bool for_delete, Call&& call) {
  const std::unique_ptr<vss_requestor_c> own = new_requestor();
  if (!_init(*own, for_delete)) return false;
  return call(*own);
}

template <class Call>
bool vss_snapshot_c::_kept_call(bool for_delete, Call&& call) {
  return _with_requestor(for_delete, [&](vss_requestor_c& req) {
    const bool ok = call(req);
    _keep_error(req);
    return ok;
  });
}

bool vss_snapshot_c::supports_volumes(string_list_c* volumes) {
  return _kept_call(false, [&](vss_requestor_c& req) { return req.supports_volumes(volumes); });
}

bool vss_snapshot_c::set_storage_association(string_list_c* volumes, const char* storage, uint32_t size_mb) {
  // The problems are the requestor's traces; this caller only wants the result.
  return _with_requestor(false, [&](vss_requestor_c& req) {
    ptr_string_list_c errors;
    return req.set_vss_storage_association(volumes, storage, size_mb, &errors);
  });
}

bool vss_snapshot_c::create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* snapshots,
                                         ptr_list_ct<vss_n::vsm_writer_info_c>* writers) {
  if (writers && writers->num() > 0) _writers_involved = true;
  return _with_requestor(false, [&](vss_requestor_c& req) {
    const int r = req.create_snapshot_set(volumes, writers, set_id);
    const bool ok = r >= 0 && r <= 2;
    _keep_error(req);
    if (!ok || !volumes || !snapshots) return ok;
    std::vector<std::string> names;
    for (const char* v = volumes->first_string(); v; v = volumes->next_string()) names.emplace_back(v);
    for (const std::string& v : names) {
      char id[128] = {};
      if (!req.snapshot_id(v.c_str(), id)) continue;
      if (snapshots->find(v.c_str(), true)) continue;
      snapshots->append(v.c_str(), ::strdup(id));
    }
    return ok;
  });
}

bool vss_snapshot_c::mount_snapshot(const char* id, const char* directory) {
  return _kept_call(false, [&](vss_requestor_c& req) {
    vss_snapshot_props_s props;
    if (!req.get_snapshot_properties(id, &props)) return false;
    return props.exposed ? req.mount_locally_exposed_snapshot(id, directory)
                         : req.expose_snapshot_locally(id, directory);
  });
}

bool vss_snapshot_c::unmount_snapshot(const char* id) {
  return _kept_call(false, [&](vss_requestor_c& req) { return req.dismount_locally_exposed_snapshot(id); });
}

bool vss_snapshot_c::delete_snapshot(const char* id) {
  return _kept_call(true, [&](vss_requestor_c& req) { return req.delete_snapshot(id); });
}

bool vss_snapshot_c::get_snapshot_properties(const char* id, vss_snapshot_props_s* props) {
  return _with_requestor(false, [&](vss_requestor_c& req) {
    vss_snapshot_props_s read;
    if (!req.get_snapshot_properties(id, &read)) {
      _keep_error(req);
      return false;
    }
    if (props) *props = read;
    return true;
  });
}

bool vss_snapshot_c::get_snapshot_device(const char* id, char* buffer, uint32_t size) {
  std::u16string device;
  const bool read = _with_requestor(false, [&](vss_requestor_c& req) {
    if (req.device_object_snapshot(id, &device)) return true;
    _keep_error(req);
    return false;
  });
  if (!read || !buffer || size == 0) return false;
  // The wide buffer of the call holds 4,096 characters.
  if (device.size() >= 4096) device.resize(4095);
  int n = int(size);
  if (!multi_lang_str_n::unicode_to_utf8(device.c_str(), buffer, &n)) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

bool vss_snapshot_c::select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>* list, bool listed_only, bool dir_snapshot) {
  _writers_involved = true;
  return _kept_call(false, [&](vss_requestor_c& req) { return req.get_writer_list(list, listed_only, dir_snapshot); });
}

bool vss_snapshot_c::list_all_snapshots(std::vector<shadow_copy_summary_s>* list) {
  return _with_requestor(false, [&](vss_requestor_c&) { return vss_requestor_c::query_all_snapshots(list); });
}
