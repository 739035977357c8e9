/*
 * Serves two lookups: win_error_text gives the English sentence for a Windows code, and
 * win_error_from_errno picks the Windows code for a failed Linux call. The two chain, so ENOSPC
 * becomes ERROR_DISK_FULL and then "There is not enough space on the disk." win_error_has_text
 * tells a listed code from an unlisted one by the start of the text, which ties it to the wording
 * of the fallback. Nothing here keeps state or sets the last error.
 */
#include "platform/win_error.h"

#include <cerrno>

#include "platform/accounts.h"
#include "platform/wintoken.h"

namespace plat {

// The sentences carry no line end, unlike the system texts FormatMessage returns. The order of the
// cases has no effect, but two names with the same value would not compile, so check the number of
// a new code against those listed.
std::string win_error_text(uint32_t code) {
  switch (code) {
    // Zero has a text too, so win_error_has_text is true for success as well and is no test for
    // failure.
    case ERROR_SUCCESS: return "The operation completed successfully.";
    // Also what an errno outside the table in win_error_from_errno turns into, so this sentence
    // may stand for a failure that had no closer match.
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    // Not reached from errno: EMFILE and ENFILE map to ERROR_NO_SYSTEM_RESOURCES.
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_BAD_FORMAT: return "An attempt was made to load a program with an incorrect format.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_EVENTLOG_FILE_CORRUPT: return "The event log file is corrupted.";
    case ERROR_EVENTLOG_CANT_START: return "No event log file could be opened, so the event logging service did not start.";
    case ERROR_EVENTLOG_FILE_CHANGED: return "The event log file has changed between read operations.";
    case ERROR_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case ERROR_INVALID_SECURITY_DESCR: return "The security descriptor structure is invalid.";
    case ERROR_BAD_NETPATH: return "The network path was not found.";
    case ERROR_NO_TOKEN: return "An attempt was made to reference a token that does not exist.";
    // AdjustTokenPrivileges sets this while still returning success, so it can be seen after a
    // call that did not fail.
    case ERROR_NOT_ALL_ASSIGNED: return "Not all privileges or groups referenced are assigned to the caller.";
    case ERROR_NO_IMPERSONATION_TOKEN: return "An attempt has been made to operate on an impersonation token by a thread that is not currently impersonating a client.";
    case ERROR_NO_SUCH_PRIVILEGE: return "A specified privilege does not exist.";
    case ERROR_ACCOUNT_DISABLED: return "This user can't sign in because this account is currently disabled.";
    case ERROR_NONE_MAPPED: return "No mapping between account names and security IDs was done.";
    case ERROR_INVALID_SID: return "The security ID structure is invalid.";
    case ERROR_BAD_IMPERSONATION_LEVEL: return "Either a required impersonation level was not provided, or the provided impersonation level is invalid.";
    case ERROR_NO_SUCH_DOMAIN: return "The specified domain either does not exist or could not be contacted.";
    case ERROR_GENERIC_NOT_MAPPED: return "Generic access types were contained in an access mask which should already be mapped to nongeneric types.";
    case ERROR_MEMBER_NOT_IN_ALIAS: return "The specified account name is not a member of the group.";
    case ERROR_MEMBER_IN_ALIAS: return "The specified account name is already a member of the group.";
    case ERROR_NO_SUCH_MEMBER: return "A new member could not be added to or removed from the local group because the member does not exist.";
    case ERROR_DS_GC_NOT_AVAILABLE: return "The global catalog server is not available.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    case ERROR_DEPENDENT_RESOURCE_EXISTS: return "The cluster resource cannot be moved to another group because other resources are dependent on it.";
    case ERROR_DEPENDENCY_NOT_FOUND: return "The cluster resource dependency cannot be found.";
    case ERROR_DEPENDENCY_ALREADY_EXISTS: return "The cluster resource cannot be made dependent on the specified resource because it is already dependent.";
    case ERROR_RESOURCE_NOT_FOUND: return "The cluster resource could not be found.";
    case ERROR_OBJECT_ALREADY_EXISTS: return "The object already exists.";
    case ERROR_GROUP_NOT_FOUND: return "The cluster group could not be found.";
    case ERROR_RESOURCE_ONLINE: return "The operation could not be completed because the cluster resource is online.";
    // The codes with RCODE in their names are 9000 plus the response code of the DNS server:
    // NXDOMAIN, response code 3, arrives as 9003, and BADSIG, 16, as 9016.
    case DNS_ERROR_RCODE_FORMAT_ERROR: return "DNS server unable to interpret format.";
    case DNS_ERROR_RCODE_SERVER_FAILURE: return "DNS server failure.";
    case DNS_ERROR_RCODE_NAME_ERROR: return "DNS name does not exist.";
    case DNS_ERROR_RCODE_NOT_IMPLEMENTED: return "DNS request not supported by name server.";
    case DNS_ERROR_RCODE_REFUSED: return "DNS operation refused.";
    case DNS_ERROR_RCODE_YXDOMAIN: return "DNS name that ought not exist, does exist.";
    case DNS_ERROR_RCODE_YXRRSET: return "DNS RR set that ought not exist, does exist.";
    case DNS_ERROR_RCODE_NXRRSET: return "DNS RR set that ought to exist, does not exist.";
    case DNS_ERROR_RCODE_NOTAUTH: return "DNS server not authoritative for zone.";
    case DNS_ERROR_RCODE_NOTZONE: return "DNS name in update or prereq is not in zone.";
    case DNS_ERROR_RCODE_BADSIG: return "DNS signature failed to verify.";
    case DNS_ERROR_RCODE_BADKEY: return "Bad DNS key.";
    case DNS_ERROR_RCODE_BADTIME: return "DNS signature validity expired.";
    // Differs from DNS_ERROR_RCODE_NAME_ERROR: here the name may well exist but has no record of
    // the type asked for.
    case DNS_INFO_NO_RECORDS: return "No records found for given DNS query.";
    case DNS_ERROR_BAD_PACKET: return "Bad DNS packet.";
    case DNS_ERROR_NO_DNS_SERVERS: return "No DNS servers configured for local system.";
    // The NERR codes count up from 2100, a range set aside for network management, so they do not
    // collide with the system codes around them.
    case NERR_GroupNotFound: return "The group name could not be found.";
    case NERR_UserNotFound: return "The user name could not be found.";
    case NERR_GroupExists: return "The group already exists.";
    case NERR_UserExists: return "The account already exists.";
    case NERR_PasswordTooShort: return "The password does not meet the password policy requirements.";
    case ERROR_RESOURCE_TYPE_NOT_FOUND: return "The specified resource type cannot be found in the image file.";
    // The %1 and %2 are returned as they stand, because the function receives a code and no values
    // to put in their place.
    case ERROR_MR_MID_NOT_FOUND: return "The system cannot find message text for message number 0x%1 in the message file for %2.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough storage is available to complete this operation.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_SHARING_VIOLATION: return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION: return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    // EEXIST does not lead here but to ERROR_ALREADY_EXISTS, so code that compares a mapped errno
    // must test for that one.
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_NEGATIVE_SEEK: return "An attempt was made to move the file pointer before the beginning of the file.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_WAIT_TIMEOUT: return "The wait operation timed out.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_FILE_INVALID: return "The volume for a file has been externally altered so that the opened file is no longer valid.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_CANCELLED: return "The operation was canceled by the user.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    // ETIMEDOUT becomes this code, not ERROR_WAIT_TIMEOUT. The two have different numbers, so a
    // caller that may meet both must test for both.
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case ERROR_DATATYPE_MISMATCH: return "The data supplied is of the wrong type.";
    case ERROR_UNSUPPORTED_TYPE: return "Data of this type is not supported.";
    case ERROR_CANT_RESOLVE_FILENAME: return "The name of the file cannot be resolved by the system.";
    case ERROR_LOGON_FAILURE: return "The user name or password is incorrect.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_DATABASE_LOCKED: return "The service database is locked.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_DEPENDENT_SERVICES_RUNNING: return "A stop control has been sent to a service that other running services are dependent on.";
    case ERROR_CIRCULAR_DEPENDENCY: return "Circular service dependency was specified.";
    case ERROR_SERVICE_DEPENDENCY_FAIL: return "The dependency service or group failed to start.";
    case ERROR_SERVICE_DEPENDENCY_DELETED: return "The dependency service does not exist or has been marked for deletion.";
    case ERROR_DUP_NAME: return "You were not connected because a duplicate name exists on the network.";
    case ERROR_INVALID_COMPUTERNAME: return "The format of the specified computer name is invalid.";
    // win_error_has_text looks for this exact beginning, so a change of wording has to be made in
    // both places. The number is printed in decimal: 0x2710 gives "Unknown error 10000".
    default: return "Unknown error " + std::to_string(code);
  }
}

}  // namespace plat

namespace plat {

// Builds the whole text and checks that it does not start with the fallback's words; rfind from
// position 0 can match only at the start, so the rest is not searched. A listed sentence that
// began with "Unknown error " would be taken for no text.
bool win_error_has_text(uint32_t code) { return win_error_text(code).rfind("Unknown error ", 0) != 0; }

}  // namespace plat

namespace plat {

// Expects a positive errno value, saved before another call can overwrite it; a negated one, such
// as -ENOENT, falls to the default. Several errno values share one Windows code, so the result
// cannot be turned back into the errno.
uint32_t win_error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // Linux reports ENOENT for a missing parent directory as well as for a missing file, so
    // ERROR_PATH_NOT_FOUND comes only from ENOTDIR, when a part of the path is not a directory.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Running out of descriptors, in the process or system-wide, and running out of memory become
    // one shortage, and the caller cannot tell which it was.
    case EMFILE:
    case ENFILE:
    case ENOMEM: return ERROR_NO_SYSTEM_RESOURCES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    // rename and link fail this way across file systems; a caller can take the code as its sign to
    // copy and delete instead.
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    // EWOULDBLOCK equals EAGAIN on Linux, so a non-blocking lock held by someone else lands here
    // too, and an added EAGAIN case would be a duplicate that does not compile.
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    // A used-up quota reads as a full disk, even when the disk itself has free space.
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // Calls such as getxattr give ERANGE for a buffer that is too small. strtol gives the same
    // errno for a number out of range, and that would become a buffer error here as well.
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ESPIPE: return ERROR_NEGATIVE_SEEK;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EISDIR: return ERROR_DIRECTORY;
    // An interrupted call becomes an aborted operation, so a caller that wants to retry on EINTR
    // must do so before mapping.
    case EINTR:
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EFAULT: return ERROR_NOACCESS;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    // Unlisted values still give a nonzero code, so a failure is not turned into success.
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace plat
