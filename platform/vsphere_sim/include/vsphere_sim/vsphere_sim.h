// The fake vSphere endpoint: the state under "<root>/vsphere/" and the
// operations of VimBindingService over it.
//
//   inventory.xml  the managed objects, nested as the inventory nests them;
//                  saved back (atomically) after each change
//   faults.cfg     read at every request: "<operation> fault <Name> [n]",
//                  "<operation> task error <text> [n]", "<operation> task endless",
//                  "<operation> task polls <n>"; a failure after the work is done:
//                  "<operation> task error-done <text> [n]" (the change made, the
//                  task in error), "ReconfigVM_Task task error-after <k> <text> [n]"
//                  (the first k device changes made); "RetrieveProperties:<id> fault
//                  <Name> [n]" for a read of that one object;
//                  "RetrieveProperties.type=<type> fault <Name> [n]" for a read
//                  whose property filter asks for that type; "RetrieveProperties
//                  verbatim <file> [n]": the reply's contents are the file's XML
//                  (a name beside inventory.xml), sent as recorded
//                  "ShutdownGuest guest <checks> <n>": the next n guests asked to
//                  shut down stop after that many checks, whatever their machine says
//   inventory.xml  a name holding "/" is reached by FindByInventoryPath as "%2f";
//                  a datastore's <prop name="vsanFolder">: a disk attached from it
//                  shows in the machine as "[ds] <vsanFolder>/<file name>"
//   inventory.xml  a data object's property is written as the API writes it:
//                  <prop name="config" type="HostConfigInfo">...</prop>, sent as is;
//                  type "nil": the property comes without a value
//   inventory.xml  a machine's <prop name="guestShutdown">: the runtime reads
//                  after ShutdownGuest before its guest is off ("never": it stays on)
//   inventory.xml  a machine's snapshots are objects of type VirtualMachineSnapshot
//                  nested as their tree is, each with the props "snapshotId",
//                  "description", "createTime" (seconds), "delta" (its file); the
//                  machine's "currentSnapshot" names the current one
//   datastores/<datastore>/<folder>/  a machine's files: a snapshot adds its
//                  delta "<machine>-00000n.vmdk", a removal deletes it; a disk
//                  created through ReconfigVM_Task is made by qemu-img (thin: a
//                  sparse extent, else monolithicFlat); CreateVM_Task writes the
//                  ".vmx" (displayName, guestOS, scsi0.virtualDev, svga.vramSize)
//                  that RegisterVM_Task reads back; FindByDatastorePath finds a
//                  machine by its configuration's vmPathName within a datacenter;
//                  MakeDirectory makes a folder (its parents when asked), and
//                  CreateVirtualDisk_Task a disk in a folder that is there
//   datastores/<datastore>/  what SearchDatastore_Task lists (matchPattern as
//                  shell patterns, exact case), DeleteDatastoreFile_Task and
//                  DeleteVirtualDisk_Task remove and CopyDatastoreFile_Task
//                  copies; FindAllByIp gives the machines whose guest ipAddress
//                  is the address, in inventory order; CreateNasDatastore adds
//                  a datastore of type NFS to the host's datacenter
//   requests.log   one line per request decoded: operation, _this and the fields
//                  the tests look at; a password is written "***"
//   tls/server.pem the server's key and certificate (TLS mode)
//   port           the port listened on, written once listening
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vim25/vim25.h"

namespace vsphere_sim {

// One managed object of the inventory.
struct object_s {
  std::string type, id, name, parent, role;  // role: the datacenter folder it is ("vmFolder", ...)
  std::vector<std::string> children;         // ids, in file order
  std::map<std::string, std::string> strings;             // further string properties
  std::map<std::string, std::vector<std::string>> refs;   // "Type:id" lists
  struct xml_s {
    std::string type, body;  // the API's type name; the element's content as written
  };
  std::map<std::string, xml_s> xml;  // data-object properties
};

struct task_s {
  std::string id, entity;
  int polls_left = 0;      // reads of "info" still running; -1: never ends
  std::string error;       // set: the task ends in error with this text
  std::string result;      // set: the object the task made
  std::string result_type = "VirtualMachineSnapshot";
  std::string fault;       // the error's fault type (a RuntimeFault when empty)
  // set: the result is this data object, its content as the API writes it
  std::string result_body, result_body_type;
};

struct fault_rule_s {
  std::string op, kind, arg;  // kind: "fault", "verbatim", "guest" or "task error", "task endless", "task polls"
  int left = -1;              // -1: every time
  int after = -1;             // "task error-after": the device changes made first
};

class endpoint_c {
 public:
  // Reads the inventory of root; false with why when it cannot be used.
  bool load(const std::string& root, const std::string& product, std::string* why);

  // Serves one request on a context whose input and output are set up; the
  // return is gSOAP's status.
  int serve(struct soap* soap);

  // What the operations reach (the service object calls them under the lock).
  std::mutex lock;
  std::string root, product;
  std::map<std::string, object_s> objects;
  std::string root_folder;
  std::map<std::string, std::string> about;  // field -> value; absent fields not sent
  std::map<std::string, task_s> tasks;
  // Machines whose guest is shutting down: checks left, -1 never.
  std::map<std::string, int> stopping;
  std::set<std::string> sessions;
  std::map<std::string, std::string> users;  // name -> SHA-256 of the password, hex
  int next_id = 1;

  void log(const std::string& line);
  // The rule of faults.cfg for op of that kind, counted down once taken.
  bool take_rule(const std::string& op, const std::string& kind, fault_rule_s* rule);
  bool save();
  // A recorded reply beside inventory.xml: a plain file name, at most 4 MiB.
  bool read_recorded(const std::string& name, std::string* out);
};

// Serves root until a signal ends the process: TLS unless plain; the port
// written to "<root>/vsphere/port". The exit status.
int run(const std::string& root, const std::string& listen, const std::string& product, bool plain);

}  // namespace vsphere_sim
