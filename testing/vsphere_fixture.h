// A fake vSphere endpoint for a test: a vsphere_sim process with a host root
// of its own, a test authority and a server certificate made here, the
// inventory the test gives. The engine's host root gets the authority as
// "tls/vsphere_ca.pem" (unless the test wants it untrusted).
//
//   ha_test::vsphere_fixture_c esx({.inventory = ha_test::vsphere_inventory("secret")});
//   vim_c vim(u"localhost", u"root", u"secret", esx.port, true);
//   EXPECT_NE(esx.requests().find("Login "), std::string::npos);
#pragma once
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_root.h"
#include "sim_server_process.h"

// Runs a fake vSphere endpoint for a test and builds what it needs on disk: an inventory, a server
// certificate with its authority, and a directory of its own. The XML helpers return strings that
// nest into one another, devices into machines and machines, hosts and datastores into a full
// inventory. They escape nothing, so the text passed in must already be valid XML, and a reference
// such as "Datastore:datastore-50" must name an object of the same inventory. The fixture writes
// all its files before it starts the process and then reads the port from a file; faults and the
// request log go through files as well. On destruction the process is stopped before its directory
// is removed.
extern char** environ;

namespace ha_test {

namespace vsphere_n {

// Takes over the BIO and frees it, so the caller must not use b again and needs a new one for the
// next text.
inline std::string bio_text(BIO* b) {
  char* p = nullptr;
  // p points into the BIO's own buffer, which has no terminating zero. The length is therefore
  // needed, and the text must be copied before the BIO is freed.
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A key and certificate; an authority when issuer is null.
struct pem_s {
  // One reference of its own to a key that other objects may share; make takes it and the
  // destructor gives it back.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_pem, key_pem;
  pem_s() = default;
  // A copy would hold the same pointers, and both destructors would release them.
  pem_s(const pem_s&) = delete;
  // Both free functions accept null, so an object on which make was not called can be destroyed
  // too. For the key this drops one reference; the table in shared_key keeps its own.
  ~pem_s() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // One key per serial and process: making a key costs more than a test's
  // requests; the certificates stay new for each fixture. P-256: a 2048-bit RSA
  // key is a quarter of a CPU second, and no check of the trust depends on the kind.
  static EVP_PKEY* shared_key(long serial) {
    // Guards the table and the making of a key, so two threads that ask for one serial get the
    // same key.
    static std::mutex lock;
    static auto* keys = new std::map<long, EVP_PKEY*>;  // kept to the end, reachable
    std::lock_guard<std::mutex> g(lock);
    // A reference to the table's slot: a new serial gets a null entry here, and the assignment
    // below fills that entry itself.
    EVP_PKEY*& k = (*keys)[serial];
    if (!k) k = EVP_EC_gen("P-256");
    // Adds the caller's reference to the one the table holds. Without it, the first pem_s
    // destroyed would free the key that later ones still get from the table.
    EVP_PKEY_up_ref(k);
    return k;
  }
  // Fills the key, the certificate and both PEM texts. An issuer must have been through make
  // already, since its certificate gives the issuer name and its key signs. Call it once for an
  // object, because it does not release an earlier key or certificate. san is used only when there
  // is an issuer.
  void make(const std::string& cn, const std::string& san, const pem_s* issuer, long serial) {
    key = shared_key(serial);
    cert = X509_new();
    // Versions count from zero, so 2 stands for X.509 version 3, the one that can carry the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from 3600 seconds ago, so a clock slightly behind still accepts the certificate, until
    // 86400 seconds, one day, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // This points into the certificate, so the entry added next changes the subject in place, and
    // there is nothing to free.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The subject must be filled by now, because the name is copied here. An authority names
    // itself as issuer, which makes it self-signed.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells the extension builder which certificates play issuer and subject; for an authority
    // both are the same one.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension built here is freed each time; -1 appends it
    // after those already present.
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    };
    // The authority is marked as one that may sign others, which a client checks when it follows
    // the chain. The server's certificate instead gets the names that a client compares with the
    // host it connected to.
    if (!issuer) add(NID_basic_constraints, "critical,CA:TRUE");
    else add(NID_subject_alt_name, san);
    // Must stay after every change to the certificate: the signature covers its content, and a
    // field set later would not match it.
    X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    cert_pem = bio_text(b);
    // bio_text has freed the first BIO, so the key needs another.
    b = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted and the server
    // process can load it without being asked for one.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    key_pem = bio_text(b);
  }
};

// Creates the missing parent directories, then replaces the file as a whole. To add to a file, the
// caller reads it first and writes both parts, as the fixture does with the trusted authorities.
inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that does not exist gives an empty string, not an error. The fixture relies on this when
// it adds its authority to a file that may not be there yet, and requests() does before anything
// is logged.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives 64 lowercase hex digits for the 32 bytes of the digest, the form in which the inventories
// carry a user's password.
inline std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) {
    static const char* x = "0123456789abcdef";
    // The high half comes first: a byte 0xA7 gives index 10, 'a', and then index 7, '7'.
    out += x[c >> 4];
    out += x[c & 15];
  }
  return out;
}

}  // namespace vsphere_n

// A small inventory: the root folder, one datacenter with its four folders and
// the VM "web01" (vm-10), the user "root" with password; extra goes inside the
// root folder, about (an <about .../> element) before it.
inline std::string vsphere_inventory(const std::string& password, const std::string& extra = "",
                                     const std::string& about = "") {
  // The password goes in as its digest, not as plain text. The datacenter is closed before extra
  // is added, so objects in extra become its siblings under the root folder, for example a second
  // datacenter. Their ids must differ from those used here, such as "datacenter-2" and "group-v3".
  return "<inventory>\n" + about + "\n <user name=\"root\" sha256=\"" + vsphere_n::sha256_hex(password) +
         "\"/>\n"
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\">\n"
         "   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">\n"
         "    <object type=\"VirtualMachine\" id=\"vm-10\" name=\"web01\"/>\n"
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\"/>\n"
         "   <object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\"/>\n"
         "   <object type=\"Folder\" id=\"group-n6\" name=\"network\" role=\"networkFolder\"/>\n"
         "  </object>\n" +
         extra + " </object>\n</inventory>\n";
}

namespace vsphere_n {

// The data objects of the inventories below, written as the API writes them.
inline std::string product_xml(const std::string& name, const std::string& version, const std::string& build) {
  // host_xml uses this twice, for the configuration and for the summary, so the two descriptions
  // of a host agree. For "VMware ESXi", "6.7.0" and "42" the full name is "VMware ESXi 6.7.0
  // build-42". The API version stays 6.7 whatever version is passed.
  return "<name>" + name + "</name><fullName>" + name + " " + version + " build-" + build +
         "</fullName><vendor>VMware, Inc.</vendor><version>" + version + "</version><build>" + build +
         "</build><localeVersion>INTL</localeVersion><localeBuild>000</localeBuild><osType>vmnix-x86</osType>"
         "<productLineId>embeddedEsx</productLineId><apiType>HostAgent</apiType><apiVersion>6.7</apiVersion>"
         "<instanceUuid>4c4c4544-0001</instanceUuid>";
}

// A host: its configuration (product, one switch with the port-group keys
// given), hardware with two packages and CPUID leaves 0 and 0x80000001 (as
// the API's int, -2147483647), its name, and the references given in props.
inline std::string host_xml(const std::string& id, const std::string& name, const std::string& version,
                            const std::string& build, const std::string& port_group_keys, const std::string& props,
                            bool extended_leaf = true) {
  std::string pgs;
  std::istringstream in(port_group_keys);
  // Keys may hold spaces and dots, hence '|' between them: "a|b" gives two elements, and an empty
  // string gives none, because the first read already fails. These keys are listed on the switch;
  // the port group described in the network section stays the one named "VM Network".
  for (std::string k; std::getline(in, k, '|');) pgs += "<portgroup>" + k + "</portgroup>";
  // The id is built into the references to the host's managers, so host-11 gets
  // "datastoreSystem-host-11" and two hosts in one inventory do not share any. The extended leaf
  // is written as a signed number because 0x80000001 is 2147483649, above the int range, and less
  // 4294967296 that is -2147483647. With extended_leaf false the whole element is left out, so a
  // reader can be tested against a host that does not report it. props must be complete prop
  // elements, as it goes in just before the object closes.
  return "<object type=\"HostSystem\" id=\"" + id + "\" name=\"" + name + "\">"
         "<prop name=\"config\" type=\"HostConfigInfo\"><host type=\"HostSystem\">" + id + "</host><product>" +
         product_xml("VMware ESXi", version, build) +
         "</product><hyperThread><available>true</available><active>true</active><config>true</config>"
         "</hyperThread><network><vswitch><name>vSwitch0</name><key>key-vim.host.VirtualSwitch-vSwitch0</key>"
         "<numPorts>128</numPorts><numPortsAvailable>120</numPortsAvailable><mtu>1500</mtu>" + pgs +
         "<pnic>key-vim.host.PhysicalNic-vmnic0</pnic><spec><numPorts>128</numPorts></spec></vswitch>"
         "<portgroup><key>key-vim.host.PortGroup-VM Network</key><vswitch>key-vim.host.VirtualSwitch-vSwitch0"
         "</vswitch><spec><name>VM Network</name><vlanId>0</vlanId><vswitchName>vSwitch0</vswitchName><policy/>"
         "</spec></portgroup></network><certificate>MIIB</certificate></prop>"
         "<prop name=\"hardware\" type=\"HostHardwareInfo\"><systemInfo><vendor>Dell Inc.</vendor>"
         "<model>PowerEdge R640</model><uuid>4c4c4544-0042</uuid><otherIdentifyingInfo><identifierValue>X"
         "</identifierValue></otherIdentifyingInfo></systemInfo><cpuPowerManagementInfo><currentPolicy>Balanced"
         "</currentPolicy></cpuPowerManagementInfo><cpuInfo><numCpuPackages>2</numCpuPackages><numCpuCores>16"
         "</numCpuCores><numCpuThreads>32</numCpuThreads><hz>2100000000</hz></cpuInfo>"
         "<cpuPkg><index>0</index><vendor>intel</vendor><hz>2100000000</hz><busHz>100000000</busHz>"
         "<description>Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz</description><threadId>0</threadId>"
         "<threadId>1</threadId></cpuPkg><cpuPkg><index>1</index><vendor>intel</vendor><hz>2100000000</hz>"
         "<busHz>100000000</busHz><description>Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz</description>"
         "<threadId>2</threadId></cpuPkg><memorySize>137438953472</memorySize><numaInfo><type>NUMA</type>"
         "<numNodes>2</numNodes></numaInfo><smcPresent>false</smcPresent>"
         "<cpuFeature><level>0</level><vendor>intel</vendor><eax>0000:0000:0000:0000:0000:0000:0001:0110</eax>"
         "<ebx>0111:0101:0110:1110:0110:0101:0100:0111</ebx><ecx>0110:1100:0110:0101:0111:0100:0110:1110</ecx>"
         "<edx>0100:1001:0110:0101:0110:1110:0110:1001</edx></cpuFeature>" +
         (extended_leaf ? "<cpuFeature><level>-2147483647</level><vendor>intel</vendor>"
                          "<eax>0000:0000:0000:0000:0000:0000:0000:0000</eax>"
                          "<edx>0010:1100:0001:0000:0000:1000:0000:0000</edx></cpuFeature>"
                        : "") +
         "</prop><prop name=\"summary.config.product\" type=\"AboutInfo\">" +
         product_xml("VMware ESXi", version, build) +
         "</prop><prop name=\"configManager\" type=\"HostConfigManager\"><datastoreSystem type=\"HostDatastoreSystem\">"
         "datastoreSystem-" + id + "</datastoreSystem><storageSystem type=\"HostStorageSystem\">storageSystem-" + id +
         "</storageSystem><networkSystem type=\"HostNetworkSystem\">networkSystem-" + id +
         "</networkSystem><firewallSystem type=\"HostFirewallSystem\">firewallSystem-" + id +
         "</firewallSystem></prop>" + props + "</object>\n";
}

// A datastore mount of a host: mode "readWrite" or "readOnly", accessible
// "true", "false" or "" (the flag left out).
inline std::string mount_xml(const std::string& host, const std::string& mode, const std::string& accessible) {
  // Leaving the flag out is a third state, not the same as "false": the reader gets no element at
  // all and has to decide for itself. The host id also goes into the mount path. Each call gives
  // one array element, so the mounts of several hosts are joined by adding the strings.
  return "<DatastoreHostMount><key type=\"HostSystem\">" + host + "</key><mountInfo><path>/vmfs/volumes/" + host +
         "</path><accessMode>" + mode + "</accessMode><mounted>true</mounted>" +
         (accessible.empty() ? "" : "<accessible>" + accessible + "</accessible>") + "</mountInfo></DatastoreHostMount>";
}

// mounts takes the results of mount_xml. vms is a complete prop element with the references to the
// machines, or empty for a datastore that holds none.
inline std::string datastore_xml(const std::string& id, const std::string& name, const std::string& kind,
                                 const std::string& mounts, const std::string& vms) {
  // The kind picks the type of the info here and its inner element further down, and both choices
  // must go by the same strings. Anything other than "NFS" and "vsan" is described as VMFS.
  const std::string info = kind == "NFS" ? "NasDatastoreInfo" : kind == "vsan" ? "VsanDatastoreInfo" : "VmfsDatastoreInfo";
  // Summary and info repeat the name, the url and the free space, so a change to one must be made
  // in the other. Of 1099511627776 bytes, 549755813888 are free, which is exactly half.
  return "<object type=\"Datastore\" id=\"" + id + "\" name=\"" + name + "\">"
         "<prop name=\"summary\" type=\"DatastoreSummary\"><datastore type=\"Datastore\">" + id + "</datastore><name>" +
         name + "</name><url>ds:///vmfs/volumes/" + id + "/</url><capacity>1099511627776</capacity><freeSpace>"
         "549755813888</freeSpace><uncommitted>0</uncommitted><accessible>true</accessible><multipleHostAccess>true"
         "</multipleHostAccess><type>" + kind + "</type><maintenanceMode>normal</maintenanceMode></prop>"
         "<prop name=\"info\" type=\"" + info + "\"><name>" + name + "</name><url>ds:///vmfs/volumes/" + id +
         "/</url><freeSpace>549755813888</freeSpace><maxFileSize>68719476736</maxFileSize><maxVirtualDiskCapacity>"
         "68169720922112</maxVirtualDiskCapacity>" +
         (kind == "NFS" ? "<nas><name>" + name + "</name><capacity>1099511627776</capacity><remoteHost>10.0.0.9"
                          "</remoteHost><remotePath>/export</remotePath></nas>"
                        : kind == "vsan" ? "<membershipUuid>52a1</membershipUuid>"
                                         : "<vmfs><name>" + name + "</name><type>VMFS</type><blockSizeMb>1"
                                           "</blockSizeMb><capacity>1099511627776</capacity><version>6.82</version>"
                                           "</vmfs>") +
         "</prop><prop name=\"host\" type=\"ArrayOfDatastoreHostMount\">" + mounts + "</prop>" + vms + "</object>\n";
}

// A machine: its configuration with the devices given, layout, runtime
// (power state; host), guest data and the references given in props.
inline std::string vm_xml(const std::string& id, const std::string& name, const std::string& devices,
                          const std::string& power, const std::string& host, const std::string& props) {
  // devices goes inside the hardware element, props before the end of the object. File names are
  // built from the machine's name: "web01" gives "[shared] web01/web01.vmx", whatever datastore
  // props refers to. An empty host leaves out the runtime's host reference, while the power state
  // is written as passed, such as "poweredOn" or "suspended". The layout names disk key 2000, the
  // key disks_xml gives its first disk.
  return "<object type=\"VirtualMachine\" id=\"" + id + "\" name=\"" + name + "\">"
         "<prop name=\"config\" type=\"VirtualMachineConfigInfo\"><changeVersion>2027-01-01T00:00:00Z</changeVersion>"
         "<modified>1970-01-01T00:00:00Z</modified><name>" + name + "</name><guestFullName>Microsoft Windows Server"
         " 2016 (64-bit)</guestFullName><version>vmx-13</version><uuid>4201-" + id + "</uuid><instanceUuid>5001"
         "</instanceUuid><template>false</template><guestId>windows9Server64Guest</guestId><alternateGuestName/>"
         "<files><vmPathName>[shared] " + name + "/" + name + ".vmx</vmPathName><snapshotDirectory>[shared] " + name +
         "/</snapshotDirectory><suspendDirectory>[shared] " + name + "/</suspendDirectory><logDirectory>[shared] " +
         name + "/</logDirectory></files><hardware><numCPU>4</numCPU><numCoresPerSocket>2</numCoresPerSocket>"
         "<memoryMB>8192</memoryMB><virtualICH7MPresent>false</virtualICH7MPresent>" + devices +
         "</hardware><firmware>efi</firmware></prop>"
         "<prop name=\"layout\" type=\"VirtualMachineFileLayout\"><configFile>" + name + ".nvram</configFile>"
         "<configFile>" + name + ".vmsd</configFile><logFile>vmware.log</logFile><disk><key>2000</key><diskFile>"
         "[shared] " + name + "/" + name + ".vmdk</diskFile></disk><swapFile>[shared] " + name + "/" + name +
         ".vswp</swapFile></prop>"
         "<prop name=\"runtime\" type=\"VirtualMachineRuntimeInfo\"><device><runtimeState xsi:type="
         "\"VirtualMachineDeviceRuntimeInfoVirtualEthernetCardRuntimeState\"><vmDirectPathGen2Active>false"
         "</vmDirectPathGen2Active></runtimeState><key>4000</key></device>" +
         (host.empty() ? "" : "<host type=\"HostSystem\">" + host + "</host>") +
         "<connectionState>connected</connectionState><powerState>" + power + "</powerState><faultToleranceState>"
         "notConfigured</faultToleranceState><toolsInstallerMounted>false</toolsInstallerMounted></prop>"
         "<prop name=\"guest\" type=\"GuestInfo\"><toolsStatus>toolsOk</toolsStatus><toolsRunningStatus>"
         "guestToolsRunning</toolsRunningStatus><guestId>windows9Server64Guest</guestId><hostName>" + name +
         ".example</hostName><ipAddress>10.0.0.5</ipAddress><net><network>VM Network</network><ipAddress>10.0.0.5"
         "</ipAddress><connected>true</connected></net><guestState>running</guestState></prop>"
         "<prop name=\"snapshot\" type=\"VirtualMachineSnapshotInfo\"><currentSnapshot type=\"VirtualMachineSnapshot\">"
         "snapshot-" + id + "</currentSnapshot></prop>" + props + "</object>\n";
}

// The devices of a machine: the four SCSI controller kinds, a flat disk and a
// raw-mapped one, a network card and a video card of kinds the reduced
// description knows only by their base.
inline std::string controller_xml(const std::string& kind, int key) {
  const std::string k = std::to_string(key);
  // Bus and unit numbers follow from the key: 1000 gives bus 0 and unit 3, 1001 gives bus 1 and
  // unit 4. Keys must therefore start at 1000, or the bus number turns negative, and must differ
  // within one machine.
  return "<device xsi:type=\"" + kind + "\"><key>" + k + "</key><deviceInfo><label>SCSI controller " + k +
         "</label><summary>" + kind + "</summary></deviceInfo><slotInfo xsi:type=\"VirtualDevicePciBusSlotInfo\">"
         "<pciSlotNumber>16</pciSlotNumber></slotInfo><controllerKey>100</controllerKey><unitNumber>" +
         std::to_string(key - 997) + "</unitNumber><busNumber>" + std::to_string(key - 1000) +
         "</busNumber><device>2000</device><hotAddRemove>true</hotAddRemove><sharedBus>noSharing</sharedBus>"
         "<scsiCtlrUnitNumber>7</scsiCtlrUnitNumber></device>";
}

// Both disks hang on controller key 1000, at units 0 and 1, so the machine's devices must include
// a controller with that key. The inventory must also define datastore-50 and network-60, to which
// the disks and the network card refer.
inline std::string disks_xml(const std::string& name) {
  // The flat disk gives its size twice, and the two must agree: 16777216 KB times 1024 is
  // 17179869184 bytes, 16 GiB. The raw-mapped disk gives only the KB figure, 1048576 or 1 GiB, and
  // has no label, so a reader meets both forms in one machine.
  return "<device xsi:type=\"VirtualDisk\"><key>2000</key><deviceInfo><label>Hard disk 1</label></deviceInfo>"
         "<backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>[shared] " + name + "/" + name +
         ".vmdk</fileName><datastore type=\"Datastore\">datastore-50</datastore><backingObjectId/><diskMode>"
         "persistent</diskMode><split>false</split><writeThrough>false</writeThrough><thinProvisioned>true"
         "</thinProvisioned><uuid>6000C29</uuid><contentId>abc</contentId><digestEnabled>false</digestEnabled>"
         "</backing><controllerKey>1000</controllerKey><unitNumber>0</unitNumber><capacityInKB>16777216"
         "</capacityInKB><capacityInBytes>17179869184</capacityInBytes><shares><shares>1000</shares><level>normal"
         "</level></shares></device>"
         "<device xsi:type=\"VirtualDisk\"><key>2001</key><backing xsi:type=\"VirtualDiskRawDiskMappingVer1BackingInfo\">"
         "<fileName>[shared] " + name + "/" + name + "_1.vmdk</fileName><datastore type=\"Datastore\">datastore-50"
         "</datastore><lunUuid>0200000000600</lunUuid><deviceName>/vmfs/devices/disks/naa.600</deviceName>"
         "<compatibilityMode>physicalMode</compatibilityMode><diskMode>independent_persistent</diskMode><uuid>6000C2a"
         "</uuid></backing><controllerKey>1000</controllerKey><unitNumber>1</unitNumber><capacityInKB>1048576"
         "</capacityInKB></device>"
         "<device xsi:type=\"VirtualVmxnet3\"><key>4000</key><backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\">"
         "<deviceName>VM Network</deviceName><network type=\"Network\">network-60</network></backing><controllerKey>100"
         "</controllerKey><unitNumber>7</unitNumber><addressType>assigned</addressType><macAddress>00:50:56:01:02:03"
         "</macAddress></device>"
         "<device xsi:type=\"VirtualMachineVideoCard\"><key>500</key><controllerKey>100</controllerKey><unitNumber>0"
         "</unitNumber><videoRamSizeInKB>4096</videoRamSizeInKB><numDisplays>1</numDisplays></device>";
}

// Keys 1000 to 1003 give the buses 0 to 3, one controller each. The first has the key that
// disks_xml expects, so the two strings can be joined for one machine.
inline std::string all_controllers_xml() {
  return controller_xml("VirtualLsiLogicController", 1000) + controller_xml("VirtualLsiLogicSASController", 1001) +
         controller_xml("ParaVirtualSCSIController", 1002) + controller_xml("VirtualBusLogicController", 1003);
}

// An empty key still writes the property, as an array without elements. That differs from the
// "untagged" network of the vCenter inventory, whose tag property has no value at all.
inline std::string tag_xml(const std::string& key) {
  return "<prop name=\"tag\" type=\"ArrayOfTag\">" + (key.empty() ? "" : "<Tag><key>" + key + "</key></Tag>") +
         "</prop>";
}

// Opens the inventory element and leaves it open: whoever adds the objects must also write the
// closing tag.
inline std::string inventory_head(const std::string& password) {
  return "<inventory>\n <user name=\"root\" sha256=\"" + sha256_hex(password) + "\"/>\n";
}

}  // namespace vsphere_n

// A single ESXi host as such an endpoint shows itself: the datacenter
// "ha-datacenter", its compute resource with the host "ha-host" (6.7.0, build
// 42) and root pool, two datastores, a standard network and a distributed port
// group, the machines web01 (vm-1, powered on, every controller kind, a flat
// and a raw-mapped disk) and db01 (vm-2, suspended, paravirtual only) two
// folders deep.
inline std::string vsphere_esxi_inventory(const std::string& password) {
  using namespace vsphere_n;
  // The same list serves the datacenter, the compute resource and the host, so all three show the
  // same two networks. Both ids are defined in the network folder at the end.
  const std::string nets = "<prop name=\"network\" refs=\"Network:network-60 DistributedVirtualPortgroup:dvportgroup-61\"/>";
  // References run both ways and must be kept in step: vm-1 names datastore-50 and that datastore
  // names vm-1 back, and the same holds for vm-2 and datastore-51. The host lists both machines.
  // db01 sits below "vm", "apps" and "db", so a search that looks only at the top folder finds
  // web01 and misses it. Its single controller has key 1000 and no disks.
  return inventory_head(password) +
         " <object type=\"Folder\" id=\"ha-folder-root\" name=\"ha-folder-root\">\n"
         "  <object type=\"Datacenter\" id=\"ha-datacenter\" name=\"ha-datacenter\">" + nets +
         "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51\"/>\n"
         "   <object type=\"Folder\" id=\"ha-folder-vm\" name=\"vm\" role=\"vmFolder\">\n" +
         vm_xml("vm-1", "web01", all_controllers_xml() + disks_xml("web01"), "poweredOn", "ha-host",
                "<prop name=\"datastore\" refs=\"Datastore:datastore-50\"/><prop name=\"resourcePool\" "
                "refs=\"ResourcePool:ha-root-pool\"/>") +
         "    <object type=\"Folder\" id=\"group-v7\" name=\"apps\">\n"
         "     <object type=\"Folder\" id=\"group-v8\" name=\"db\">\n" +
         vm_xml("vm-2", "db01", controller_xml("ParaVirtualSCSIController", 1000), "suspended", "ha-host",
                "<prop name=\"datastore\" refs=\"Datastore:datastore-51\"/>") +
         "     </object>\n    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"ha-folder-host\" name=\"host\" role=\"hostFolder\">\n"
         "    <object type=\"ComputeResource\" id=\"ha-compute-res\" name=\"esx1.example\">"
         "<prop name=\"host\" refs=\"HostSystem:ha-host\"/>" + nets +
         "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51\"/>\n" +
         host_xml("ha-host", "esx1.example", "6.7.0", "42",
                  "key-vim.host.PortGroup-VM Network|key-vim.host.PortGroup-Management Network", nets +
                  "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51\"/>"
                  "<prop name=\"vm\" refs=\"VirtualMachine:vm-1 VirtualMachine:vm-2\"/>") +
         "     <object type=\"ResourcePool\" id=\"ha-root-pool\" name=\"Resources\"/>\n"
         "    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"ha-folder-datastore\" name=\"datastore\" role=\"datastoreFolder\">\n" +
         datastore_xml("datastore-50", "datastore1", "VMFS", mount_xml("ha-host", "readWrite", "true"),
                       "<prop name=\"vm\" refs=\"VirtualMachine:vm-1\"/>") +
         datastore_xml("datastore-51", "nfs1", "NFS", mount_xml("ha-host", "readWrite", "true"),
                       "<prop name=\"vm\" refs=\"VirtualMachine:vm-2\"/>") +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"ha-folder-network\" name=\"network\" role=\"networkFolder\">\n"
         "    <object type=\"Network\" id=\"network-60\" name=\"VM Network\">" + tag_xml("") + "</object>\n"
         "    <object type=\"DistributedVirtualPortgroup\" id=\"dvportgroup-61\" name=\"dv-prod\">" + tag_xml("") +
         "</object>\n   </object>\n  </object>\n </object>\n</inventory>\n";
}

// A vCenter Server: DC1 at the root with the cluster domain-c7 (hosts host-11
// and host-12, root pool resgroup-8 holding tier1 holding tier2), three
// datastores (shared: read-only on host-11, read-write on host-12; vsan:
// host-11's mount without the accessible flag; local11: read-write on
// host-11), networks (a standard one, a DV port group, an uplink one, one whose
// tag read the test may make fail, one whose tag comes without a value) and
// web02 (vm-30) in prod/web; DC2 in the folder "Region".
inline std::string vsphere_vcenter_inventory(const std::string& password) {
  using namespace vsphere_n;
  // Shared by the datacenter, the cluster and host-11; host-12 gets no network property. Each of
  // the five ids has its object in the network folder of DC1.
  const std::string nets =
      "<prop name=\"network\" refs=\"Network:network-60 DistributedVirtualPortgroup:dvportgroup-61 "
      "DistributedVirtualPortgroup:dvportgroup-62 Network:network-63 Network:network-64\"/>";
  // Both distributed port groups get this same configuration and so belong to the switch dvs-70.
  // What tells the uplink group from the ordinary one is its tag, besides its id and name.
  const std::string dvs = "<prop name=\"config\" type=\"DVPortgroupConfigInfo\"><key>dvportgroup</key><name>pg</name>"
                          "<numPorts>8</numPorts><distributedVirtualSwitch type=\"VmwareDistributedVirtualSwitch\">"
                          "dvs-70</distributedVirtualSwitch><type>earlyBinding</type></prop>";
  // The differences between the hosts are what a test can check: host-11 refers to all three
  // datastores and to vm-30, host-12 only to datastore-50 and to no machine, while the cluster
  // lists all three. web02 uses the innermost pool, resgroup-41, two levels below the cluster's
  // root pool. DC2 has a machine folder and a host folder, both empty, and neither a datastore nor
  // a network folder. It lies inside "Region", so it is found only by a walk that enters folders.
  return inventory_head(password) +
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\">" + nets +
         "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51 Datastore:datastore-52\"/>\n"
         "   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">\n"
         "    <object type=\"Folder\" id=\"group-v20\" name=\"prod\">\n"
         "     <object type=\"Folder\" id=\"group-v21\" name=\"web\">\n" +
         vm_xml("vm-30", "web02", all_controllers_xml() + disks_xml("web02"), "poweredOff", "host-11",
                "<prop name=\"datastore\" refs=\"Datastore:datastore-50\"/><prop name=\"resourcePool\" "
                "refs=\"ResourcePool:resgroup-41\"/>") +
         "     </object>\n    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\">\n"
         "    <object type=\"ClusterComputeResource\" id=\"domain-c7\" name=\"Cluster1\">"
         "<prop name=\"host\" refs=\"HostSystem:host-11 HostSystem:host-12\"/>" + nets +
         "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51 Datastore:datastore-52\"/>\n"
         "     <object type=\"ResourcePool\" id=\"resgroup-8\" name=\"Resources\">\n"
         "      <object type=\"ResourcePool\" id=\"resgroup-40\" name=\"tier1\">\n"
         "       <object type=\"ResourcePool\" id=\"resgroup-41\" name=\"tier2\"/>\n"
         "      </object>\n     </object>\n" +
         host_xml("host-11", "esx11.example", "6.7.0", "42", "key-vim.host.PortGroup-VM Network",
                  "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51 Datastore:datastore-52\"/>"
                  "<prop name=\"vm\" refs=\"VirtualMachine:vm-30\"/>" + nets) +
         host_xml("host-12", "esx12.example", "6.7.0", "42", "key-vim.host.PortGroup-VM Network",
                  "<prop name=\"datastore\" refs=\"Datastore:datastore-50\"/>") +
         "    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\">\n" +
         datastore_xml("datastore-50", "shared", "VMFS",
                       mount_xml("host-11", "readOnly", "true") + mount_xml("host-12", "readWrite", "true"),
                       "<prop name=\"vm\" refs=\"VirtualMachine:vm-30\"/>") +
         datastore_xml("datastore-51", "vsan", "vsan", mount_xml("host-11", "readWrite", ""), "") +
         datastore_xml("datastore-52", "local11", "VMFS", mount_xml("host-11", "readWrite", "true"), "") +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-n6\" name=\"network\" role=\"networkFolder\">\n"
         "    <object type=\"Network\" id=\"network-60\" name=\"VM Network\">" + tag_xml("") + "</object>\n"
         "    <object type=\"DistributedVirtualPortgroup\" id=\"dvportgroup-61\" name=\"dv-prod\">" + tag_xml("") + dvs +
         "</object>\n"
         "    <object type=\"DistributedVirtualPortgroup\" id=\"dvportgroup-62\" name=\"dv-uplinks\">" +
         tag_xml("SYSTEM/DVS.UPLINKPG") + dvs + "</object>\n"
         "    <object type=\"Network\" id=\"network-63\" name=\"broken\">" + tag_xml("") + "</object>\n"
         "    <object type=\"Network\" id=\"network-64\" name=\"untagged\"><prop name=\"tag\" type=\"nil\"/></object>\n"
         "   </object>\n  </object>\n"
         "  <object type=\"Folder\" id=\"group-f9\" name=\"Region\">\n"
         "   <object type=\"Datacenter\" id=\"datacenter-90\" name=\"DC2\">\n"
         "    <object type=\"Folder\" id=\"group-v91\" name=\"vm\" role=\"vmFolder\"/>\n"
         "    <object type=\"Folder\" id=\"group-h92\" name=\"host\" role=\"hostFolder\"/>\n"
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

// Owns the process and its directory for as long as the object lives. The constructor does all the
// work, so once it returns a test can connect to port at once; faults can be set and the log read
// at any time after that.
class vsphere_fixture_c {
 public:
  struct options_s {
    // The complete XML text, written to the file unchanged. It is empty by default, so a test
    // passes the result of one of the inventory functions or a text of its own.
    std::string inventory;
    // Handed to the process as it stands, as the value of "--product".
    std::string product = "esxi";
    bool plain = false;           // the fake speaks plain HTTP
    std::string cert_name = "localhost";  // the name the server's certificate is for
    bool trusted = true;          // the engine's host root gets the authority
  };

  explicit vsphere_fixture_c(const options_s& o) {
    // mkdtemp writes the name it chose over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vsphere_sim_XXXXXX";
    // A new directory for each fixture keeps two endpoints in one test apart.
    root = ::mkdtemp(pattern);
    vsphere_n::write_text(root + "/vsphere/inventory.xml", o.inventory);
    vsphere_n::pem_s ca, other_ca, server;
    // Names of their own: two fixtures' authorities in one file are told apart.
    ca.make("Test vSphere authority " + root, "", nullptr, 1);
    // Both authorities are made in every case, and the option decides which one signs. Keys are
    // shared by serial, so 1, 2 and 3 make sure that the two authorities and the server do not end
    // up with the same key.
    other_ca.make("Another authority " + root, "", nullptr, 2);
    // For "localhost" the address is included, so a client may connect by name or by 127.0.0.1.
    // Any other name stands alone: "other.test" gives "DNS:other.test", and a client that connects
    // to localhost finds no match.
    const std::string san = o.cert_name == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + o.cert_name;
    server.make(o.cert_name, san, o.trusted ? &ca : &other_ca, 3);
    // Key and certificate go into one file, the key first.
    vsphere_n::write_text(root + "/vsphere/tls/server.pem", server.key_pem + server.cert_pem);
    // This is the authority that really signed, whatever the option says, so ca_file() always
    // names one that fits the server.
    vsphere_n::write_text(root + "/vsphere/tls/ca.pem", (o.trusted ? ca : other_ca).cert_pem);
    // Added to the engine's file: a test with two endpoints trusts both.
    const std::string trusted = plat::host_path("tls/vsphere_ca.pem");
    // The old content is read before write_text empties the file. ca is added even when other_ca
    // signed the server: the engine then has a readable authority file that does not fit, so the
    // connection fails over trust and not over a missing file.
    vsphere_n::write_text(trusted, vsphere_n::read_text(trusted) + ca.cert_pem);
    // Port 0 lets the system pick a free port, so tests that run side by side do not collide. The
    // real number is not known until the process has written it down.
    std::vector<std::string> args{VSPHERE_SIM_PATH, "--root", root, "--listen", "127.0.0.1:0", "--product", o.product};
    if (o.plain) args.push_back("--plain");
    // Inventory and certificates must be on disk by now, as the process is given nothing but the
    // root in which to find them.
    _process.start(std::move(args));
    // Relies on the port file being complete when start returns. atoi makes 0 of an empty text,
    // which is also the value port has before this line.
    port = static_cast<uint16_t>(std::atoi(vsphere_n::read_text(root + "/vsphere/port").c_str()));
  }
  // The process goes first, since it could otherwise still write into the directory while that is
  // being removed.
  ~vsphere_fixture_c() {
    stop();
    // With an error code, remove_all reports a failed removal instead of throwing, and an
    // exception must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Two copies would both stop the process and remove the same directory.
  vsphere_fixture_c(const vsphere_fixture_c&) = delete;
  vsphere_fixture_c& operator=(const vsphere_fixture_c&) = delete;

  // Lets a test take the endpoint away early and see how the engine handles that. The files stay
  // until destruction, so the request log can still be read. The destructor calls this again, so a
  // second stop has to be harmless.
  void stop() { _process.stop(); }
  // Reads the whole log on each call. To see what one step caused, a test compares the text before
  // and after it.
  std::string requests() const { return vsphere_n::read_text(root + "/vsphere/requests.log"); }
  // What the file holds now, not the text passed to the constructor, so a change written to it
  // shows here.
  std::string inventory() const { return vsphere_n::read_text(root + "/vsphere/inventory.xml"); }
  // Replaces the file, so each call must give the full set of faults: a second call drops those of
  // the first, and an empty text leaves none.
  void faults(const std::string& text) const { vsphere_n::write_text(root + "/vsphere/faults.cfg", text); }
  // For a client that is given its authority file directly instead of through the engine's host
  // root.
  std::string ca_file() const { return root + "/vsphere/tls/ca.pem"; }

  // The base of all the paths above; changing it would make the accessors look in the wrong place
  // and the destructor remove another directory.
  std::string root;
  uint16_t port = 0;

 private:
  sim_server_process_c _process;
};

}  // namespace ha_test
