// The system's transactional file functions, bound by name on first use so
// that programs load where the host lacks them. A function that cannot be
// found fails as a failing system call would: null or 0, last error 120.
// Handle-returning forwarders fail with null, not with all bits set, so
// callers test for both.
#pragma once
#include <cstdint>

typedef void* txn_handle_t;
// The copy and move progress routine.
typedef uint32_t (*txn_progress_routine_t)(int64_t total_size, int64_t total_transferred,
                                           int64_t stream_size, int64_t stream_transferred,
                                           uint32_t stream_number, uint32_t reason,
                                           txn_handle_t source, txn_handle_t destination,
                                           void* data);

class txnshim_c {
 public:
  static txn_handle_t OpenTransaction(uint32_t desired_access, void* transaction_guid);
  static txn_handle_t CreateTransaction(void* security_attributes, void* unit_of_work_guid,
                                        uint32_t create_options, uint32_t isolation_level,
                                        uint32_t isolation_flags, uint32_t timeout,
                                        char16_t* description);
  static int CommitTransaction(txn_handle_t transaction);
  static int RollbackTransaction(txn_handle_t transaction);
  static txn_handle_t CreateFileTransacted(const char16_t* file_name, uint32_t desired_access,
                                           uint32_t share_mode, void* security_attributes,
                                           uint32_t creation_disposition,
                                           uint32_t flags_and_attributes,
                                           txn_handle_t template_file, txn_handle_t transaction,
                                           uint16_t* mini_version, void* extended_parameter);
  static int CopyFileTransacted(const char16_t* existing_name, const char16_t* new_name,
                                txn_progress_routine_t progress, void* data, int* cancel,
                                uint32_t copy_flags, txn_handle_t transaction);
  static int MoveFileTransacted(const char16_t* existing_name, const char16_t* new_name,
                                txn_progress_routine_t progress, void* data, uint32_t move_flags,
                                txn_handle_t transaction);
  static int DeleteFileTransacted(const char16_t* file_name, txn_handle_t transaction);
  static int CreateDirectoryTransacted(const char16_t* template_directory,
                                       const char16_t* new_directory, void* security_attributes,
                                       txn_handle_t transaction);
  static int RemoveDirectoryTransacted(const char16_t* directory, txn_handle_t transaction);
  static int CreateHardLinkTransacted(const char16_t* new_link, const char16_t* existing_file,
                                      void* security_attributes, txn_handle_t transaction);
  static txn_handle_t FindFirstFileTransacted(const char16_t* file_name, int info_level,
                                              void* find_data, int search_op, void* search_filter,
                                              uint32_t additional_flags, txn_handle_t transaction);
  static txn_handle_t FindFirstFileNameTransacted(const char16_t* file_name, uint32_t flags,
                                                  uint32_t* length, char16_t* link_name,
                                                  txn_handle_t transaction);
  static uint32_t GetFileAttributesTransacted(const char16_t* file_name, int info_level,
                                              void* information, txn_handle_t transaction);
  static int SetFileAttributesTransacted(const char16_t* file_name, uint32_t attributes,
                                         txn_handle_t transaction);
  static uint32_t GetLongPathNameTransacted(const char16_t* short_path, char16_t* long_path,
                                            uint32_t length, txn_handle_t transaction);

 private:
  // The function's address, or null with the last error 120.
  static void* _get_proc_address(const char* library, const char* function);
  static void* _bind(void** slot, const char* library, const char* function);
};
