// Moving a computer name during a switch-over: renaming this computer (its
// NetBIOS and DNS host name, its membership and its directory account), or
// answering to the name as a NetBIOS alias of lanmanserver. Every failure goes
// to the engine trace and, as one-line texts, to the caller's error stream.
//
// Names are checked before any registry, join or directory call: 1 to 15
// bytes, none of \ / : * ? " < > | or a control character, no leading full
// stop. Pauses (service waits, the 7 s after "Dhcp" stops, the 3 s polls of
// the directory) go through plat::sleep_ms.
//
//   comp_rename_c cr;
//   utl_stream_c err;
//   char derived[16];
//   cr.new_comp_name("MASTER1", derived);            // "MASTER1-TDX"
//   if (!cr.computer_rename(derived, err, true, true)) report(err.c_str());
#pragma once
#include <cstdint>
#include <string>

class utl_stream_c;
class ptr_string_list_c;
class string_list_c;

class comp_rename_c {
 public:
  // ---- renaming this computer
  // The master's name when it gives its own away: the name cut so that the
  // suffix ("NetbiosNameSuffix", "-TDX"; at most 14 bytes of it) fits in 15.
  // out holds at least 16 bytes.
  void new_comp_name(const char* current, char* out);
  bool computer_rename(const char* new_name, utl_stream_c& err, bool restart_services, bool restart_lanmanserver);
  bool _computer_rename_via_registry(const char* new_name, utl_stream_c& err, const char* dns_domain,
                                     const char* dns_host, const char* netbios_name, bool restart_services,
                                     bool restart_lanmanserver);
  bool _computer_rename_via_API(const char* new_name, utl_stream_c& err, const char* netbios_name);
  bool _change_registry_entries(const char* name, utl_stream_c& err);
  // True when no account of that name is left in the directory.
  bool remove_account_in_ad(const char* computer, utl_stream_c& err);
  // False only when the account is still there after "CheckComputerNameTimeout".
  bool _wait_comp_name_released_in_ad(const char* computer);
  bool _rename_account_in_ad(const char* current, const char* new_name, bool* done, utl_stream_c& err);

  // ---- NetBIOS aliases ("OptionalNames" of lanmanserver)
  bool add_alias_computer_name(const char* alias, utl_stream_c& err);
  bool release_alias_computer_name(const char* alias, utl_stream_c& err);
  bool update_alias(ptr_string_list_c& aliases, bool add, utl_stream_c& err);
  void get_alias_computer_names(string_list_c& out);
  // "1" on, "2" off on every adapter with IP; true when one accepted it.
  bool re_enable_netbios(const char* option);
  // -1 failure, 0 every name visible (with enumeration_only: some list came
  // back), 1 otherwise.
  int32_t check_netbios_status(bool enumeration_only, ptr_string_list_c& names);

  // Forced replication of the domain naming contexts (not waited for beyond
  // the replication threads' limit).
  static void force_replication();
  // The name check every operation makes first.
  static bool valid_name(const char* name);
};
