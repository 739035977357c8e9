// A simulated EC2 and CloudWatch query-API endpoint for the tests: one process
// on 127.0.0.1 over TLS, its state under its own host root, "<root>/ec2/".
// Every request is a POST "/" with a form body, signed with signature version
// 4; the verifier here is written from the published algorithm and shares no
// code with the engine's signer, so that a wrong request is refused as the
// service would refuse it.
//
//   credentials.cfg  "<access key id> <secret access key>" a line
//   region           the region served (default "us-east-1")
//   clock.cfg        the endpoint's time, seconds since 1970 (default: the
//                    system's), "+N"/"-N" from the system's, or "<origin>*<speed>"
//                    running speed times as fast since origin; read at every request
//   model.xml        the volumes, instances and metric points, saved
//                    atomically after each change:
//                      <model>
//                        <volume id="vol-1" size="8" zone="us-east-1a" state="available"/>
//                        <instance id="i-1" type="t2.micro" zone="us-east-1a" state="running"
//                                  reason="..." devices="xvdf=vol-1;/dev/sda1=vol-2:attaching"
//                                  image="ami-1" subnet="subnet-1" groups="sg-1,sg-2"
//                                  root="/dev/xvda" (default "/dev/sda1")
//                                  system_status="ok" instance_status="initializing"
//                                  host="<a test host's root>"/>
//                      (an instance with a host is that host: a volume attached
//                      to it is a new disk of the host's disk stand-in, its bytes
//                      the sparse image volumes/<id>.img; detached, the disk goes)
//                        <subnet id="subnet-1" cidr="10.0.1.0/24" zone="us-east-1a"/>
//                        <security_group id="sg-1" name="web" owner="111122223333"
//                                        vpc="vpc-1" description="..."/>
//                        <new_volume polls="2"/>
//                        <key_pair name="rdp" fingerprint="1f:..." public="<Base64 DER>"/>
//                      (an instance's key="rdp" password="..." password_polls="n":
//                      GetPasswordData answers empty n times, then the password
//                      encrypted to that key pair's public key)
//                        <metric name="CPUUtilization" instance="i-1" time="2027-01-01T10:00:00Z" average="12.5"/>
//                      </model>
//   script.cfg       read at every request, a rule a line, counted down in
//                    the file (n -1: every time):
//                      <Action> empty <n>                 200 with an empty body
//                      <Action> error <n> <Code> [<Code>] 400, one error or two
//                      <Action> http500 <n>               500
//                      <Action> close <n>                 the connection closed unanswered
//                      <Action> answer <n> <file>         200 with answers/<file> (a name, no path)
//                      <Action> ticks <instance> <state>... each poll moves the
//                                                         instance to the next state
//                                                         ("stopped~A+reason": with
//                                                         that state reason)
//   CreateVolume makes "vol-new<N>" "creating" for the <new_volume polls/>
//   answers of DescribeVolumes (default 1, 0: available at once), then
//   "available"; a volume's own "polls" and "then" likewise; AttachVolume and DetachVolume
//   keep a volume's "instance" and "device" and the instance's "devices" in
//   step (a volume attached elsewhere or a device taken is refused);
//   CreateSnapshot makes "snap-new<N>" of a volume, in its "snapshot_state"
//   (else the model's <new_snapshot state="completed"/>, else "pending");
//   DescribeSnapshots and DeleteSnapshot read and drop
//   the model's <snapshot id volume state size polls then/> (a snapshot
//   with "polls" answers that many times in its state, then in "then");
//   RunInstances makes "i-new<N>" pending; Start, Stop and Terminate move an
//   instance to pending, stopping and terminated (with the model's
//   <instance_states polls="n"/>, pending and stopping turn running and
//   stopped after n answers of DescribeInstances); CreateTags answers true;
//   ModifyInstanceAttribute sets an instance's "type" or "groups";
//   DescribeInstances gives each group its id and, beside it, the name of
//   the model's <security_group> of that id (else "name-of-<id>"), as EC2
//   does: a name is never the id; DescribeSecurityGroups lists the model's;
//   CreateKeyPair makes a key pair (the private key in the answer only),
//   DescribeKeyPairs lists them, GetPasswordData as above; RunInstances keeps
//   KeyName as the new instance's "key";
//   DescribeInstanceStatus gives the statuses the model holds (none when
//   absent); DescribeSubnets lists the subnets (a zone only when given).
//   requests.log     one line per request: the Action, its other parameters
//                    (secret ones as "***"), "signature held" or "signature
//                    refused <Code>"
//   tls/server.pem   the key and certificate served
//   port             the port listened on, written once listening
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ec2_sim {

constexpr size_t max_head = 64 * 1024;
constexpr size_t max_body = 1024 * 1024;

struct request_s {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  // The first value of a header, lower-case name; "" when absent.
  std::string header(const std::string& name) const;
};

// One request from the front of in: 1 read (*used bytes), 0 more wanted, -1
// not a request this endpoint takes.
int read_request(const std::string& in, request_s* r, size_t* used);

// The form body's pairs, decoded; false for a malformed escape.
bool parse_form(const std::string& body, std::vector<std::pair<std::string, std::string>>* pairs);

struct verdict_s {
  bool held = false;
  std::string code;  // "SignatureDoesNotMatch", "AuthFailure", "IncompleteSignature"
  std::string message;
};

// Checks r's version 4 signature for service in region at now (seconds since
// 1970) against the secrets by access key.
verdict_s verify(const request_s& r, const std::map<std::string, std::string>& secrets, const std::string& region,
                 const std::string& service, int64_t now);

struct answer_s {
  enum { reply, close } how = reply;
  int status = 200;
  std::string body;
};

class endpoint_c {
 public:
  // Reads the files of root; false with why when unusable.
  bool load(const std::string& root, std::string* why);
  answer_s handle(const request_s& r);

  std::string root;

 private:
  struct item_s {
    std::string kind;  // volume, instance, snapshot, image, tag, metric, ...
    std::map<std::string, std::string> attrs;
  };
  std::string _describe_volumes(const std::vector<std::pair<std::string, std::string>>& params, int* status);
  std::string _describe_instances(const std::vector<std::pair<std::string, std::string>>& params, int* status);
  std::string _metric_statistics(const std::vector<std::pair<std::string, std::string>>& params);
  std::string _security_groups(const std::vector<std::pair<std::string, std::string>>& params);
  std::string _key_pairs(const std::string& action, const std::vector<std::pair<std::string, std::string>>& params,
                         int* status);
  std::string _tags_action(const std::string& action, const std::vector<std::pair<std::string, std::string>>& params,
                           int* status);
  std::string _tag_set(const std::string& id);
  std::string _resource_kind(const std::string& id);
  std::string _describe_images(const std::vector<std::pair<std::string, std::string>>& params, int* status);
  bool _count_down(item_s& i);
  void _settle_later(item_s& instance);
  item_s* _find(const std::string& kind, const std::string& id);
  void _set_device(const std::string& instance, const std::string& device, const std::string& volume);
  std::string _volume_action(const std::string& action, const std::vector<std::pair<std::string, std::string>>& params,
                             int* status);
  std::string _snapshot_action(const std::string& action, const std::vector<std::pair<std::string, std::string>>& params,
                               int* status);
  std::string _run_instances(const std::vector<std::pair<std::string, std::string>>& params);
  std::string _instance_answers(const std::string& action, const std::vector<std::pair<std::string, std::string>>& params,
                                int* status);
  std::string _change_instances(const std::string& action, const std::vector<std::pair<std::string, std::string>>& params,
                                int* status);
  bool _take_rule(const std::string& action, std::vector<std::string>* rule);
  void _tick(const std::vector<std::string>& rule);
  bool _load_model();
  bool _save_model();
  std::string _next_id(const std::string& kind, const std::string& prefix) const;
  void _log(const std::string& line);
  int64_t _now();

  std::mutex _lock;
  std::vector<item_s> _model;
  std::map<std::string, std::string> _secrets;
  std::string _region = "us-east-1";
  unsigned _next_request = 1;
};

struct key_pair_s {
  std::string private_pem;  // handed over once, never kept
  std::string public_der;   // Base64, one line: what the model keeps
  std::string fingerprint;
};

// A new 2048-bit RSA key pair; false when OpenSSL fails.
bool make_key_pair(key_pair_s* out);

// text encrypted to the key (RSA, PKCS#1 v1.5) in Base64, as GetPasswordData
// gives it; "" for an unusable key.
std::string encrypt_to(const std::string& public_der, const std::string& text);

// The EC2 error document of codes; CloudWatch's for monitoring.
std::string error_document(const std::vector<std::string>& codes, bool monitoring);

// Serves root until a signal ends the process. The exit status.
int run(const std::string& root, const std::string& listen);

}  // namespace ec2_sim
