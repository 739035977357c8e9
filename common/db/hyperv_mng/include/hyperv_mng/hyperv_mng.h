// The host's virtual machines as the management side lists them: the
// inventory document "HYPERV" with one "VirtualMachine" per machine, its
// definition file, snapshot folder and files, virtual disks and networks,
// read from the CIM repository's virtualization classes (the namespace of
// the host's generation) and the Hyper-V writer's file list.
//
//   utl_stream_c inventory;
//   if (hyperv_mng_n::listvm(inventory, ha)) ...;   // ha: the items below each machine locked
//
//   if (!hyperv_mng_n::stop_vm(uuid)) ...;          // its guest shut down, else turned off
//   hyperv_mng_n::vm_host_s host;
//   if (hyperv_mng_n::get_vm_host(uuid, &host) && !host.host_name.empty()) ...;  // the guest is up
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class utl_stream_c;
class scenario_conf_c;

namespace hyperv_mng_n {

// Machines, files a machine and networks a machine read at most.
inline constexpr size_t max_vms = 4096;
inline constexpr size_t max_vm_files = 65536;
inline constexpr size_t max_vm_networks = 256;

// The inventory (with its declaration) replaces out's text; false, out
// untouched, when the repository or the file list cannot be read.
bool listvm(utl_stream_c& out, bool ha);

// The host's virtual switches, "<virtual_networks><data name=display name
// UUID=Name/>...</virtual_networks>" with its declaration, appended to out;
// false, nothing appended, when the repository cannot be asked.
bool list_virtual_networks(utl_stream_c& out);

// The Hyper-V writer's file list, "<vm_filelist><vm uuid=..><vm_file>path
// </vm_file>...</vm>...</vm_filelist>", of every machine (vm null or empty)
// or of one; replaces out's text. A negative HRESULT on failure.
int32_t get_vm_file_list(const char* vm, utl_stream_c& out);

// A machine's state changed to running and waited for while the change runs
// as a job; true at once when it runs already. False for an identifier that
// is not a GUID, a machine the host does not have, or a change refused or
// failed.
bool start_vm(const char* uuid);
// The guest asked to shut down (its state then read up to 10 times 2000 ms
// apart; true whatever they show), turned off through shutdown_vm when the
// request is not answered 0; true at once for a machine that does not run,
// false for one the host does not have or one without a shut-down component.
bool stop_vm(const char* uuid);

// Msvm_ComputerSystem's EnabledState values.
enum vm_power_state_t : int32_t {
  vm_state_running = 2,
  vm_state_off = 3,
  vm_state_paused = 32768,
  vm_state_saved = 32769,
  vm_state_starting = 32770,
};
// Waits of the power operations: polls of the state, this far apart.
inline constexpr int32_t shutdown_checks = 30;
inline constexpr int32_t stop_checks = 10;
inline constexpr int32_t delete_checks = 5;
inline constexpr int64_t state_poll_ms = 2000;

// The machine's EnabledState; false (state untouched) for an empty
// identifier or a machine the host does not have.
bool get_vm_state(const char* uuid, int32_t& state);
bool is_vm_starting(const char* uuid);
bool is_vm_running(const char* uuid);
bool is_vm_disabled(const char* uuid);
bool is_vm_paused(const char* uuid);
bool is_vm_suspended(const char* uuid);
// RequestStateChange to 2 or 3 (any other state refused): true when it
// completed or started a job, which is not waited for.
bool change_vm_state(const char* uuid, const int32_t& requested);
// Turned off, then its state read every 2000 ms: false when it is not off by
// the 30th read.
bool shutdown_vm(const char* uuid);
// A saved machine turned off, its saved state gone with it.
bool delete_vm_save_state(const char* uuid);
// The machine destroyed: DestroySystem on the second generation; on the
// first DestroyVirtualSystem answered 0 or 4096, then the machine gone
// within five reads 2000 ms apart.
bool delete_vm(const char* uuid);
bool is_vm_defined(const char* uuid);
// The scenario's machine registered on this host from its replicated files
// the way of the host's generation (on_replica: for an assured-recovery test
// on host, with its own paths and its adapters as they are).
bool register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host);

// The machine's automatic start-up action (0 none, 1 restart if it ran)
// through the first generation's global settings; true when
// ModifyVirtualSystem answered 0 or its job completed. False for an unknown
// machine or a host without the first generation's namespace.
bool set_startup_action(const char* uuid, int32_t action);

// What the running guest tells of itself through its key-value exchange.
struct vm_host_s {
  // The guest's fully qualified name; "incorrect fqdn" when it publishes
  // items but not its name; empty while it publishes nothing.
  std::string host_name;
  std::string os_name;
  std::string os_version;
};
// False for a null, empty or non-GUID identifier, a query that fails or
// items that are not well-formed; true with empty texts while the guest
// publishes nothing. An item's value is taken only when its "Data" property
// comes before its "Name".
bool get_vm_host(const char* uuid, vm_host_s* out);
// The walk of get_vm_host over the assembled "<vmdetail>items</vmdetail>".
bool read_exchange_items(const std::string& doc, vm_host_s* out);
// get_vm_host succeeds with a host name.
bool is_vm_alive(const char* uuid);
// A key-value component of the machine publishes at least one item.
bool is_integration_services_installed(const char* uuid);

}  // namespace hyperv_mng_n
