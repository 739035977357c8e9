// Moves IPv4 addresses onto this host's adapters and off them again, as a
// switch-over does. The change is made by a generated script run by the
// console script host (exec_c::execute_vbs_script_with_cscript, 180 s); around
// it the adapters are read through the IP helper (plat::netcfg), an address
// to add is checked with ARP and ICMP echo (ping_c), new addresses are
// announced by gratuitous ARP and a half-done change is undone on request.
// Failures are messages appended to the caller's list (the caller owns them).
//
//   value_list_ct<ip_mask_s> ips;
//   ips.append({utl_n::string_to_ip("10.0.0.5"), utl_n::string_to_ip("255.255.255.0")});
//   ptr_list_ct<message_c> messages;
//   if (!ip_man_c().add_ip_addresses(ips, messages, true)) ...
//
// Script files are made exclusively with mode 0600 in "<host root>/tmp" (0700
// when made) and removed on every road.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "net_app/net_app.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/typed_list.h"
#include "utl/value_list.h"


// How an address about to be added is asked for on the network: ARP requests,
// each waiting for its answer (0: the adapters' own wait), a pause after each
// unanswered one. Any answer means another host holds it.
struct ip_probe_s {
  int requests;
  uint32_t answer_ms;
  uint32_t pause_ms;
};

class ip_man_c {
 public:
  static constexpr int script_seconds = 180;
  static constexpr size_t script_path_size = 4096;
  // Nothing known of the address's last holder: three requests a second apart.
  static constexpr ip_probe_s probe_unknown{3, 0, 1000};
  // Its holder confirmed it let the address go: one request, 200 ms for the
  // answer a holder on the link gives in milliseconds.
  static constexpr ip_probe_s probe_released{1, 200, 0};
  // Its holder was lost: three such requests, each sent when the one before
  // has waited its 200 ms.
  static constexpr ip_probe_s probe_lost{3, 200, 0};

  // probe: how the addresses to add are asked for first; free: called once
  // none of them is answered for, before they are configured (not when all
  // are here already or one is taken).
  bool add_ip_addresses(value_list_ct<ip_mask_s>& ips, ptr_list_ct<message_c>& messages, bool undo,
                        const ip_probe_s& probe = probe_unknown, const std::function<void()>& free = {});
  bool remove_ip_addresses(value_list_ct<ip_mask_s>& ips, ptr_list_ct<message_c>& messages, bool undo);
  bool remove_ip_addresses(value_list_ct<unsigned long>& ips, ptr_list_ct<message_c>& messages, bool undo);
  // 0 all configured here, 1 none, 2 some, 3 the adapters cannot be queried.
  int32_t if_my_ips(value_list_ct<ip_mask_s>& ips, value_list_ct<ip_mask_s>* found = nullptr);
  int32_t if_my_ips(value_list_ct<unsigned long>& ips, value_list_ct<ip_mask_s>* found = nullptr,
                    bool* zero_address = nullptr);
  bool if_my_ip(uint32_t ip);
  // Whether another host answers for the address (ARP, and with the ping test also echo).
  bool if_ip_assigned(uint32_t ip);
  bool if_ip_assigned(uint32_t ip, const ip_probe_s& probe);

  bool _declare_new_ip_addresses(value_list_ct<ip_mask_s>& ips);
  bool _declare_new_ip_addresses(value_list_ct<unsigned long>& ips);
  bool _if_addresses_assigned(value_list_ct<ip_mask_s>& ips, uint32_t* taken, const ip_probe_s& probe = probe_unknown);
  bool _if_addresses_assigned(value_list_ct<unsigned long>& ips, uint32_t* taken,
                              const ip_probe_s& probe = probe_unknown);
  bool _is_ip_address_duplicated(uint32_t ip);
  void _flush_ARP_cache();
  // "<host root>/tmp/<kind>_<n>.vbs".
  void _create_script_path(const char* kind, char* out);
  bool _create_add_script(value_list_ct<ip_mask_s>& ips, utl_stream_c& out);
  bool _create_remove_script(value_list_ct<unsigned long>& ips, utl_stream_c& out);
  void _process_script_output(const char* script, ptr_list_ct<utl_stream_c>& lines, ptr_list_ct<message_c>& messages,
                              bool quiet);
  // "MoveIpByHostIp" as the script may carry it: a dotted IPv4 address that
  // reads back unchanged, else empty.
  static std::string _host_ip_setting();

 private:
  // One run of a script: its file, how it ended and the lines it printed.
  struct script_run_s {
    char path[script_path_size] = {};
    uint32_t exit_code = 0;
    ptr_list_ct<utl_stream_c> out;
    ~script_run_s() { out.remove_all(); }
  };
  // Makes the script file of a kind and runs it; false with "ER00033" or
  // "ER00095" appended.
  bool _script(const char* kind, const utl_stream_c& text, ptr_list_ct<message_c>& messages, script_run_s& run);
  // Writes text to a new script file; false when it cannot be made.
  static bool _write_script(const char* path, const utl_stream_c& text);
  // Runs the script; false when the host failed or was stopped. The file goes in any case.
  static bool _run_script(const char* path, uint32_t* exit_code, ptr_list_ct<utl_stream_c>& out);
};
