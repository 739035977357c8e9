// The host's network adapters as Windows describes them, over the per-host
// table "<root>/network/adapters.cfg": one section per adapter, headed by its
// DeviceID in brackets, then "Key = value" lines (lists separated by commas):
//
//   [7]
//   GUID = {4D36E972-E325-11CE-BFC1-08002BE10318}
//   MAC = 00:15:5D:01:02:03
//   Description = Virtual Ethernet Adapter
//   NetConnectionID = Local Area Connection      (absent: none)
//   NetConnectionStatus = 2                       (absent: none)
//   DHCP = no
//   IPAddress = 10.0.0.5, fe80::5
//   IPSubnet = 255.255.255.0, 64
//   DefaultIPGateway = 10.0.0.1
//   InterfaceMetric = 25                          (absent: unknown)
//   DNSServerSearchOrder = 10.0.0.2, 10.0.0.3
//   WINSPrimaryServer = 10.0.0.9
//   WINSSecondaryServer =
//   TcpipNetbiosOptions = 0
//   ReturnValue = 1                               (the adapter's methods answer it)
//   FullDNSRegistrationEnabled = yes              (default yes)
//   DomainDNSRegistrationEnabled = no             (default no)
//   Interface = eth0
//
// With "Interface" the MAC, the IPv4 addresses with their masks, the
// connection status, and the default gateways with the metric (the IPv4
// default routes of the main table through that interface, the lowest metric
// first) come from the kernel's interface of that name (in the network
// namespace this process runs in); the table keeps only what Linux has no
// place for. Unknown keys are left out; a file over 1 MiB reads as none.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::netcfg {

struct adapter_s {
  std::string device_id;
  std::string guid;
  std::string mac;  // "00:15:5D:01:02:03", empty when none
  std::string description;
  std::optional<std::string> connection_id;
  std::optional<uint32_t> connection_status;
  bool dhcp = false;
  std::vector<std::string> addresses, masks, gateways, dns_servers;
  std::optional<uint32_t> metric;  // the interface metric
  std::string wins_primary, wins_secondary;
  uint32_t netbios = 0;
  std::optional<uint32_t> return_value;
  std::string interface_name;
  // Whether the adapter registers its addresses in DNS under the full name,
  // and under the domain's name (SetDynamicDNSRegistration).
  bool full_dns_registration = true;
  bool domain_dns_registration = false;
};

std::vector<adapter_s> parse_adapters(std::string_view text);
std::string format_adapters(const std::vector<adapter_s>& adapters);
// The table, with the kernel's values filled in for adapters bound to an
// interface; a missing table is no adapters.
std::vector<adapter_s> read_adapters();
// Replaces the table (kernel values are not written).
bool write_adapters(const std::vector<adapter_s>& adapters);
std::string adapters_path();

// ---- IP Helper -------------------------------------------------------------------
inline constexpr uint32_t MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr uint32_t MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
inline constexpr uint32_t MAX_ADAPTER_ADDRESS_LENGTH = 8;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  char IpAddress[16];
  char IpMask[16];
  uint32_t Context;
};

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  uint32_t ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  uint32_t AddressLength;
  uint8_t Address[MAX_ADAPTER_ADDRESS_LENGTH];
  uint32_t Index;
  uint32_t Type;
  uint32_t DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  int32_t HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  int64_t LeaseObtained;
  int64_t LeaseExpires;
};

static_assert(sizeof(void*) != 8 || sizeof(IP_ADAPTER_INFO) == 704, "the layout of 64-bit Windows");

// The adapters of the table as one chain in the caller's buffer: 0, or
// ERROR_BUFFER_OVERFLOW (111) with *size set to the bytes needed,
// ERROR_NO_DATA (232) for no adapters, ERROR_INVALID_PARAMETER (87) without size.
// IPv4 entries only; texts longer than their fields are cut.
uint32_t GetAdaptersInfo(IP_ADAPTER_INFO* info, uint32_t* size);

// GetIfEntry's row of one interface (the Windows layout; the counters stay 0).
inline constexpr uint32_t MAX_INTERFACE_NAME_LEN = 256, MAXLEN_PHYSADDR = 8, MAXLEN_IFDESCR = 256;
// dwOperStatus
inline constexpr uint32_t IF_OPER_STATUS_NON_OPERATIONAL = 0, IF_OPER_STATUS_UNREACHABLE = 1,
                          IF_OPER_STATUS_DISCONNECTED = 2, IF_OPER_STATUS_CONNECTING = 3,
                          IF_OPER_STATUS_CONNECTED = 4, IF_OPER_STATUS_OPERATIONAL = 5;

struct MIB_IFROW {
  char16_t wszName[MAX_INTERFACE_NAME_LEN];
  uint32_t dwIndex;
  uint32_t dwType;
  uint32_t dwMtu;
  uint32_t dwSpeed;
  uint32_t dwPhysAddrLen;
  uint8_t bPhysAddr[MAXLEN_PHYSADDR];
  uint32_t dwAdminStatus;  // 1 up, 2 down
  uint32_t dwOperStatus;
  uint32_t dwLastChange;
  uint32_t dwInOctets, dwInUcastPkts, dwInNUcastPkts, dwInDiscards, dwInErrors, dwInUnknownProtos;
  uint32_t dwOutOctets, dwOutUcastPkts, dwOutNUcastPkts, dwOutDiscards, dwOutErrors, dwOutQLen;
  uint32_t dwDescrLen;
  uint8_t bDescr[MAXLEN_IFDESCR];
};

static_assert(sizeof(MIB_IFROW) == 860, "the layout of Windows");

// The row of the adapter whose Index (GetAdaptersInfo) is row->dwIndex: 0, or
// ERROR_INVALID_PARAMETER (87) without a row, ERROR_INVALID_DATA (13) for no
// such adapter. An adapter bound to an interface reads the kernel's link
// state over rtnetlink in the host's namespace: operational while the link is
// up with its carrier (a peer's or a bridge port's link down is
// disconnected), non-operational when set down or gone; one of the table alone
// reads its NetConnectionStatus (2 operational, 1 connecting, 7 disconnected,
// anything else non-operational).
uint32_t GetIfEntry(MIB_IFROW* row);
// The rows of every interface of the host's namespace but loopback, in the
// kernel's order, each as GetIfEntry gives a bound adapter's (dwIndex the
// kernel's index); empty when rtnetlink cannot be read.
std::vector<MIB_IFROW> interface_rows();

// GetIfTable: the rows of interface_rows() (sorted by index when asked) as
// one table: 0, or ERROR_INSUFFICIENT_BUFFER (122) with *size the bytes
// needed, ERROR_INVALID_PARAMETER (87) without size.
struct MIB_IFTABLE {
  uint32_t dwNumEntries;
  MIB_IFROW table[1];
};
static_assert(sizeof(MIB_IFTABLE) == 864, "the layout of Windows");
uint32_t GetIfTable(MIB_IFTABLE* table, uint32_t* size, bool sorted);

// GetNetworkParams: the host name and domain (the values "Hostname" and
// "Domain" of HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters in the
// host's registry) and the DNS servers of the table's adapters in their order,
// each once: 0, or ERROR_BUFFER_OVERFLOW (111) with *size the bytes needed.
// The list's first entry is always there (empty without servers).
inline constexpr uint32_t MAX_HOSTNAME_LEN = 128, MAX_DOMAIN_NAME_LEN = 128, MAX_SCOPE_ID_LEN = 256;
struct FIXED_INFO {
  char HostName[MAX_HOSTNAME_LEN + 4];
  char DomainName[MAX_DOMAIN_NAME_LEN + 4];
  IP_ADDR_STRING* CurrentDnsServer;
  IP_ADDR_STRING DnsServerList;
  uint32_t NodeType;
  char ScopeId[MAX_SCOPE_ID_LEN + 4];
  uint32_t EnableRouting, EnableProxy, EnableDns;
};
uint32_t GetNetworkParams(FIXED_INFO* info, uint32_t* size);

// GetPerAdapterInfo: the DNS servers of the adapter whose Index
// (GetAdaptersInfo) is given, the first entry always there: 0,
// ERROR_BUFFER_OVERFLOW (111) with *size, ERROR_NOT_FOUND (1168) for no such adapter.
struct IP_PER_ADAPTER_INFO {
  uint32_t AutoconfigEnabled;
  uint32_t AutoconfigActive;
  IP_ADDR_STRING* CurrentDnsServer;
  IP_ADDR_STRING DnsServerList;
};
uint32_t GetPerAdapterInfo(uint32_t index, IP_PER_ADAPTER_INFO* info, uint32_t* size);

// IOCTL_NDIS_QUERY_GLOBAL_STATS of OID_GEN_MEDIA_CONNECT_STATUS on the device
// "\\.\<AdapterName>" (the adapter's GUID text): 0 with *status 0 while its
// link is operational (GetIfEntry), else 1; ERROR_FILE_NOT_FOUND (2) for no
// adapter of that name.
inline constexpr uint32_t IOCTL_NDIS_QUERY_GLOBAL_STATS = 0x00170002, OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
uint32_t query_media_connect_status(std::string_view adapter_name, uint32_t* status);

// ARP on the host's adapters (packet sockets in the host's namespace).
// dest_ip, src_ip: IPv4 in network byte order. dest other than src: a request
// for dest on the adapter whose subnet holds it (else the first adapter with an
// address) waits up to arp_wait_ms ("wait_ms = N" in <root>/network/arp.cfg)
// for the answer; 0 with the MAC in mac (*len
// bytes, at least 6 asked), ERROR_BAD_NET_NAME (67) unanswered,
// ERROR_INVALID_PARAMETER (87) for a bad buffer, ERROR_NOT_SUPPORTED (50)
// without an interface that has an IPv4 address. dest equal to src: a gratuitous
// announcement on each adapter that carries the address, 0 without waiting.
// A neighbour on the link answers within milliseconds; the callers' own
// attempts, a second apart, give a slow one its further chances.
inline constexpr uint32_t arp_wait_ms = 300;
uint32_t SendARP(uint32_t dest_ip, uint32_t src_ip, void* mac, uint32_t* len);
// The same request waiting at most wait_ms (and no longer than SendARP would)
// for its answer: where the caller knows a holder would answer at once.
uint32_t send_arp_within(uint32_t dest_ip, uint32_t src_ip, void* mac, uint32_t* len, uint32_t wait_ms);
// An RFC 5227 probe for the address from sender 0.0.0.0 on the adapter of its
// subnet: whether another host answers it.
bool arp_probe_answered(uint32_t address);

// Empties the neighbour table of the adapter whose Index (GetAdaptersInfo) is
// given: 0, ERROR_INVALID_PARAMETER (87) for no such adapter bound to an
// interface, ERROR_NOT_SUPPORTED (50) when rtnetlink refuses.
uint32_t FlushIpNetTable(uint32_t index);

// Win32_NetworkAdapterConfiguration.EnableStatic of the adapter at `place` in
// the table (its Index): the adapter's IPv4 list becomes exactly these
// addresses with their masks, in this order (the first of a subnet is its
// primary); those the old and the new list begin with alike are left in
// place, so that an address added or removed beside them cuts nothing the
// host sends. An adapter's "ReturnValue" answers instead: 0 and 1 apply the
// change, any other value leaves it. Kernel addresses change only inside a
// network namespace the host root names and that is not the machine's own
// (65 otherwise); adapters without an interface keep the list in the table.
// An address another host answers an ARP probe for (RFC 5227) is listed as a
// duplicate. 70: an invalid address, 66: an invalid mask or count, 84: no such adapter.
uint32_t EnableStatic(size_t place, const std::vector<std::string>& addresses, const std::vector<std::string>& masks);
// Win32_NetworkAdapterConfiguration.SetGateways of the adapter at `place`:
// its default gateways become exactly these, each with its metric (none: no
// default route through it). A bound adapter's are the kernel's IPv4 default
// routes of the main table through its interface, changed only inside a
// network namespace the host root names and that is not the machine's own
// (65 otherwise, and for a gateway the interface cannot reach: the old routes
// stay); one of the table alone keeps the list in the table. The adapter's
// "ReturnValue" answers as for EnableStatic. 71: an invalid gateway or a count
// other than the metrics', 69: more than five, 84: no such adapter.
uint32_t SetGateways(size_t place, const std::vector<std::string>& gateways, const std::vector<uint32_t>& metrics);
// The duplicates file dad_state reads.
std::string duplicates_path();

// A cluster "IP Address" resource on its owner node, in the calling thread's
// namespace: the address (network byte order) added with its prefix (0: the
// subnet's) to the
// interface whose IPv4 subnet holds it, then announced by a gratuitous ARP;
// true also when it was there. Removed from whichever interface holds it;
// true when none does.
bool add_address_here(uint32_t address, int prefix);
bool remove_address_here(uint32_t address);
// A gratuitous ARP for the address from each interface of the calling
// thread's namespace that holds it.
void announce_here(uint32_t address);

// The DAD state GetAdaptersAddresses reports for one of the host's IPv4
// addresses (network byte order): 2 (duplicate) when it is listed in
// "<root>/network/duplicates" (one dotted address a line), else 4 (preferred).
inline constexpr uint32_t IpDadStateDuplicate = 2, IpDadStatePreferred = 4;
uint32_t dad_state(uint32_t address);

}  // namespace plat::netcfg
