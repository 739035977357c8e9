// A simulated XenAPI host or pool for the tests: one process per host, its
// state under its own host root, "<root>/xenapi/". Requests are decoded by
// xmlrpc-c's parser, so that the client's encoding is checked by a parser we
// did not write; answers come in the XenAPI's form, compact, strings as bare
// text: {Status "Success", Value v} or {Status "Failure", ErrorDescription [...]}.
//
//   world.xml     the objects (pools, hosts, host_metrics, SRs, VDIs, VMs and
//                 their snapshots, VBDs, VIFs, networks, guest metrics), each
//                 with its "OpaqueRef:..." and uuid; saved atomically after
//                 each change:
//                   <object class="VDI" ref="OpaqueRef:v1" uuid="...">
//                     <field name="name_label">disk</field>
//                     <field name="read_only" type="bool">0</field>
//                     <field name="VBDs" type="list"><item>OpaqueRef:b1</item></field>
//                     <field name="other_config" type="map"><entry key="k">v</entry></field>
//                   </object>
//                 A VM's allowed_operations follow its power_state (its
//                 allowed_VBD_devices and allowed_VIF_devices its devices,
//                 unless the world gives them), a VBD's
//                 and a VIF's their machine's state and whether they are
//                 plugged; a snapshot is a halted VM with copies of the
//                 machine's disks (reflinks, else sparse copies).
//   sr/<sr uuid>/<vdi uuid>  the contents of a VDI, a sparse file of its size
//   users.cfg     "<name> <SHA-256 of the password, hex>" a line
//   faults.cfg    read at every request, a rule a line, counted down in the
//                 file (n -1: every time):
//                   <method> error <n> <CODE> [<arg>...]   a XenAPI failure
//                   <method> in_use <n>                    "VDI_IN_USE" and the reference
//                   <method> http500 <n>                   an HTTP 500 answer
//                   <method> close <n>                     the connection closed unanswered
//                   <method> pause <ms> <n>                the answer after a pause
//   requests.log  one line per request: the method and its parameters, the
//                 password as "***"
//   tls/server.pem  the key and certificate of --tls
//   port          the port listened on, written once listening
// With a guest (--guest <vm uuid> <host root>): that machine's engine runs on
// this machine, so a disk device plugged into it makes its VDI's file a disk of
// that host root (storage/disk_attach.h, a raw image), as a Xen host hot-plugs
// a disk into its running guest; unplugged or destroyed, the disk goes.
// With --guests-answer, a machine started gets a live VM_guest_metrics record
// (its guest tools answering); halted, the record goes.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace xenapi_sim {

// A field's or a parameter's value.
struct value_s {
  enum kind_t { text, boolean, list, map } kind = text;
  std::string s;                                       // text; boolean "0"/"1"
  std::vector<std::string> items;                      // list
  std::vector<std::pair<std::string, std::string>> entries;  // map
  std::string shown;  // a decoded parameter as the request log writes it
};

struct object_s {
  std::string cls, ref, uuid;
  std::map<std::string, value_s> fields;
};

// What one request is answered with.
struct answer_s {
  enum { xml, http500, close } how = xml;
  std::string body;
  int pause_ms = 0;
};

class host_c {
 public:
  // Reads world.xml and users.cfg of root; false with why when unusable.
  bool load(const std::string& root, std::string* why);
  // Decodes one request body and answers it; the caller writes the answer.
  answer_s handle(const std::string& body);
  // The machine whose plugged disks are disks of this process's host root.
  std::string guest;
  // A machine started reports its guest's metrics (live), as one whose system
  // runs the guest tools; halted, they go.
  bool guests_answer = false;
  // A session known without a log-in (a fuzzer's requests reach every method).
  void add_session(const std::string& ref) { _sessions.insert(ref); }

  std::string root;

 private:
  struct param_s {
    value_s v;
    bool is_struct = false;
    std::map<std::string, value_s> members;
  };
  std::string _dispatch(const std::string& method, const std::vector<param_s>& params);
  std::string _generic(const std::string& cls, const std::string& op, const std::vector<param_s>& params);
  std::string _create(const std::string& cls, const std::map<std::string, value_s>& fields);
  // The calls of VMs and their devices (sim_vm.cpp); "" when op is not one.
  std::string _machine_call(const std::string& cls, const std::string& op, object_s& o,
                            const std::vector<param_s>& params);
  std::string _create_machine(const std::map<std::string, value_s>& fields);
  std::string _create_device(const std::string& cls, const std::map<std::string, value_s>& fields);
  std::string _destroy_machine(object_s& o);
  // "VM.snapshot": a halted VM record with copies of the machine's disks (sim_snapshot.cpp).
  std::string _snapshot(object_s& vm, const std::string& name);
  std::string _destroy_device(object_s& o);
  std::string _destroy(object_s& o);
  // The guest's disk of a block device made or removed (sim_guest.cpp); false when it cannot be.
  bool _guest_disk(const object_s& vbd, bool plugged);
  // A started machine's guest metrics made, or a halted one's removed (sim_guest.cpp).
  void _guest_tools(object_s& vm, bool running);
  object_s* _find(const std::string& cls, const std::string& ref);
  std::string _record(const object_s& o);
  value_s _field(const object_s& o, const std::string& name);
  bool _save();
  void _log(const std::string& line);
  bool _take_fault(const std::string& method, std::vector<std::string>* rule);
  std::string _new_uuid();

  std::mutex _lock;
  std::map<std::string, object_s> _objects;  // by reference
  std::map<std::string, std::string> _users;
  std::set<std::string> _sessions;
  unsigned _next = 1;
};

// A uuid or name that may name a file: no separator, no dot run.
bool plain_name(const std::string& s);

// The XenAPI answers.
std::string success(const std::string& value_xml);
std::string failure(const std::vector<std::string>& description);
std::string text_value(const std::string& text);

// Serves root until a signal ends the process; TLS with --tls; guest: the
// machine whose plugged disks become disks of this process's host root;
// guests_answer: started machines report live guest metrics. The exit status.
int run(const std::string& root, const std::string& listen, bool tls, const std::string& guest = "",
        bool guests_answer = false);

}  // namespace xenapi_sim
