// The host's account database and its domain: SIDs, local users, local
// groups, BUILTIN aliases, password checks, account rights and name lookups.
//
// SIDs travel as byte strings in the Windows binary layout:
//   byte 0     revision (always 1)
//   byte 1     sub-authority count n (at most 15)
//   bytes 2-7  identifier authority, 48 bits big-endian
//   then n     sub-authorities, 32 bits little-endian each
// so a SID is 8 + 4 * n bytes and two SIDs are equal exactly when their bytes are.
//
// State under the host root:
//   "accounts/accounts.db"  the machine's database (0600 in a 0700 directory):
//                           machine SID S-1-5-21-x-y-z made with random x, y, z at
//                           first use, users (Administrator 500, Guest 501, others
//                           from 1000 up), local groups (from 1000 up), the BUILTIN
//                           aliases with members by SID, PBKDF2-SHA256 salted
//                           password hashes and the account rights of the LSA.
//   "security/domain.conf"  the host's domain configuration, "key=value" lines,
//                           '#' starts a comment:
//                             computer=NAME          NetBIOS name (default: the
//                                                    system host name, upper case)
//                             dns_host=name          default: computer in lower case
//                             domain=CORP            the domain the host is a member of;
//                                                    absent: a workgroup host
//                             dns_domain=corp.example  default: domain in lower case
//                             domain_accounts=/dir   the domain's shared account
//                                                    database directory (required with
//                                                    domain=; relative to the host root
//                                                    unless absolute)
//                             joined=no              a member whose join was undone
//                                                    (default: yes with domain=)
//                             dc=NAME DNSDOMAIN ADDRESS LDAP SSL GC writable|readonly
//                                                    a domain controller, one line each:
//                                                    its ports (GC 0: no global
//                                                    catalog); repeatable
//                             site=Default-First-Site-Name
//                             forest_root=corp.example  DNS name of the forest's root
//                                                    domain (default: dns_domain)
//                             cluster_node=yes       the host is a running cluster node
//                             dns_server=yes         the DNS server runs here
// The domain's database has the machine database's form ("accounts.db" in its
// directory) with the domain SID, Administrator 500, Domain Admins 512 and
// Domain Users 513. Every simulated host (host root) makes its own machine SID,
// so equal names on two hosts have distinct SIDs.
//
// Functions return bool with the thread's last error (platform/last_error.h)
// set on failure, or, for the network-management and LSA calls, the Windows
// error number itself (0 success), as the system calls they stand for do.
// Names are UTF-16 and compared without regard to the case of ASCII letters. Safe for several
// threads and processes of one host: changes are written under a lock file to
// a temporary file, synced and renamed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace plat {

// Error numbers of the account calls: the ERROR_ ones are in platform/win_error.h.
inline constexpr uint32_t NERR_GroupNotFound = 2220;
inline constexpr uint32_t NERR_UserNotFound = 2221;
inline constexpr uint32_t NERR_GroupExists = 2223;
inline constexpr uint32_t NERR_UserExists = 2224;
inline constexpr uint32_t NERR_PasswordTooShort = 2245;

// ---- SIDs --------------------------------------------------------------------------

inline constexpr uint8_t SID_REVISION = 1;
inline constexpr uint8_t SID_MAX_SUB_AUTHORITIES = 15;

// 8 + 4 * count.
inline constexpr uint32_t sid_length_required(uint8_t count) { return 8u + 4u * count; }
// True for revision 1, at most 15 sub-authorities and exactly 8 + 4 * n bytes.
bool sid_is_valid(std::string_view sid);
// A SID of the authority (48 bits) and the sub-authorities (more than 15 gives "").
std::string sid_make(uint64_t authority, const std::vector<uint32_t>& subs);
// Parts of a valid SID; the caller checks validity first.
uint64_t sid_authority(std::string_view sid);
std::vector<uint32_t> sid_subs(std::string_view sid);
// The SID with one more sub-authority (the relative identifier) appended.
std::string sid_append(std::string_view domain_sid, uint32_t rid);
// "S-1-5-18"; the authority in hexadecimal ("0x000100000000") when it does not
// fit 32 bits. "" for an invalid SID.
std::string sid_to_text(std::string_view sid);
// Reads the text form above (decimal or 0x authority); false for anything else.
bool sid_from_text(std::string_view text, std::string* sid);

// Well-known SIDs as text, the same on every host.
inline constexpr const char* SID_EVERYONE = "S-1-1-0";
inline constexpr const char* SID_CREATOR_OWNER = "S-1-3-0";
inline constexpr const char* SID_NETWORK = "S-1-5-2";
inline constexpr const char* SID_BATCH = "S-1-5-3";
inline constexpr const char* SID_INTERACTIVE = "S-1-5-4";
inline constexpr const char* SID_SERVICE = "S-1-5-6";
inline constexpr const char* SID_AUTHENTICATED_USERS = "S-1-5-11";
inline constexpr const char* SID_LOCAL_SYSTEM = "S-1-5-18";
inline constexpr const char* SID_LOCAL_SERVICE = "S-1-5-19";
inline constexpr const char* SID_NETWORK_SERVICE = "S-1-5-20";
inline constexpr const char* SID_VIRTUAL_MACHINES = "S-1-5-83";
inline constexpr const char* SID_BUILTIN = "S-1-5-32";
inline constexpr const char* SID_ADMINISTRATORS = "S-1-5-32-544";
inline constexpr const char* SID_USERS = "S-1-5-32-545";
inline constexpr const char* SID_GUESTS = "S-1-5-32-546";
inline constexpr const char* SID_BACKUP_OPERATORS = "S-1-5-32-551";
// The binary form of one of the texts above (or any valid SID text); "" otherwise.
std::string well_known_sid(const char* text);

// ---- Accounts ----------------------------------------------------------------------

enum sid_name_use_t : uint32_t {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
  SidTypeDeletedAccount = 6,
  SidTypeInvalid = 7,
  SidTypeUnknown = 8,
  SidTypeComputer = 9,
};

// This host's machine SID (made at first use) and, for a member, its domain's SID.
bool get_machine_sid(std::string* sid);
// False with ERROR_NO_SUCH_DOMAIN on a workgroup host.
bool get_domain_sid(std::string* sid);

// LookupAccountSidW: the account's name, its domain ("BUILTIN", "NT AUTHORITY",
// the computer, the domain; "" for Everyone) and its kind. ERROR_INVALID_SID
// for a malformed SID, ERROR_NONE_MAPPED when no account has it.
bool lookup_account_sid(std::string_view sid, std::u16string* name, std::u16string* domain, sid_name_use_t* use);
// LookupAccountNameW: "name", "DOMAIN\name" or a bare domain name ("BUILTIN",
// the computer, the domain) to its SID. An unqualified name is looked for
// among the well-known accounts, BUILTIN, this host's, then the domain's.
// ERROR_NONE_MAPPED when none has it. Any output may be null.
bool lookup_account_name(std::u16string_view name, std::string* sid, std::u16string* domain, sid_name_use_t* use);
// This host's local users, then its local groups and BUILTIN aliases (the two
// enumerations' order), each with the SID lookup_account_name gives its bare
// name; a name that looks up to nothing is left out. One read of the databases
// for them all, where an enumeration and a look-up per name read them each time.
struct named_sid_s {
  std::u16string name;
  std::string sid;
};
bool local_account_sids(std::vector<named_sid_s>* out);

// ---- Network management (NetUser*, NetLocalGroup*) -----------------------------------
// server: null, "" or "\\" followed by this computer's name; another gives
// ERROR_BAD_NETPATH. Enumerations hand out whole entries of at most
// pref_max_len bytes (an entry counts 8 + 2 * (characters + 1); at least one
// entry is always given; MAX_PREFERRED_LENGTH has no limit), return
// ERROR_MORE_DATA while entries remain and continue from *resume (0 to start).

inline constexpr uint32_t MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
inline constexpr uint32_t FILTER_NORMAL_ACCOUNT = 2;
// User flags.
inline constexpr uint32_t UF_ACCOUNTDISABLE = 0x0002;
inline constexpr uint32_t UF_NORMAL_ACCOUNT = 0x0200;

// Local users (NetUserEnum level 0, filter FILTER_NORMAL_ACCOUNT or 0).
uint32_t net_user_enum(const char16_t* server, uint32_t filter, uint32_t pref_max_len,
                       std::vector<std::u16string>* names, uint32_t* total, uint32_t* resume);
// Local groups and BUILTIN aliases (NetLocalGroupEnum level 0).
uint32_t net_local_group_enum(const char16_t* server, uint32_t pref_max_len, std::vector<std::u16string>* names,
                              uint32_t* total, uint32_t* resume);
// Members of a local group (NetLocalGroupGetMembers level 3): "DOMAIN\name" each;
// a member SID without an account gives its SID text. NERR_GroupNotFound.
uint32_t net_local_group_get_members(const char16_t* server, const char16_t* group, uint32_t pref_max_len,
                                     std::vector<std::u16string>* members, uint32_t* total, uint32_t* resume);
// Adds "DOMAIN\name" (or "name") members (NetLocalGroupAddMembers level 3): all
// or none. NERR_GroupNotFound, ERROR_NO_SUCH_MEMBER, ERROR_MEMBER_IN_ALIAS.
uint32_t net_local_group_add_members(const char16_t* server, const char16_t* group,
                                     const std::vector<std::u16string>& members);
// Removes members; ERROR_MEMBER_NOT_IN_ALIAS for one that is not a member.
uint32_t net_local_group_del_members(const char16_t* server, const char16_t* group,
                                     const std::vector<std::u16string>& members);
// Adds a user (relative identifier from 1000 up) with a password (NERR_PasswordTooShort
// for an empty one), or removes one. NERR_UserExists, NERR_UserNotFound.
uint32_t net_user_add(const char16_t* server, const char16_t* name, const char16_t* password, uint32_t flags);
uint32_t net_user_del(const char16_t* server, const char16_t* name);
uint32_t net_user_set_password(const char16_t* server, const char16_t* name, const char16_t* password);
// Adds a local group (relative identifier from 1000 up) or removes one.
// NERR_GroupExists (also when a user has the name), NERR_GroupNotFound.
uint32_t net_local_group_add(const char16_t* server, const char16_t* name);
uint32_t net_local_group_del(const char16_t* server, const char16_t* name);

// The same operations on the domain's shared database ("DOMAIN" must be this
// host's domain; ERROR_NO_SUCH_DOMAIN otherwise): domain users and global
// groups, whose members are domain users by name.
uint32_t net_domain_user_add(const char16_t* domain, const char16_t* name, const char16_t* password, uint32_t flags);
uint32_t net_domain_group_add(const char16_t* domain, const char16_t* name);
uint32_t net_domain_group_add_member(const char16_t* domain, const char16_t* group, const char16_t* user);

// ---- LSA account rights -----------------------------------------------------------
// Rights are privilege names ("SeBackupPrivilege") or logon rights
// ("SeServiceLogonRight"), kept per SID in the machine database.
uint32_t lsa_add_account_rights(std::string_view sid, const std::vector<std::u16string>& rights);
// all: every right of the SID goes. ERROR_FILE_NOT_FOUND when it has none.
uint32_t lsa_remove_account_rights(std::string_view sid, bool all, const std::vector<std::u16string>& rights);
// ERROR_FILE_NOT_FOUND when the SID has no rights.
uint32_t lsa_enumerate_account_rights(std::string_view sid, std::vector<std::u16string>* rights);

// ---- Passwords and logon -------------------------------------------------------------

inline constexpr uint32_t LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr uint32_t LOGON32_LOGON_NETWORK = 3;
inline constexpr uint32_t LOGON32_LOGON_BATCH = 4;
inline constexpr uint32_t LOGON32_LOGON_SERVICE = 5;
inline constexpr uint32_t LOGON32_PROVIDER_DEFAULT = 0;

struct token_s;
typedef token_s* token_t;

// LogonUserW: checks the password against this host's database (domain null,
// "." or this computer) or the domain's (the domain's NetBIOS or DNS name) and
// gives a token of the user, its groups and aliases (with Everyone,
// Authenticated Users, the logon kind's group and a fresh logon SID
// S-1-5-5-0-n) and the privileges granted to any of them, held and disabled.
// A network logon gives an impersonation token, the others a primary one.
// ERROR_LOGON_FAILURE for an unknown user or a wrong password,
// ERROR_ACCOUNT_DISABLED, ERROR_NO_SUCH_DOMAIN. Close with close_token (wintoken.h).
bool logon_user(const char16_t* user, const char16_t* domain, const char16_t* password, uint32_t logon_type,
                uint32_t provider, token_t* token);

// ---- Domain configuration ----------------------------------------------------------

// GetComputerNameExW formats.
enum computer_name_format_t : uint32_t {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};

// One domain controller of the configuration.
struct domain_controller_s {
  std::string name;        // host name as callers give it ("dc1" or "dc1.corp.example")
  std::string dns_domain;  // the domain it serves
  std::string address;     // IPv4 or IPv6 text
  uint16_t ldap_port = 389;
  uint16_t ssl_port = 636;
  uint16_t gc_port = 0;  // 0: not a global catalog
  bool writable = true;
};

struct domain_config_s {
  std::string computer;         // NetBIOS name
  std::string dns_host;         // DNS host name
  std::string domain;           // NetBIOS domain name; "" for a workgroup host
  std::string dns_domain;       // DNS domain name; "" for a workgroup host
  std::string domain_accounts;  // directory of the domain's database; "" for a workgroup host
  bool joined = false;          // domain set and not "joined=no"
  std::vector<domain_controller_s> dcs;
  std::string site;
  std::string forest_root;  // "" for a workgroup host
  bool cluster_node = false;
  bool dns_server = false;
};

// Reads "security/domain.conf" with its defaults (an absent file is a workgroup
// host named after the system). ERROR_INVALID_DATA for a malformed file (an
// unknown key, a line without '=', a domain without its database, a computer
// name that is empty, longer than 15 characters or holds a '\', a dc line
// that is not seven fields with ports below 65536, yes/no keys with another value).
bool get_domain_config(domain_config_s* config);
// Parses the file's text (exposed for the fuzz target and tests); defaults as above.
bool parse_domain_config(std::string_view text, domain_config_s* config);
// Writes "security/domain.conf" (temporary then rename).
bool set_domain_config(const domain_config_s& config);
// GetComputerNameExW: the name in that format (UTF-8 here); false with
// ERROR_INVALID_PARAMETER for an unknown format or ERROR_INVALID_DATA.
bool get_computer_name_ex(computer_name_format_t format, std::string* name);

// ---- Database text (exposed for the fuzz target) ------------------------------------
// True when text is a well-formed account database (ERROR_INVALID_DATA
// otherwise, as every call above gives for a damaged database).
bool parse_account_db(std::string_view text);

}  // namespace plat
