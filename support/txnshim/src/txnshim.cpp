#include "txnshim/txnshim.h"

#include <atomic>

#include "platform/dynlib.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

namespace {

const char* const ktm = "KtmW32.dll";
const char* const kernel = "Kernel32.dll";

// One pointer per forwarder: null until the function is found.
void* g_open_transaction = nullptr;
void* g_create_transaction = nullptr;
void* g_commit_transaction = nullptr;
void* g_rollback_transaction = nullptr;
void* g_create_file = nullptr;
void* g_copy_file = nullptr;
void* g_move_file = nullptr;
void* g_delete_file = nullptr;
void* g_create_directory = nullptr;
void* g_remove_directory = nullptr;
void* g_create_hard_link = nullptr;
void* g_find_first_file = nullptr;
void* g_find_first_file_name = nullptr;
void* g_get_file_attributes = nullptr;
void* g_set_file_attributes = nullptr;
void* g_get_long_path_name = nullptr;

template <typename F>
F as(void* p) {
  return reinterpret_cast<F>(p);
}

}  // namespace

void* txnshim_c::_get_proc_address(const char* library, const char* function) {
  static unsigned site_level = 14, site_generation = 0;
  zktr_entry_c zktr("txnshim_c::_get_proc_address", "txnshim", &site_level, &site_generation,
                    123, true);
  void* module = plat::load_library(library);
  if (!module) {
    zktr.print(TR_ERROR, 127, "Unable to load %s.\n", library);
  } else if (void* f = plat::get_proc_address(module, function)) {
    return f;
  } else {
    zktr.print(TR_ERROR, 135, "Unable to find function \"%s\" in %s.\n", function, library);
  }
  plat::set_last_error(plat::ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

// Two threads may look a function up at once; both store the same address.
void* txnshim_c::_bind(void** slot, const char* library, const char* function) {
  std::atomic_ref<void*> s(*slot);
  void* f = s.load(std::memory_order_acquire);
  if (!f) {
    f = _get_proc_address(library, function);
    if (f) s.store(f, std::memory_order_release);
  }
  return f;
}

txn_handle_t txnshim_c::OpenTransaction(uint32_t desired_access, void* transaction_guid) {
  void* f = _bind(&g_open_transaction, ktm, "OpenTransaction");
  if (!f) return nullptr;
  return as<txn_handle_t (*)(uint32_t, void*)>(f)(desired_access, transaction_guid);
}

txn_handle_t txnshim_c::CreateTransaction(void* security_attributes, void* unit_of_work_guid,
                                          uint32_t create_options, uint32_t isolation_level,
                                          uint32_t isolation_flags, uint32_t timeout,
                                          char16_t* description) {
  void* f = _bind(&g_create_transaction, ktm, "CreateTransaction");
  if (!f) return nullptr;
  return as<txn_handle_t (*)(void*, void*, uint32_t, uint32_t, uint32_t, uint32_t, char16_t*)>(f)(
      security_attributes, unit_of_work_guid, create_options, isolation_level, isolation_flags,
      timeout, description);
}

int txnshim_c::CommitTransaction(txn_handle_t transaction) {
  void* f = _bind(&g_commit_transaction, ktm, "CommitTransaction");
  if (!f) return 0;
  return as<int (*)(txn_handle_t)>(f)(transaction);
}

int txnshim_c::RollbackTransaction(txn_handle_t transaction) {
  void* f = _bind(&g_rollback_transaction, ktm, "RollbackTransaction");
  if (!f) return 0;
  return as<int (*)(txn_handle_t)>(f)(transaction);
}

txn_handle_t txnshim_c::CreateFileTransacted(const char16_t* file_name, uint32_t desired_access,
                                             uint32_t share_mode, void* security_attributes,
                                             uint32_t creation_disposition,
                                             uint32_t flags_and_attributes,
                                             txn_handle_t template_file, txn_handle_t transaction,
                                             uint16_t* mini_version, void* extended_parameter) {
  void* f = _bind(&g_create_file, kernel, "CreateFileTransactedW");
  if (!f) return nullptr;
  return as<txn_handle_t (*)(const char16_t*, uint32_t, uint32_t, void*, uint32_t, uint32_t,
                             txn_handle_t, txn_handle_t, uint16_t*, void*)>(f)(
      file_name, desired_access, share_mode, security_attributes, creation_disposition,
      flags_and_attributes, template_file, transaction, mini_version, extended_parameter);
}

int txnshim_c::CopyFileTransacted(const char16_t* existing_name, const char16_t* new_name,
                                  txn_progress_routine_t progress, void* data, int* cancel,
                                  uint32_t copy_flags, txn_handle_t transaction) {
  void* f = _bind(&g_copy_file, kernel, "CopyFileTransactedW");
  if (!f) return 0;
  return as<int (*)(const char16_t*, const char16_t*, txn_progress_routine_t, void*, int*,
                    uint32_t, txn_handle_t)>(f)(existing_name, new_name, progress, data, cancel,
                                                copy_flags, transaction);
}

int txnshim_c::MoveFileTransacted(const char16_t* existing_name, const char16_t* new_name,
                                  txn_progress_routine_t progress, void* data, uint32_t move_flags,
                                  txn_handle_t transaction) {
  void* f = _bind(&g_move_file, kernel, "MoveFileTransactedW");
  if (!f) return 0;
  return as<int (*)(const char16_t*, const char16_t*, txn_progress_routine_t, void*, uint32_t,
                    txn_handle_t)>(f)(existing_name, new_name, progress, data, move_flags,
                                      transaction);
}

int txnshim_c::DeleteFileTransacted(const char16_t* file_name, txn_handle_t transaction) {
  void* f = _bind(&g_delete_file, kernel, "DeleteFileTransactedW");
  if (!f) return 0;
  return as<int (*)(const char16_t*, txn_handle_t)>(f)(file_name, transaction);
}

int txnshim_c::CreateDirectoryTransacted(const char16_t* template_directory,
                                         const char16_t* new_directory, void* security_attributes,
                                         txn_handle_t transaction) {
  void* f = _bind(&g_create_directory, kernel, "CreateDirectoryTransactedW");
  if (!f) return 0;
  return as<int (*)(const char16_t*, const char16_t*, void*, txn_handle_t)>(f)(
      template_directory, new_directory, security_attributes, transaction);
}

int txnshim_c::RemoveDirectoryTransacted(const char16_t* directory, txn_handle_t transaction) {
  void* f = _bind(&g_remove_directory, kernel, "RemoveDirectoryTransactedW");
  if (!f) return 0;
  return as<int (*)(const char16_t*, txn_handle_t)>(f)(directory, transaction);
}

int txnshim_c::CreateHardLinkTransacted(const char16_t* new_link, const char16_t* existing_file,
                                        void* security_attributes, txn_handle_t transaction) {
  void* f = _bind(&g_create_hard_link, kernel, "CreateHardLinkTransactedW");
  if (!f) return 0;
  return as<int (*)(const char16_t*, const char16_t*, void*, txn_handle_t)>(f)(
      new_link, existing_file, security_attributes, transaction);
}

txn_handle_t txnshim_c::FindFirstFileTransacted(const char16_t* file_name, int info_level,
                                                void* find_data, int search_op,
                                                void* search_filter, uint32_t additional_flags,
                                                txn_handle_t transaction) {
  void* f = _bind(&g_find_first_file, kernel, "FindFirstFileTransactedW");
  if (!f) return nullptr;
  return as<txn_handle_t (*)(const char16_t*, int, void*, int, void*, uint32_t, txn_handle_t)>(f)(
      file_name, info_level, find_data, search_op, search_filter, additional_flags, transaction);
}

txn_handle_t txnshim_c::FindFirstFileNameTransacted(const char16_t* file_name, uint32_t flags,
                                                    uint32_t* length, char16_t* link_name,
                                                    txn_handle_t transaction) {
  void* f = _bind(&g_find_first_file_name, kernel, "FindFirstFileNameTransactedW");
  if (!f) return nullptr;
  return as<txn_handle_t (*)(const char16_t*, uint32_t, uint32_t*, char16_t*, txn_handle_t)>(f)(
      file_name, flags, length, link_name, transaction);
}

uint32_t txnshim_c::GetFileAttributesTransacted(const char16_t* file_name, int info_level,
                                                void* information, txn_handle_t transaction) {
  void* f = _bind(&g_get_file_attributes, kernel, "GetFileAttributesTransactedW");
  if (!f) return 0;
  return as<uint32_t (*)(const char16_t*, int, void*, txn_handle_t)>(f)(file_name, info_level,
                                                                       information, transaction);
}

int txnshim_c::SetFileAttributesTransacted(const char16_t* file_name, uint32_t attributes,
                                           txn_handle_t transaction) {
  void* f = _bind(&g_set_file_attributes, kernel, "SetFileAttributesTransactedW");
  if (!f) return 0;
  return as<int (*)(const char16_t*, uint32_t, txn_handle_t)>(f)(file_name, attributes,
                                                                  transaction);
}

uint32_t txnshim_c::GetLongPathNameTransacted(const char16_t* short_path, char16_t* long_path,
                                              uint32_t length, txn_handle_t transaction) {
  void* f = _bind(&g_get_long_path_name, kernel, "GetLongPathNameTransactedW");
  if (!f) return 0;
  return as<uint32_t (*)(const char16_t*, char16_t*, uint32_t, txn_handle_t)>(f)(
      short_path, long_path, length, transaction);
}
