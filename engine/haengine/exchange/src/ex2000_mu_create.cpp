// Storage groups and stores made in the directory through the management
// objects: made, given their links, saved to their path.
#include "exchange/ex2000_mu.h"

#include <memory>
#include <string>

#include "exstore/exstore.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace {

// Makes storage groups and stores as management objects in memory and saves each under the
// directory path it is given. Every creator checks its arguments, creates the instance, sets the
// links its kind needs and ends in one shared save, so links must be put before that last call. A
// result names the step that failed with a negative HRESULT; a default result means success.
ex2000_mng::create_result_s ex2000_create_failed(ex2000_mng::create_step_e step, int32_t hr) {
  ex2000_mng::create_result_s r;
  r.failed = step;
  r.hr = hr < 0 ? hr : exstore::E_FAIL;  // a null object with S_OK still failed
  return r;
}

// The path must not be null here, because the creators have already tested it. A missing data
// source and a refused save come back as different steps, so the caller can tell them apart.
ex2000_mng::create_result_s ex2000_create_save(exstore::managed_object_c& object, const char* path) {
  exstore::data_source_c* source = nullptr;
  int32_t hr = object.get_DataSource(&source);
  if (hr < 0 || !source) return ex2000_create_failed(ex2000_mng::create_data_source, hr);
  hr = source->SaveTo(plat::utf8_to_utf16(path), nullptr, 3, exstore::create_overwrite, exstore::open_source, u"",
                      u"");
  if (hr < 0) return ex2000_create_failed(ex2000_mng::create_save, hr);
  return {};
}

}  // namespace

ex2000_mng::create_result_s ex2000_mng::create_sg_dn(const char* path) {
  ZKTR_ENTRY("ex2000_mng::create_sg_dn");
  // A null path is reported under the save step although nothing has been created yet;
  // E_INVALIDARG tells it apart from a real save failure.
  if (!path) return ex2000_create_failed(create_save, exstore::E_INVALIDARG);
  std::unique_ptr<exstore::storage_group_c> group;
  const int32_t hr = exstore::storage_group_c::create(&group);
  if (hr < 0 || !group) return ex2000_create_failed(create_instance, hr);
  return ex2000_create_save(*group, path);
}

ex2000_mng::create_result_s ex2000_mng::create_pub_mdb_dn(const char* path, const char* tree_path) {
  ZKTR_ENTRY("ex2000_mng::create_pub_mdb_dn");
  if (!path || !tree_path) return ex2000_create_failed(create_save, exstore::E_INVALIDARG);
  std::unique_ptr<exstore::store_c> store;
  int32_t hr = exstore::store_c::create(true, &store);
  if (hr < 0 || !store) return ex2000_create_failed(create_instance, hr);
  // Asked for here only so that a store without a data source fails before its link is set.
  // ex2000_create_save fetches the source again for itself.
  exstore::data_source_c* source = nullptr;
  hr = store->get_DataSource(&source);
  if (hr < 0 || !source) return ex2000_create_failed(create_data_source, hr);
  // The folder tree has to be put before the save, since nothing is written to the store
  // afterwards.
  hr = store->put_FolderTree(plat::utf8_to_utf16(tree_path));
  if (hr < 0) return ex2000_create_failed(create_folder_tree, hr);
  return ex2000_create_save(*store, path);
}

ex2000_mng::create_result_s ex2000_mng::create_prv_mdb_dn(const char* path, const char* address_list_path,
                                                          const char* public_store_path) {
  ZKTR_ENTRY("ex2000_mng::create_prv_mdb_dn");
  // Null and empty differ: a null link is a bad argument, while "" is accepted and leaves that
  // link out.
  if (!path || !address_list_path || !public_store_path) return ex2000_create_failed(create_save, exstore::E_INVALIDARG);
  std::unique_ptr<exstore::store_c> store;
  int32_t hr = exstore::store_c::create(false, &store);
  if (hr < 0 || !store) return ex2000_create_failed(create_instance, hr);
  exstore::data_source_c* source = nullptr;
  hr = store->get_DataSource(&source);
  if (hr < 0 || !source) return ex2000_create_failed(create_data_source, hr);
  // An empty link is none: the store is made without it.
  hr = *address_list_path ? store->put_OfflineAddressList(plat::utf8_to_utf16(address_list_path)) : exstore::S_OK;
  if (hr < 0) return ex2000_create_failed(create_address_list, hr);
  // The two links are tested one after the other, so a result of create_public_store means the
  // address list was accepted or was empty.
  hr = *public_store_path ? store->put_PublicStoreDB(plat::utf8_to_utf16(public_store_path)) : exstore::S_OK;
  if (hr < 0) return ex2000_create_failed(create_public_store, hr);
  return ex2000_create_save(*store, path);
}
