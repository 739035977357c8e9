// Windows error numbers used across the system, and their message texts.
// Every Windows error number the system names is declared here, once.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// Gives the code one shared vocabulary of Win32 error numbers, which functions here return, turn
// into message text or derive from an errno value. The values are fixed by Windows, so they can be
// compared with numbers from stored data or real Windows programs, and changing one breaks that
// match. The constants are plain uint32_t, so the compiler does not catch one used where another
// kind of number is meant. The list is not in numeric order; search by value as well as by name
// before adding an entry. Zero is success, yet a few nonzero codes accompany a call that succeeded
// or is still running.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
// The last component of a path is missing; ERROR_PATH_NOT_FOUND means that a directory leading to
// it is. Callers that create missing parents depend on the difference.
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_BAD_FORMAT = 11;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
// On Windows, a rename across volumes ends with this; the usual answer is to copy and then delete.
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
// The normal end of a directory listing, not a fault. ERROR_NO_MORE_ITEMS plays the same part for
// other enumerations, such as registry keys, so a loop has to test for the one its call uses.
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
// Another open handle's sharing mode forbids the access. ERROR_LOCK_VIOLATION instead concerns a
// locked byte range within a file that is already open.
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
// What CREATE_NEW reports when the file is there. ERROR_ALREADY_EXISTS is a separate number, so
// code that tolerates existing objects may have to accept both 80 and 183.
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
// For the reader of a pipe this is the ordinary end of data once the writing end is closed.
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
// Nothing usable was returned and the call should be repeated with a larger buffer.
// ERROR_MORE_DATA usually means that a part was delivered and the rest is waiting.
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_NOT_LOCKED = 158;
inline constexpr uint32_t ERROR_BUSY = 170;
// Windows also sets this on some successful calls: CREATE_ALWAYS and OPEN_ALWAYS on an existing
// file, or creating a named mutex that exists, return a valid handle with last error 183. Check
// the handle before treating it as failure.
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
// WAIT_TIMEOUT in platform/win_wait.h takes its value from this constant, so changing it changes
// the result of waits too. ERROR_TIMEOUT (1460) is a different number, and a test for one does not
// catch the other.
inline constexpr uint32_t ERROR_WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
// The overlapped operation has started and will finish later; its buffers must stay valid until
// then. If it is cancelled, it completes with ERROR_OPERATION_ABORTED.
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_FILE_INVALID = 1006;
inline constexpr uint32_t ERROR_BADDB = 1009;
inline constexpr uint32_t ERROR_BADKEY = 1010;
inline constexpr uint32_t ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_EVENTLOG_FILE_CORRUPT = 1500;
inline constexpr uint32_t ERROR_EVENTLOG_CANT_START = 1501;
inline constexpr uint32_t ERROR_EVENTLOG_FILE_CHANGED = 1503;
// Separate from ERROR_ACCESS_DENIED: a needed privilege is missing or not enabled, rather than the
// access list refusing.
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr uint32_t ERROR_SHUTDOWN_IN_PROGRESS = 1115;
inline constexpr uint32_t ERROR_MACHINE_LOCKED = 1271;
inline constexpr uint32_t ERROR_BAD_LOGON_SESSION_STATE = 1365;
inline constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
// The message lookup found no text for a number; it says nothing about the operation that produced
// that number.
inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr uint32_t ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr uint32_t ERROR_LOGON_FAILURE = 1326;
inline constexpr uint32_t ERROR_INVALID_BLOCK = 9;
inline constexpr uint32_t ERROR_INVALID_DRIVE = 15;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_INVALID_LEVEL = 124;
inline constexpr uint32_t ERROR_NO_TOKEN = 1008;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
// Only a marker: the service's own code is in the separate service-specific exit code field of its
// status, so reporting 1066 alone loses the cause.
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr uint32_t ERROR_CIRCULAR_DEPENDENCY = 1059;
inline constexpr uint32_t ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr uint32_t ERROR_SERVICE_DEPENDENCY_DELETED = 1075;
inline constexpr uint32_t ERROR_DUP_NAME = 52;
inline constexpr uint32_t ERROR_INVALID_COMPUTERNAME = 1210;
// Accompanies a true result of adjust_token_privileges, so testing the return value alone misses a
// privilege the token lacks. Read the last error straight after the call, before another call
// replaces it.
inline constexpr uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr uint32_t ERROR_REVISION_UNKNOWN = 1305;
inline constexpr uint32_t ERROR_INVALID_OWNER = 1307;
inline constexpr uint32_t ERROR_NO_IMPERSONATION_TOKEN = 1309;
inline constexpr uint32_t ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr uint32_t ERROR_ACCOUNT_DISABLED = 1331;
inline constexpr uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t ERROR_INVALID_ACL = 1336;
inline constexpr uint32_t ERROR_INVALID_SID = 1337;
inline constexpr uint32_t ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr uint32_t ERROR_BAD_IMPERSONATION_LEVEL = 1346;
inline constexpr uint32_t ERROR_NO_SUCH_DOMAIN = 1355;
inline constexpr uint32_t ERROR_GENERIC_NOT_MAPPED = 1360;
inline constexpr uint32_t ERROR_BAD_DESCRIPTOR_FORMAT = 1361;
inline constexpr uint32_t ERROR_MEMBER_NOT_IN_ALIAS = 1377;
inline constexpr uint32_t ERROR_MEMBER_IN_ALIAS = 1378;
inline constexpr uint32_t ERROR_NO_SUCH_MEMBER = 1387;
inline constexpr uint32_t ERROR_NOT_A_REPARSE_POINT = 4390;
inline constexpr uint32_t ERROR_REPARSE_TAG_MISMATCH = 4394;
inline constexpr uint32_t ERROR_DS_GC_NOT_AVAILABLE = 8217;
// Carries the RPC prefix but shares the number space of the ERROR_ values, so it can be compared
// with them directly.
inline constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
// The numbers from 5001 to 5047 belong to Windows clustering. Several names resemble general ones
// but differ in value: ERROR_OBJECT_ALREADY_EXISTS is 5010 while ERROR_ALREADY_EXISTS is 183, and
// ERROR_RESOURCE_NOT_FOUND is 5007 while ERROR_NOT_FOUND is 1168.
inline constexpr uint32_t ERROR_DEPENDENT_RESOURCE_EXISTS = 5001;
inline constexpr uint32_t ERROR_DEPENDENCY_NOT_FOUND = 5002;
inline constexpr uint32_t ERROR_DEPENDENCY_ALREADY_EXISTS = 5003;
inline constexpr uint32_t ERROR_RESOURCE_NOT_FOUND = 5007;
inline constexpr uint32_t ERROR_OBJECT_ALREADY_EXISTS = 5010;
inline constexpr uint32_t ERROR_GROUP_NOT_FOUND = 5013;
inline constexpr uint32_t ERROR_RESOURCE_ONLINE = 5019;
inline constexpr uint32_t ERROR_INVALID_STATE = 5023;
inline constexpr uint32_t ERROR_CLUSTER_NODE_NOT_FOUND = 5042;
inline constexpr uint32_t ERROR_CLUSTER_NETWORK_NOT_FOUND = 5045;
inline constexpr uint32_t ERROR_CLUSTER_NETINTERFACE_NOT_FOUND = 5047;
// The DNS API's: 9000 plus a DNS response code, and its own.
inline constexpr uint32_t DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
inline constexpr uint32_t DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
// Response code 3, so 9000 + 3 = 9003: the name itself does not exist.
inline constexpr uint32_t DNS_ERROR_RCODE_NAME_ERROR = 9003;
inline constexpr uint32_t DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
inline constexpr uint32_t DNS_ERROR_RCODE_REFUSED = 9005;
inline constexpr uint32_t DNS_ERROR_RCODE_YXDOMAIN = 9006;
inline constexpr uint32_t DNS_ERROR_RCODE_YXRRSET = 9007;
inline constexpr uint32_t DNS_ERROR_RCODE_NXRRSET = 9008;
inline constexpr uint32_t DNS_ERROR_RCODE_NOTAUTH = 9009;
inline constexpr uint32_t DNS_ERROR_RCODE_NOTZONE = 9010;
// The numbering jumps because the response codes do: 9010 is code 10, and this is code 16.
inline constexpr uint32_t DNS_ERROR_RCODE_BADSIG = 9016;
inline constexpr uint32_t DNS_ERROR_RCODE_BADKEY = 9017;
inline constexpr uint32_t DNS_ERROR_RCODE_BADTIME = 9018;
// From here on, subtracting 9000 no longer gives a response code. This one means the name has no
// records of the type asked for, unlike DNS_ERROR_RCODE_NAME_ERROR.
inline constexpr uint32_t DNS_INFO_NO_RECORDS = 9501;
inline constexpr uint32_t DNS_ERROR_BAD_PACKET = 9502;
inline constexpr uint32_t DNS_ERROR_NO_DNS_SERVERS = 9852;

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
