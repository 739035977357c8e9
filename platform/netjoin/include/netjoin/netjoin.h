// The computer's name and domain membership as the network-management calls
// see them (NetGetJoinInformation, NetValidateName, NetRenameMachineInDomain,
// NetJoinDomain, SetComputerNameExW, NetServerEnum), over this host's state:
//
// - "security/domain.conf" (platform/accounts.h): the names and the membership;
//   a rename or join changes them at once, as the restart after it would;
// - the directory of the domain (platform/directory): the computer account
//   "<name>$" that a rename in the domain renames or creates;
// - the registry: the name a rename through the registry leaves pending
//   ("SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName", value
//   "ComputerName"), which a join takes; lanmanserver's "OptionalNames";
// - the service stand-in (lanmanserver running) and the adapter table's
//   "TcpipNetbiosOptions" (2 on every adapter: NetBIOS off);
// - "netjoin.cfg" under the host root, one setting a line ('#' comments):
//     in_use FS1                 a NetBIOS name another host of the network answers to
//     fail NetJoinDomain 1355    that call fails with that Windows error
//     join_status 1              the state NetGetJoinInformation gives (0 to 3),
//                                whatever the membership says
//
// Results are Windows error numbers (0 success), SetComputerNameExW's a bool
// with the last error.
//
//   uint32_t status = 0;
//   std::u16string name;
//   if (plat::netjoin::NetGetJoinInformation(nullptr, &name, &status) == 0 &&
//       status == plat::netjoin::NetSetupDomainName) ...
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.h"

namespace plat::netjoin {

inline constexpr const char* config_file_name = "netjoin.cfg";

// NETSETUP_JOIN_STATUS.
inline constexpr uint32_t NetSetupUnknownStatus = 0;
inline constexpr uint32_t NetSetupUnjoined = 1;
inline constexpr uint32_t NetSetupWorkgroupName = 2;
inline constexpr uint32_t NetSetupDomainName = 3;
// NETSETUP_NAME_TYPE.
inline constexpr uint32_t NetSetupMachine = 1;
// Join and rename options.
inline constexpr uint32_t NETSETUP_JOIN_DOMAIN = 0x1;
inline constexpr uint32_t NETSETUP_ACCT_CREATE = 0x2;
inline constexpr uint32_t NETSETUP_DOMAIN_JOIN_IF_JOINED = 0x20;
// NetServerEnum's server types.
inline constexpr uint32_t SV_TYPE_SERVER = 0x2;
inline constexpr uint32_t SV_TYPE_ALL = 0xFFFFFFFFu;
// Network-management errors.
using plat::NERR_UserExists;
using plat::NERR_UserNotFound;
inline constexpr uint32_t NERR_SetupAlreadyJoined = 2691;
inline constexpr uint32_t NERR_SetupNotJoined = 2692;

// "netjoin.cfg" as read. False (ERROR_INVALID_DATA) for a line of another
// form, a name that is no valid computer name or an error number that is not
// a decimal number below 2^31.
struct config_s {
  std::vector<std::string> in_use;
  std::vector<std::pair<std::string, uint32_t>> failures;  // call name, error
  int32_t join_status = -1;  // -1: from the membership
};
bool parse_config(std::string_view text, config_s* out);

// A NetBIOS computer name (or alias): 1 to 15 bytes, no control character and
// none of \ / : * ? " < > |, not beginning with a full stop.
bool valid_computer_name(std::string_view name);

// The domain's NetBIOS name and NetSetupDomainName for a joined host, else
// "WORKGROUP" and NetSetupWorkgroupName.
uint32_t NetGetJoinInformation(const char16_t* server, std::u16string* name, uint32_t* status);
// NetSetupMachine: ERROR_INVALID_COMPUTERNAME for a name that is not valid,
// ERROR_DUP_NAME when another host answers to it ("in_use"); other types 87.
uint32_t NetValidateName(const char16_t* server, const char16_t* name, const char16_t* account,
                         const char16_t* password, uint32_t name_type);
// Renames this computer in its domain: its account "<name>$" gets the new
// relative name, sAMAccountName and dNSHostName (created with
// NETSETUP_ACCT_CREATE when it has none), then the host takes the name.
// NERR_SetupNotJoined, ERROR_INVALID_COMPUTERNAME, NERR_UserExists when an
// account of the new name exists, the directory's error otherwise.
uint32_t NetRenameMachineInDomain(const char16_t* server, const char16_t* new_name, const char16_t* account,
                                  const char16_t* password, uint32_t options);
// Joins the domain (NETSETUP_JOIN_DOMAIN; the configuration's domain by its
// NetBIOS or DNS name, else ERROR_NO_SUCH_DOMAIN; the account made with
// NETSETUP_ACCT_CREATE, else NERR_UserNotFound when missing) or the
// workgroup, under the pending name of the registry when one is set.
uint32_t NetJoinDomain(const char16_t* server, const char16_t* domain, const char16_t* ou, const char16_t* account,
                       const char16_t* password, uint32_t options);
// ComputerNamePhysicalDnsHostname (or ComputerNameDnsHostname): the DNS host
// name, and its first 15 bytes in capitals as the NetBIOS name. Other formats
// ERROR_INVALID_PARAMETER; a bad name ERROR_INVALID_COMPUTERNAME.
bool SetComputerNameExW(computer_name_format_t format, const char16_t* name);

// SERVER_INFO_101 of the names this host answers to: its computer name and its
// "OptionalNames", while lanmanserver runs and NetBIOS is on.
struct server_info_101_s {
  uint32_t platform_id = 500;
  std::u16string name;
  uint32_t version_major = 6;
  uint32_t version_minor = 3;
  uint32_t type = 0;
  std::u16string comment;
};
// Level 101 only (else ERROR_INVALID_PARAMETER).
uint32_t NetServerEnum(const char16_t* server, uint32_t level, std::vector<server_info_101_s>* out,
                       uint32_t server_type, const char16_t* domain);

// SERVER_INFO_101 of one server ("\\NAME", "NAME" or a DNS name whose first
// label is the name): answered for a name NetServerEnum lists, with its error
// when that fails; another server ERROR_BAD_NETPATH. Level 101 only (else
// ERROR_INVALID_LEVEL).
uint32_t NetServerGetInfo(const char16_t* server, uint32_t level, server_info_101_s* out);

// lanmanserver's "OptionalNames" (missing: none); false with the registry's
// error when the value cannot be read for another reason.
bool read_optional_names(std::vector<std::string>* names, uint32_t* error);

}  // namespace plat::netjoin
