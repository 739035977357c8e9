// The Filter Manager's user-mode functions. A daemon of the host plays the
// filter: it answers loading and unloading on its filter's control socket
// (filter_manager_socket of platform/filter_port.h) and serves each
// communication port "\Name" on "<host root>/fltports/Name" (AF_UNIX
// SOCK_SEQPACKET, 0600, callers of the daemon's own uid only).
//
// A port message is the request's bytes as they are; the answer is an i32
// HRESULT (host order) followed by the reply's bytes. A reply may carry a
// descriptor (SCM_RIGHTS): its number then replaces the reply's first 8 bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/filter_port.h"

namespace plat {

using com::HRESULT;
struct filter_port_s;
typedef filter_port_s* filter_port_t;
struct filter_handle_s;
typedef filter_handle_s* filter_handle_t;

using com::FACILITY_WIN32;
using com::hresult_facility;
using com::hresult_from_win32;
using com::S_OK;
constexpr uint32_t hresult_code(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFF; }
// The Filter Manager's own status codes a load or unload may answer.
inline constexpr uint32_t STATUS_FLT_DELETING_OBJECT = 0xC01C000Bu;
inline constexpr uint32_t STATUS_FLT_FILTER_NOT_FOUND = 0xC01C0013u;

// Loads (attaches) a filter: S_OK; 0x80070420 when it is loaded already; a
// negative HRESULT when no daemon serves it (filter_failure_text says why).
HRESULT FilterLoad(const char16_t* filter_name);
// Unloads (detaches) it: S_OK, or a negative HRESULT.
HRESULT FilterUnload(const char16_t* filter_name);
// The number of volumes the loaded filter is attached to (0 when not loaded).
HRESULT FilterGetInstanceCount(const char16_t* filter_name, uint32_t* count);

HRESULT FilterConnectCommunicationPort(const char16_t* port_name, uint32_t options, const void* context,
                                       uint16_t context_size, void* security_attributes, filter_port_t* port);
// Every answer of the daemon comes within this or the call fails with
// ERROR_TIMEOUT (0x800705B4); a port whose answer did not come is closed
// (later sends on it give 0x80070006).
inline constexpr int filter_answer_wait_ms = 60000;

// *returned receives the reply's length (0 on failure). A reply longer than
// out_size gives 0x8007007A unless out is null, when it is dropped.
HRESULT FilterSendMessage(filter_port_t port, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                          uint32_t* returned);
// FilterSendMessage with another bound on the answer's wait.
HRESULT FilterSendMessageWithin(filter_port_t port, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                                uint32_t* returned, int wait_ms);
// The capture daemon's build at a connected port, told this build (the
// capture protocol's class_version): S_OK with *daemon set; a daemon that
// does not know the request (an earlier build) gives S_OK with *daemon empty.
HRESULT capture_daemon_version(filter_port_t port, std::string* daemon, int wait_ms);
// Why this thread's last FilterLoad, FilterUnload, FilterGetInstanceCount or
// FilterConnectCommunicationPort failed to reach the daemon; empty when it
// did reach it.
std::string filter_failure_text();

// CloseHandle of a port: S_OK, or 0x80070006 for none.
HRESULT FilterClosePort(filter_port_t port);

// A handle on a filter for FilterGetInformation: S_OK when the daemon serving
// it answers, its failure otherwise (*filter stays null).
HRESULT FilterCreate(const char16_t* filter_name, filter_handle_t* filter);
// S_OK, or 0x80070006 for none.
HRESULT FilterClose(filter_handle_t filter);

// FilterFullInformation: u32 next entry offset (0), u32 frame id (0), u32
// number of instances, u16 name length in bytes, the UTF-16 name.
inline constexpr uint32_t FilterFullInformation = 0;
inline constexpr size_t filter_full_information_instances_at = 8;
// S_OK with *returned bytes; 0x8007007A (*returned: the size needed) when the
// buffer is too small; 0x80070057 for another class.
HRESULT FilterGetInformation(filter_handle_t filter, uint32_t information_class, void* buffer, uint32_t size,
                             uint32_t* returned);

// The DOS name ("C:") of a volume: of a drive path ("C:\data") the drive, of a
// volume GUID path ("\\?\Volume{...}\") the first drive of the volume table
// on the same directory. 0x80070002 when the table has none, 0x8007007A when
// dos_name (size in characters, with the terminating zero) is too small.
HRESULT FilterGetDosName(const char16_t* volume_name, char16_t* dos_name, uint32_t size);

// Where the daemon serves: filter_manager_socket() and filter_port_socket()
// of platform/filter_port.h.

// The control requests on the control socket: u32 operation, then the
// filter's name (UTF-8); answer: i32 HRESULT, u32 value.
enum filter_control_e : uint32_t { filter_control_load = 1, filter_control_unload = 2, filter_control_instances = 3 };

}  // namespace plat
