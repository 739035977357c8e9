// Windows error numbers used across the system, and their message texts.
// Every Windows error number the system names is declared here, once.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// X(name, number, message text): each number and its text written once; the
// text nullptr where the table holds none (win_error_has_text is false).
#define PLAT_WIN_ERRORS(X) \
  X(ERROR_SUCCESS, 0, "The operation completed successfully.") \
  X(ERROR_INVALID_FUNCTION, 1, "Incorrect function.") \
  X(ERROR_FILE_NOT_FOUND, 2, "The system cannot find the file specified.") \
  X(ERROR_PATH_NOT_FOUND, 3, "The system cannot find the path specified.") \
  X(ERROR_TOO_MANY_OPEN_FILES, 4, "The system cannot open the file.") \
  X(ERROR_ACCESS_DENIED, 5, "Access is denied.") \
  X(ERROR_INVALID_HANDLE, 6, "The handle is invalid.") \
  X(ERROR_BAD_FORMAT, 11, "An attempt was made to load a program with an incorrect format.") \
  X(ERROR_NOT_ENOUGH_MEMORY, 8, "Not enough storage is available to process this command.") \
  X(ERROR_INVALID_DATA, 13, "The data is invalid.") \
  X(ERROR_OUTOFMEMORY, 14, "Not enough storage is available to complete this operation.") \
  X(ERROR_NOT_SAME_DEVICE, 17, "The system cannot move the file to a different disk drive.") \
  X(ERROR_NO_MORE_FILES, 18, "There are no more files.") \
  X(ERROR_WRITE_PROTECT, 19, "The media is write protected.") \
  X(ERROR_NOT_READY, 21, "The device is not ready.") \
  X(ERROR_SHARING_VIOLATION, 32, "The process cannot access the file because it is being used by another process.") \
  X(ERROR_LOCK_VIOLATION, 33, "The process cannot access the file because another process has locked a portion of the file.") \
  X(ERROR_HANDLE_EOF, 38, "Reached the end of the file.") \
  X(ERROR_NOT_SUPPORTED, 50, "The request is not supported.") \
  X(ERROR_FILE_EXISTS, 80, "The file exists.") \
  X(ERROR_INVALID_PARAMETER, 87, "The parameter is incorrect.") \
  X(ERROR_BROKEN_PIPE, 109, "The pipe has been ended.") \
  X(ERROR_DISK_FULL, 112, "There is not enough space on the disk.") \
  X(ERROR_CALL_NOT_IMPLEMENTED, 120, "This function is not supported on this system.") \
  X(ERROR_INSUFFICIENT_BUFFER, 122, "The data area passed to a system call is too small.") \
  X(ERROR_INVALID_NAME, 123, "The filename, directory name, or volume label syntax is incorrect.") \
  X(ERROR_BAD_PATHNAME, 161, "The specified path is invalid.") \
  X(ERROR_MOD_NOT_FOUND, 126, "The specified module could not be found.") \
  X(ERROR_PROC_NOT_FOUND, 127, "The specified procedure could not be found.") \
  X(ERROR_NEGATIVE_SEEK, 131, "An attempt was made to move the file pointer before the beginning of the file.") \
  X(ERROR_DIR_NOT_EMPTY, 145, "The directory is not empty.") \
  X(ERROR_NOT_LOCKED, 158, nullptr) \
  X(ERROR_BUSY, 170, "The requested resource is in use.") \
  X(ERROR_ALREADY_EXISTS, 183, "Cannot create a file when that file already exists.") \
  X(ERROR_FILENAME_EXCED_RANGE, 206, "The filename or extension is too long.") \
  X(ERROR_NO_DATA, 232, nullptr) \
  X(ERROR_MORE_DATA, 234, "More data is available.") \
  X(ERROR_WAIT_TIMEOUT, 258, "The wait operation timed out.") \
  X(ERROR_NO_MORE_ITEMS, 259, "No more data is available.") \
  X(ERROR_DIRECTORY, 267, "The directory name is invalid.") \
  X(ERROR_NOT_OWNER, 288, nullptr) \
  X(ERROR_OPERATION_ABORTED, 995, "The I/O operation has been aborted because of either a thread exit or an application request.") \
  X(ERROR_IO_PENDING, 997, "Overlapped I/O operation is in progress.") \
  X(ERROR_NOACCESS, 998, "Invalid access to memory location.") \
  X(ERROR_FILE_INVALID, 1006, "The volume for a file has been externally altered so that the opened file is no longer valid.") \
  X(ERROR_BADDB, 1009, "The configuration registry database is corrupt.") \
  X(ERROR_BADKEY, 1010, "The configuration registry key is invalid.") \
  X(ERROR_REGISTRY_IO_FAILED, 1016, nullptr) \
  X(ERROR_KEY_DELETED, 1018, "Illegal operation attempted on a registry key that has been marked for deletion.") \
  X(ERROR_IO_DEVICE, 1117, "The request could not be performed because of an I/O device error.") \
  X(ERROR_NO_SYSTEM_RESOURCES, 1450, "Insufficient system resources exist to complete the requested service.") \
  X(ERROR_EVENTLOG_FILE_CORRUPT, 1500, "The event log file is corrupted.") \
  X(ERROR_EVENTLOG_CANT_START, 1501, "No event log file could be opened, so the event logging service did not start.") \
  X(ERROR_EVENTLOG_FILE_CHANGED, 1503, "The event log file has changed between read operations.") \
  X(ERROR_PRIVILEGE_NOT_HELD, 1314, "A required privilege is not held by the client.") \
  X(ERROR_SHUTDOWN_IN_PROGRESS, 1115, nullptr) \
  X(ERROR_MACHINE_LOCKED, 1271, nullptr) \
  X(ERROR_BAD_LOGON_SESSION_STATE, 1365, nullptr) \
  X(ERROR_INVALID_SECURITY_DESCR, 1338, "The security descriptor structure is invalid.") \
  X(ERROR_RESOURCE_TYPE_NOT_FOUND, 1813, "The specified resource type cannot be found in the image file.") \
  X(ERROR_MR_MID_NOT_FOUND, 317, "The system cannot find message text for message number 0x%1 in the message file for %2.") \
  X(ERROR_NOT_FOUND, 1168, "Element not found.") \
  X(ERROR_CANCELLED, 1223, "The operation was canceled by the user.") \
  X(ERROR_TIMEOUT, 1460, "This operation returned because the timeout period expired.") \
  X(ERROR_UNSUPPORTED_TYPE, 1630, "Data of this type is not supported.") \
  X(ERROR_DATATYPE_MISMATCH, 1629, "The data supplied is of the wrong type.") \
  X(ERROR_CANT_RESOLVE_FILENAME, 1921, "The name of the file cannot be resolved by the system.") \
  X(ERROR_LOGON_FAILURE, 1326, "The user name or password is incorrect.") \
  X(ERROR_INVALID_BLOCK, 9, nullptr) \
  X(ERROR_INVALID_DRIVE, 15, nullptr) \
  X(ERROR_WRITE_FAULT, 29, nullptr) \
  X(ERROR_BAD_NETPATH, 53, "The network path was not found.") \
  X(ERROR_BUFFER_OVERFLOW, 111, nullptr) \
  X(ERROR_NO_TOKEN, 1008, "An attempt was made to reference a token that does not exist.") \
  X(ERROR_SERVICE_ALREADY_RUNNING, 1056, nullptr) \
  X(ERROR_SERVICE_DISABLED, 1058, nullptr) \
  X(ERROR_SERVICE_DOES_NOT_EXIST, 1060, nullptr) \
  X(ERROR_SERVICE_NOT_ACTIVE, 1062, nullptr) \
  X(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 1063, nullptr) \
  X(ERROR_SERVICE_SPECIFIC_ERROR, 1066, nullptr) \
  X(ERROR_SERVICE_EXISTS, 1073, nullptr) \
  X(ERROR_DEPENDENT_SERVICES_RUNNING, 1051, "A stop control has been sent to a service that other running services are dependent on.") \
  X(ERROR_CIRCULAR_DEPENDENCY, 1059, "Circular service dependency was specified.") \
  X(ERROR_SERVICE_DEPENDENCY_FAIL, 1068, "The dependency service or group failed to start.") \
  X(ERROR_SERVICE_DEPENDENCY_DELETED, 1075, "The dependency service does not exist or has been marked for deletion.") \
  X(ERROR_DUP_NAME, 52, "You were not connected because a duplicate name exists on the network.") \
  X(ERROR_INVALID_COMPUTERNAME, 1210, "The format of the specified computer name is invalid.") \
  X(ERROR_NOT_ALL_ASSIGNED, 1300, "Not all privileges or groups referenced are assigned to the caller.") \
  X(ERROR_REVISION_UNKNOWN, 1305, nullptr) \
  X(ERROR_INVALID_OWNER, 1307, nullptr) \
  X(ERROR_NO_IMPERSONATION_TOKEN, 1309, "An attempt has been made to operate on an impersonation token by a thread that is not currently impersonating a client.") \
  X(ERROR_NO_SUCH_PRIVILEGE, 1313, "A specified privilege does not exist.") \
  X(ERROR_ACCOUNT_DISABLED, 1331, "This user can't sign in because this account is currently disabled.") \
  X(ERROR_NONE_MAPPED, 1332, "No mapping between account names and security IDs was done.") \
  X(ERROR_INVALID_ACL, 1336, nullptr) \
  X(ERROR_INVALID_SID, 1337, "The security ID structure is invalid.") \
  X(ERROR_ALLOTTED_SPACE_EXCEEDED, 1344, nullptr) \
  X(ERROR_BAD_IMPERSONATION_LEVEL, 1346, "Either a required impersonation level was not provided, or the provided impersonation level is invalid.") \
  X(ERROR_NO_SUCH_DOMAIN, 1355, "The specified domain either does not exist or could not be contacted.") \
  X(ERROR_GENERIC_NOT_MAPPED, 1360, "Generic access types were contained in an access mask which should already be mapped to nongeneric types.") \
  X(ERROR_BAD_DESCRIPTOR_FORMAT, 1361, nullptr) \
  X(ERROR_MEMBER_NOT_IN_ALIAS, 1377, "The specified account name is not a member of the group.") \
  X(ERROR_MEMBER_IN_ALIAS, 1378, "The specified account name is already a member of the group.") \
  X(ERROR_NO_SUCH_MEMBER, 1387, "A new member could not be added to or removed from the local group because the member does not exist.") \
  X(ERROR_NOT_A_REPARSE_POINT, 4390, nullptr) \
  X(ERROR_REPARSE_TAG_MISMATCH, 4394, nullptr) \
  X(ERROR_DS_GC_NOT_AVAILABLE, 8217, "The global catalog server is not available.") \
  X(RPC_S_SERVER_UNAVAILABLE, 1722, "The RPC server is unavailable.") \
  X(ERROR_DEPENDENT_RESOURCE_EXISTS, 5001, "The cluster resource cannot be moved to another group because other resources are dependent on it.") \
  X(ERROR_DEPENDENCY_NOT_FOUND, 5002, "The cluster resource dependency cannot be found.") \
  X(ERROR_DEPENDENCY_ALREADY_EXISTS, 5003, "The cluster resource cannot be made dependent on the specified resource because it is already dependent.") \
  X(ERROR_RESOURCE_NOT_FOUND, 5007, "The cluster resource could not be found.") \
  X(ERROR_OBJECT_ALREADY_EXISTS, 5010, "The object already exists.") \
  X(ERROR_GROUP_NOT_FOUND, 5013, "The cluster group could not be found.") \
  X(ERROR_RESOURCE_ONLINE, 5019, "The operation could not be completed because the cluster resource is online.") \
  X(NERR_GroupNotFound, 2220, "The group name could not be found.") \
  X(NERR_UserNotFound, 2221, "The user name could not be found.") \
  X(NERR_GroupExists, 2223, "The group already exists.") \
  X(NERR_UserExists, 2224, "The account already exists.") \
  X(NERR_PasswordTooShort, 2245, "The password does not meet the password policy requirements.")

#define PLAT_WIN_ERROR_CONSTANT(name, number, text) inline constexpr uint32_t name = number;
PLAT_WIN_ERRORS(PLAT_WIN_ERROR_CONSTANT)
#undef PLAT_WIN_ERROR_CONSTANT

// The system's message text for a Windows error number, without line end;
// "Unknown error <n>" for a number the table does not hold.
std::string win_error_text(uint32_t code);

}  // namespace plat

namespace plat {

// True when the table holds a text for code (the system would find a message).
bool win_error_has_text(uint32_t code);

// The Windows error number that stands for an errno value (0 for 0). The one
// table of the system: callers that decide on retries read these numbers, so
// a file in use (EBUSY, ETXTBSY, the stand-in share lock's EWOULDBLOCK) is
// ERROR_SHARING_VIOLATION and exhausted resources are
// ERROR_NO_SYSTEM_RESOURCES.
uint32_t win_error_from_errno(int err);

}  // namespace plat
