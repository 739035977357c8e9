// The endpoint's answers: the signature checked first, then the script, then
// the action served from the model.
#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ec2_sim/ec2_sim.h"
#include "platform/atomic_file.h"
#include "sim_disks.h"

namespace ec2_sim {

namespace {

using params_t = std::vector<std::pair<std::string, std::string>>;

// The dated ends of these two names are the API versions that handle() demands in the Version
// parameter; change them together.
constexpr const char* ec2_xmlns = "http://ec2.amazonaws.com/doc/2016-11-15/";
constexpr const char* monitoring_xmlns = "http://monitoring.amazonaws.com/doc/2010-08-01/";

// A file that is missing gives "" just as an empty one does. The callers rely on it: no region
// file keeps the default, no clock.cfg means the system's time, no script.cfg means no rule, and
// no model.xml means an empty model.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Used for element text and for the attributes of the saved model. Those are written between
// double quotes, so an apostrophe can stay as it is.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The text is escaped but the name is not, so a name must never come from a request.
std::string element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + escaped(text) + "</" + name + ">";
}

// A parameter whose value the log must not show.
bool secret_name(const std::string& name) {
  // Case, "_" and "." are dropped before the search, so "Private_Key" and "private.key" both
  // become "privatekey". The words match anywhere in the name, which hides "MasterPassword" as
  // well.
  std::string l;
  for (char c : name)
    if (c != '_' && c != '.') l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "secret", "privatekey", "keymaterial"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

// The values of the numbered parameters prefix.1, prefix.2, ...
std::vector<std::string> numbered(const params_t& params, const std::string& prefix) {
  // For the prefix "InstanceId", "InstanceId.2" is taken, while "InstanceId", "InstanceId." and
  // "InstanceId.2.x" are not. Values come in the order of the request, not of their numbers, and
  // repeats are kept. The describing actions read an empty result as "no filter".
  std::vector<std::string> out;
  for (const auto& [n, v] : params)
    if (n.compare(0, prefix.size() + 1, prefix + ".") == 0 &&
        n.find_first_not_of("0123456789", prefix.size() + 1) == std::string::npos && n.size() > prefix.size() + 1)
      out.push_back(v);
  return out;
}

// The first of several equal names wins. An absent parameter and an empty one look the same to the
// caller.
std::string param(const params_t& params, const std::string& name) {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return std::string();
}

// A state that is not in the table gets 0, the same code as "pending".
int state_code(const std::string& state) {
  static const std::pair<const char*, int> codes[] = {{"pending", 0},   {"running", 16},  {"shutting-down", 32},
                                                      {"terminated", 48}, {"stopping", 64}, {"stopped", 80}};
  for (const auto& [name, code] : codes)
    if (state == name) return code;
  return 0;
}

// Carries the elements out of the expat callback, a free function that cannot name the private
// item_s of endpoint_c.
struct load_s {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> items;
};

void on_start(void* data, const XML_Char* el, const XML_Char** a) {
  const std::string name = el;
  // An element not named here is skipped on loading, and the next save then writes the model
  // without it. A new kind must be added here before the endpoint can keep it.
  if (name != "volume" && name != "instance" && name != "metric" && name != "snapshot" &&
      name != "subnet" && name != "new_snapshot" && name != "new_volume" && name != "security_group" &&
      name != "key_pair" && name != "image" && name != "tag" && name != "instance_states")
    return;
  std::map<std::string, std::string> attrs;
  // Expat hands over names and values in turn, ended by a null pointer.
  for (size_t i = 0; a[i] && a[i + 1]; i += 2) attrs[a[i]] = a[i + 1];
  static_cast<load_s*>(data)->items.emplace_back(name, std::move(attrs));
}

}  // namespace

std::string error_document(const std::vector<std::string>& codes, bool monitoring) {
  // The monitoring form holds one error, so codes after the first are dropped; the EC2 form below
  // lists them all. In both, the code doubles as the message.
  if (monitoring) {
    const std::string code = codes.empty() ? "InternalFailure" : codes[0];
    return std::string("<ErrorResponse xmlns=\"") + monitoring_xmlns + "\"><Error><Type>Sender</Type>" +
           element("Code", code) + element("Message", code) + "</Error><RequestId>sim</RequestId></ErrorResponse>";
  }
  std::string out = "<Response><Errors>";
  for (const std::string& code : codes) out += "<Error>" + element("Code", code) + element("Message", code) + "</Error>";
  return out + "</Errors><RequestID>sim</RequestID></Response>";
}

// To be called once before handle(). The credentials and the region are read here and then kept,
// unlike clock.cfg and script.cfg, which are read again while requests are served.
bool endpoint_c::load(const std::string& r, std::string* why) {
  root = r;
  std::istringstream creds(read_text(root + "/ec2/credentials.cfg"));
  for (std::string line; std::getline(creds, line);) {
    // A line that is not exactly two words is passed over. An access key given twice keeps the
    // later secret.
    const std::vector<std::string> w = words(line);
    if (w.size() == 2) _secrets[w[0]] = w[1];
  }
  if (_secrets.empty()) {
    *why = "no credentials in " + root + "/ec2/credentials.cfg";
    return false;
  }
  const std::vector<std::string> region = words(read_text(root + "/ec2/region"));
  if (!region.empty()) _region = region[0];
  if (!_load_model()) {
    *why = "unreadable " + root + "/ec2/model.xml";
    return false;
  }
  return true;
}

// Parses into a list of its own and replaces _model after the whole text was read, so a malformed
// file leaves the old model untouched. Nesting is ignored: elements are kept flat, in the order of
// the file.
bool endpoint_c::_load_model() {
  const std::string text = read_text(root + "/ec2/model.xml");
  load_s state;
  XML_Parser x = XML_ParserCreate(nullptr);
  XML_SetUserData(x, &state);
  XML_SetElementHandler(x, on_start, nullptr);
  const bool ok = text.empty() || XML_Parse(x, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(x);
  if (!ok) return false;
  _model.clear();
  for (auto& [kind, attrs] : state.items) _model.push_back({kind, std::move(attrs)});
  return true;
}

// Writes the whole model, so a change made in memory reaches the file with the next save. The tags
// whose resource has gone are dropped first, which moves items inside _model: an item pointer or
// reference taken earlier must not be used after this call.
bool endpoint_c::_save_model() {
  // A resource's tags go with it.
  std::erase_if(_model, [&](item_s& i) { return i.kind == "tag" && _resource_kind(i.attrs["resource"]).empty(); });
  std::string out = "<model>\n";
  for (const item_s& i : _model) {
    out += " <" + i.kind;
    // The map is sorted, so attributes come out in order of name, not as they stood in the file.
    for (const auto& [k, v] : i.attrs) out += " " + k + "=\"" + escaped(v) + "\"";
    out += "/>\n";
  }
  return plat::write_file_atomic(root + "/ec2/model.xml", out + "</model>\n", 0644);
}

// Opened and closed for each line, so the line can be read from the file once the call returns.
void endpoint_c::_log(const std::string& line) {
  std::ofstream(root + "/ec2/requests.log", std::ios::app) << line << "\n";
}

// The result is the time a request's signature is judged by. "+300" and "-300" shift the system's
// clock by five minutes, while a bare number is the time itself and stands still until the file
// changes.
int64_t endpoint_c::_now() {
  const int64_t system =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::vector<std::string> w = words(read_text(root + "/ec2/clock.cfg"));
  if (w.empty() || w[0].empty()) return system;
  // "<origin>*<speed>": a clock running speed times as fast since origin, as
  // a test host's fast clock does.
  if (const size_t star = w[0].find('*'); star != std::string::npos) {
    // With "1000*60" and a system time of 1010 the answer is 1000 + 10 * 60 = 1600. A speed
    // outside 1 to 3600, or an origin that is not positive or lies in the future, falls back to
    // the system's time.
    const int64_t origin = std::strtoll(w[0].c_str(), nullptr, 10);
    const int64_t speed = std::strtoll(w[0].c_str() + star + 1, nullptr, 10);
    return speed >= 1 && speed <= 3600 && origin > 0 && origin <= system ? origin + (system - origin) * speed : system;
  }
  const int64_t v = std::strtoll(w[0].c_str(), nullptr, 10);
  return w[0][0] == '+' || w[0][0] == '-' ? system + v : v;
}

// Finds the first line for the action that still has something to give, hands its words to the
// caller and writes the script back with that line used up by one. One rule at most is taken per
// request. The words handed over are those from before the countdown.
bool endpoint_c::_take_rule(const std::string& action, std::vector<std::string>* rule) {
  const std::string path = root + "/ec2/script.cfg";
  std::istringstream in(read_text(path));
  std::string out;
  bool taken = false;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    // Once a rule is taken, the rest of the file is copied as it stands, so a second rule for the
    // same action waits until the first is spent.
    if (taken || w.size() < 2 || w[0] != action) {
      out += line + "\n";
      continue;
    }
    if (w[1] == "ticks") {
      // At least four words are needed, which is what lets _tick read rule[3].
      if (w.size() < 4) continue;  // spent
      *rule = w;
      taken = true;
      // From "DescribeInstances ticks i-1 stopping stopped" the caller gets "stopping" in rule[3]
      // and the file keeps "DescribeInstances ticks i-1 stopped". The next request takes "stopped"
      // and the line is gone.
      w.erase(w.begin() + 3);
      if (w.size() > 3) {
        std::string kept;
        for (const std::string& s : w) kept += (kept.empty() ? "" : " ") + s;
        out += kept + "\n";
      }
      continue;
    }
    // Three words at least, so handle() can take the error codes from rule.begin() + 3 even when
    // none are given.
    if (w.size() < 3) continue;
    // A count of 2 is written back as 1, a count of 1 drops the line, and a negative one stays as
    // it is for good. Zero, or a word that is no number, counts as spent, and the search goes on
    // to later lines.
    const long n = std::strtol(w[2].c_str(), nullptr, 10);
    if (n == 0) continue;
    *rule = w;
    taken = true;
    if (n > 1 || n < 0) {
      w[2] = std::to_string(n < 0 ? n : n - 1);
      std::string kept;
      for (const std::string& s : w) kept += (kept.empty() ? "" : " ") + s;
      out += kept + "\n";
    }
  }
  // The file is left alone when no rule matched.
  if (taken) plat::write_file_atomic(path, out, 0644);
  return taken;
}

// Runs before the action is served, so the answer to the same request already shows the new state.
void endpoint_c::_tick(const std::vector<std::string>& rule) {
  for (item_s& i : _model)
    if (i.kind == "instance" && i.attrs["id"] == rule[2]) {
      // "state~reason" with "+" for blanks also sets the state reason.
      const size_t at = rule[3].find('~');
      // "stopped~A+reason" gives the state "stopped" and the reason "A reason". Without "~" the
      // whole word is the state, and a reason left from an earlier state is removed.
      i.attrs["state"] = rule[3].substr(0, at);
      std::string reason = at == std::string::npos ? "" : rule[3].substr(at + 1);
      std::replace(reason.begin(), reason.end(), '+', ' ');
      if (reason.empty()) i.attrs.erase("reason");
      else i.attrs["reason"] = reason;
      _save_model();
      return;
    }
}

// An instance put in "pending" or "stopping" settles in "running" or
// "stopped" after the model's <instance_states polls="n"/> answers of
// DescribeInstances (none: it stays).
void endpoint_c::_settle_later(item_s& instance) {
  // Works on an item that need not be in the model yet, as _run_instances does before adding its
  // new one. _count_down later uses up the "polls" and "then" set here.
  const std::string state = instance.attrs["state"];
  if (state != "pending" && state != "stopping") return;
  for (item_s& i : _model)
    if (i.kind == "instance_states" && i.attrs.count("polls")) {
      instance.attrs["polls"] = i.attrs["polls"];
      instance.attrs["then"] = state == "pending" ? "running" : "stopped";
    }
}

std::string endpoint_c::_run_instances(const params_t& params) {
  // Numbers from the count of instances whose id begins with "i-new": with two in the model the
  // next is "i-new3". Terminated instances stay in the model and so still count.
  unsigned n = 1;
  for (const item_s& i : _model)
    if (i.kind == "instance" && i.attrs.count("id") && i.attrs.find("id")->second.compare(0, 5, "i-new") == 0) ++n;
  // A private address of its own, as EC2 gives every instance of a subnet.
  item_s made{"instance",
              {{"id", "i-new" + std::to_string(n)}, {"state", "pending"}, {"private_ip", "10.0.0." + std::to_string(100 + n % 150)}}};
  made.attrs["type"] = param(params, "InstanceType");
  made.attrs["image"] = param(params, "ImageId");
  if (!param(params, "KeyName").empty()) made.attrs["key"] = param(params, "KeyName");
  // Must follow the setting of "pending", the state it looks at, and come before the push, which
  // copies the item.
  _settle_later(made);
  _model.push_back(made);
  _save_model();
  return "<RunInstancesResponse xmlns=\"" + std::string(ec2_xmlns) + "\">" +
         element("requestId", "req-" + std::to_string(_next_request)) + element("reservationId", "r-new" + std::to_string(n)) +
         "<instancesSet><item>" + element("instanceId", made.attrs["id"]) +
         "<instanceState><code>0</code><name>pending</name></instanceState>" + element("instanceType", made.attrs["type"]) +
         "</item></instancesSet></RunInstancesResponse>";
}

// Start, stop and terminate: each named instance moves to its next state.
std::string endpoint_c::_change_instances(const std::string& action, const params_t& params, int* status) {
  // Runs in two passes. All the ids are checked first, so one unknown id refuses the request with
  // no instance changed; the second pass makes the changes and one save covers them.
  const std::vector<std::string> ids = numbered(params, "InstanceId");
  std::vector<item_s*> found;
  for (const std::string& id : ids) {
    item_s* hit = nullptr;
    for (item_s& i : _model)
      if (i.kind == "instance" && i.attrs["id"] == id) hit = &i;
    // A terminated instance can be neither started nor stopped, but terminating it again is
    // accepted.
    if (!hit || (action != "TerminateInstances" && hit->attrs["state"] == "terminated")) {
      *status = 400;
      return error_document({hit ? "IncorrectInstanceState" : "InvalidInstanceID.NotFound"}, false);
    }
    found.push_back(hit);
  }
  std::string out = "<" + action + "Response xmlns=\"" + ec2_xmlns + "\">" +
                    element("requestId", "req-" + std::to_string(_next_request)) + "<instancesSet>";
  for (item_s* i : found) {
    // An instance with no state in the model counts as running, here as in the describing answers.
    const std::string before = i->attrs["state"].empty() ? "running" : i->attrs["state"];
    const std::string after = action == "StartInstances" ? "pending" : action == "StopInstances" ? "stopping" : "terminated";
    i->attrs["state"] = after;
    i->attrs.erase("reason");
    // A countdown left from the former state has to go. Otherwise an instance terminated while
    // "pending" would be turned "running" by later polls.
    i->attrs.erase("polls");
    _settle_later(*i);
    out += "<item>" + element("instanceId", i->attrs["id"]) + "<currentState>" +
           element("code", std::to_string(state_code(after))) + element("name", after) + "</currentState><previousState>" +
           element("code", std::to_string(state_code(before))) + element("name", before) + "</previousState></item>";
  }
  _save_model();
  return out + "</instancesSet></" + action + "Response>";
}

// The pointer leads into _model and holds until an item is added or erased, _save_model included.
// An item without an id is given an empty one by the comparison, so an empty id can match it.
endpoint_c::item_s* endpoint_c::_find(const std::string& kind, const std::string& id) {
  for (item_s& i : _model)
    if (i.kind == kind && i.attrs["id"] == id) return &i;
  return nullptr;
}

// The instance's "devices" kept in step with the attachments.
void endpoint_c::_set_device(const std::string& instance, const std::string& device, const std::string& volume) {
  item_s* i = _find("instance", instance);
  // Nothing happens for an instance the model lacks.
  if (!i) return;
  std::string kept;
  std::istringstream list(i->attrs["devices"]);
  // The entry for this device is left out and then, with a volume given, added anew at the end.
  // From "xvdf=vol-1;xvdg=vol-2", device xvdf with an empty volume leaves "xvdg=vol-2".
  for (std::string d; std::getline(list, d, ';');)
    if (!d.empty() && d.substr(0, d.find('=')) != device) kept += (kept.empty() ? "" : ";") + d;
  if (!volume.empty()) kept += (kept.empty() ? "" : ";") + device + "=" + volume;
  i->attrs["devices"] = kept;
}

// "polls" answers left in this state, then "then"; true when it moved.
bool endpoint_c::_count_down(item_s& i) {
  // Called after an item was written into the answer, so the count is of answers that show the old
  // state. With polls 2, two answers say "creating", the second moves the item, and the third says
  // "available". Missing or empty polls read as 0 and leave the item alone.
  const long left = std::strtol(i.attrs["polls"].c_str(), nullptr, 10);
  if (left <= 0) return false;
  i.attrs["polls"] = std::to_string(left - 1);
  if (left == 1) i.attrs["state"] = i.attrs["then"];
  return true;
}

// Past the highest number of that prefix: an id never comes back after a
// deletion while a later one lives.
std::string endpoint_c::_next_id(const std::string& kind, const std::string& prefix) const {
  // With vol-new1 and vol-new3 in the model the next id is vol-new4. Ids that lack the prefix are
  // ignored, so with none present the numbering starts at 1.
  unsigned long n = 0;
  for (const item_s& i : _model) {
    const auto id = i.attrs.find("id");
    if (i.kind == kind && id != i.attrs.end() && id->second.compare(0, prefix.size(), prefix) == 0)
      n = std::max(n, std::strtoul(id->second.c_str() + prefix.size(), nullptr, 10));
  }
  return prefix + std::to_string(n + 1);
}

// CreateVolume, AttachVolume, DetachVolume and DeleteVolume on the model.
std::string endpoint_c::_volume_action(const std::string& action, const params_t& params, int* status) {
  // The action goes unescaped into the element names. That holds because handle() calls this for
  // four fixed names alone; the other helpers that build their head this way depend on it too.
  const std::string head = "<" + action + "Response xmlns=\"" + ec2_xmlns + "\">" +
                           element("requestId", "req-" + std::to_string(_next_request));
  const std::string tail = "</" + action + "Response>";
  if (action == "CreateVolume") {
    // "creating" for the model's <new_volume polls="n"/> answers (default
    // one, as EC2 answers at least once), then "available".
    long polls = 1;
    for (item_s& i : _model)
      if (i.kind == "new_volume" && i.attrs.count("polls")) polls = std::strtol(i.attrs["polls"].c_str(), nullptr, 10);
    item_s v{"volume", {{"id", _next_id("volume", "vol-new")}, {"state", polls > 0 ? "creating" : "available"}}};
    if (polls > 0) {
      v.attrs["polls"] = std::to_string(polls);
      v.attrs["then"] = "available";
    }
    v.attrs["size"] = param(params, "Size");
    v.attrs["zone"] = param(params, "AvailabilityZone");
    v.attrs["snapshot"] = param(params, "SnapshotId");
    v.attrs["type"] = param(params, "VolumeType");
    // A volume of a snapshot: its size unless one is given, and its bytes.
    if (!v.attrs["snapshot"].empty()) {
      item_s* from = _find("snapshot", v.attrs["snapshot"]);
      if (!from) {
        *status = 400;
        return error_document({"InvalidSnapshot.NotFound"}, false);
      }
      // An explicit Size in the request is kept; an empty one takes the snapshot's.
      if (v.attrs["size"].empty()) v.attrs["size"] = from->attrs["size"];
      // The bytes are copied before the volume joins the model, so a failed copy leaves no volume
      // behind. A snapshot that has no image succeeds here without making one.
      if (!volume_from_snapshot(root, v.attrs["snapshot"], v.attrs["id"])) {
        *status = 500;
        return error_document({"InternalError"}, false);
      }
    }
    _model.push_back(v);
    _save_model();
    // The answer says "creating" even with polls 0, when the model already holds "available".
    return head + element("volumeId", v.attrs["id"]) + element("size", v.attrs["size"]) +
           element("availabilityZone", v.attrs["zone"]) + element("status", "creating") + tail;
  }
  const std::string id = param(params, "VolumeId");
  item_s* v = _find("volume", id);
  if (!v) {
    *status = 400;
    return error_document({"InvalidVolume.NotFound"}, false);
  }
  if (action == "DeleteVolume") {
    // The "instance" attribute is the mark of an attachment. It must be empty before the image and
    // the item are removed.
    if (!v->attrs["instance"].empty()) {
      *status = 400;
      return error_document({"VolumeInUse"}, false);
    }
    remove_volume_image(root, id);
    // The distance from the start of the vector turns the pointer into an iterator. After this
    // line v no longer points at the volume, so the answer does without it.
    _model.erase(_model.begin() + (v - _model.data()));
    _save_model();
    return head + "<return>true</return>" + tail;
  }
  const std::string instance = param(params, "InstanceId"), device = param(params, "Device");
  if (action == "AttachVolume") {
    if (!_find("instance", instance)) {
      *status = 400;
      return error_document({"InvalidInstanceID.NotFound"}, false);
    }
    if (!v->attrs["instance"].empty()) {
      *status = 400;
      return error_document({"IncorrectState"}, false);
    }
    // The device name is the part before "=", so with "xvdf=vol-1" in the list a second volume on
    // xvdf is refused.
    std::istringstream list(_find("instance", instance)->attrs["devices"]);
    for (std::string d; std::getline(list, d, ';');)
      if (d.substr(0, d.find('=')) == device) {
        *status = 400;
        return error_document({"InvalidParameterValue"}, false);
      }
    // An instance that is a host of the test: the volume becomes its disk.
    const std::string host = _find("instance", instance)->attrs["host"];
    std::string why;
    // The host takes the disk before the model is touched, so a refusal there leaves the volume
    // free. A size that is no number reads as 0, which attach_to_host refuses, and the reason goes
    // to the log.
    if (!host.empty() &&
        !attach_to_host(root, host, id, std::strtoull(v->attrs["size"].c_str(), nullptr, 10), &why)) {
      _log("- " + why);
      *status = 500;
      return error_document({"InternalError"}, false);
    }
    // The attachment is kept on both sides: "instance" and "device" on the volume, and an entry in
    // the instance's "devices". _describe_volumes reads the first and _describe_instances the
    // second, so both must change together.
    v->attrs["instance"] = instance;
    v->attrs["device"] = device;
    v->attrs["state"] = "in-use";
    _set_device(instance, device, id);
    _save_model();
    return head + element("volumeId", id) + element("instanceId", instance) + element("device", device) +
           element("status", "attaching") + element("attachTime", "2027-01-01T00:00:00.000Z") + tail;
  }
  // DetachVolume
  if (v->attrs["instance"].empty()) {
    *status = 400;
    return error_document({"IncorrectState"}, false);
  }
  // Copied because the attributes are erased below while the answer still needs them. Instance and
  // device come from the model; those named in the request are not looked at here.
  const std::string was = v->attrs["instance"], at = v->attrs["device"];
  // The instance may have left the model or have no host; then just the model's side is undone.
  if (item_s* i = _find("instance", was); i && !i->attrs["host"].empty()) detach_from_host(root, i->attrs["host"], id);
  _set_device(was, at, "");
  v->attrs.erase("instance");
  v->attrs.erase("device");
  v->attrs["state"] = "available";
  _save_model();
  return head + element("volumeId", id) + element("instanceId", was) + element("device", at) +
         element("status", "detaching") + tail;
}

// CreateSnapshot (its state the volume's "snapshot_state", else the model's
// <new_snapshot state/>, else "pending"),
// DescribeSnapshots and DeleteSnapshot on the model.
std::string endpoint_c::_snapshot_action(const std::string& action, const params_t& params, int* status) {
  const std::string head = "<" + action + "Response xmlns=\"" + ec2_xmlns + "\">" +
                           element("requestId", "req-" + std::to_string(_next_request));
  const std::string tail = "</" + action + "Response>";
  // Shared by CreateSnapshot and DescribeSnapshots, so both show a snapshot with the same fields.
  // Progress has two values: 100% when completed, else 0%.
  auto fields = [](item_s& i) {
    return element("snapshotId", i.attrs["id"]) + element("volumeId", i.attrs["volume"]) +
           element("status", i.attrs["state"]) + element("startTime", "2027-01-01T00:00:00.000Z") +
           element("progress", i.attrs["state"] == "completed" ? "100%" : "0%") + element("ownerId", "123456789012") +
           element("volumeSize", i.attrs["size"]) + element("description", i.attrs["description"]);
  };
  if (action == "CreateSnapshot") {
    item_s* v = _find("volume", param(params, "VolumeId"));
    if (!v) {
      *status = 400;
      return error_document({"InvalidVolume.NotFound"}, false);
    }
    item_s made{"snapshot", {{"id", _next_id("snapshot", "snap-new")}, {"volume", v->attrs["id"]}}};
    // The volume's own setting wins, so a test can make the snapshot of one volume end in "error"
    // while others follow <new_snapshot>. No polls are set here, so the new snapshot keeps this
    // state.
    std::string state = v->attrs["snapshot_state"];
    if (state.empty())
      for (item_s& i : _model)
        if (i.kind == "new_snapshot") state = i.attrs["state"];
    made.attrs["state"] = state.empty() ? "pending" : state;
    made.attrs["size"] = v->attrs["size"];
    made.attrs["description"] = param(params, "Description");
    // The image is copied before the snapshot is added, so a failure leaves the model as it was.
    if (!snapshot_image(root, v->attrs["id"], made.attrs["id"])) {
      *status = 500;
      return error_document({"InternalError"}, false);
    }
    _model.push_back(made);
    _save_model();
    // The last item is still the new snapshot after the save, because saving removes tags alone.
    return head + fields(_model.back()) + tail;
  }
  if (action == "DeleteSnapshot") {
    item_s* snap = _find("snapshot", param(params, "SnapshotId"));
    if (!snap) {
      *status = 400;
      return error_document({"InvalidSnapshot.NotFound"}, false);
    }
    remove_snapshot_image(root, snap->attrs["id"]);
    _model.erase(_model.begin() + (snap - _model.data()));
    _save_model();
    return head + "<return>true</return>" + tail;
  }
  const std::vector<std::string> ids = numbered(params, "SnapshotId");
  // The ids are checked before the listing, so a refused request uses up no polls of the snapshots
  // it names.
  for (const std::string& id : ids)
    if (!_find("snapshot", id)) {
      *status = 400;
      return error_document({"InvalidSnapshot.NotFound"}, false);
    }
  std::string out = head + "<snapshotSet>";
  bool moved = false;
  for (item_s& i : _model) {
    if (i.kind != "snapshot" || (!ids.empty() && std::find(ids.begin(), ids.end(), i.attrs["id"]) == ids.end()))
      continue;
    out += "<item>" + fields(i) + "</item>";
    // Counted after the item was written out, and the model is saved just when some count has
    // changed.
    if (_count_down(i)) moved = true;
  }
  if (moved) _save_model();
  return out + "</snapshotSet>" + tail;
}

std::string endpoint_c::_describe_volumes(const params_t& params, int* status) {
  const std::vector<std::string> ids = numbered(params, "VolumeId");
  // Ids are looked up first: one unknown id refuses the request before any volume's polls are
  // counted down.
  for (const std::string& id : ids) {
    bool known = false;
    for (const item_s& i : _model) known = known || (i.kind == "volume" && i.attrs.count("id") && i.attrs.find("id")->second == id);
    if (!known) {
      *status = 400;
      return error_document({"InvalidVolume.NotFound"}, false);
    }
  }
  std::string out = std::string("<DescribeVolumesResponse xmlns=\"") + ec2_xmlns + "\">" +
                    element("requestId", "req-" + std::to_string(_next_request)) + "<volumeSet>";
  bool moved = false;
  for (item_s& i : _model) {
    if (i.kind != "volume") continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), i.attrs["id"]) == ids.end()) continue;
    // Reading a missing attribute with [] adds it as an empty one. The tests here are therefore
    // for an empty value, not for the presence of the name.
    out += "<item>" + element("volumeId", i.attrs["id"]) + element("size", i.attrs["size"]) +
           element("snapshotId", i.attrs["snapshot"]) + element("availabilityZone", i.attrs["zone"]) +
           element("status", i.attrs["state"].empty() ? "available" : i.attrs["state"]) +
           element("createTime", "2027-01-01T00:00:00.000Z") +
           (i.attrs["instance"].empty()
                ? std::string("<attachmentSet/>")
                : "<attachmentSet><item>" + element("volumeId", i.attrs["id"]) + element("instanceId", i.attrs["instance"]) +
                      element("device", i.attrs["device"]) + element("status", "attached") + "</item></attachmentSet>") +
           element("volumeType", i.attrs["type"].empty() ? "gp2" : i.attrs["type"]) +
           "</item>";
    if (_count_down(i)) moved = true;
  }
  if (moved) _save_model();
  return out + "</volumeSet></DescribeVolumesResponse>";
}

std::string endpoint_c::_describe_instances(const params_t& params, int* status) {
  // Follows the same course as _describe_volumes: check the ids, write each instance out, then
  // count its polls down. Each instance is given a reservation of its own, "r-" and its id.
  const std::vector<std::string> ids = numbered(params, "InstanceId");
  for (const std::string& id : ids) {
    bool known = false;
    for (const item_s& i : _model) known = known || (i.kind == "instance" && i.attrs.count("id") && i.attrs.find("id")->second == id);
    if (!known) {
      *status = 400;
      return error_document({"InvalidInstanceID.NotFound"}, false);
    }
  }
  std::string out = std::string("<DescribeInstancesResponse xmlns=\"") + ec2_xmlns + "\">" +
                    element("requestId", "req-" + std::to_string(_next_request)) + "<reservationSet>";
  bool moved = false;
  for (item_s& i : _model) {
    if (i.kind != "instance") continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), i.attrs["id"]) == ids.end()) continue;
    const std::string state = i.attrs["state"].empty() ? "running" : i.attrs["state"];
    out += "<item>" + element("reservationId", "r-" + i.attrs["id"]) + "<instancesSet><item>" +
           element("instanceId", i.attrs["id"]) + "<instanceState>" + element("code", std::to_string(state_code(state))) +
           element("name", state) + "</instanceState>" + element("instanceType", i.attrs["type"]) + "<placement>" +
           element("availabilityZone", i.attrs["zone"]) + "</placement>";
    // The optional fields are tested with count() before they are read, since [] on a missing one
    // would add it empty and the next answer would then show an empty element.
    if (i.attrs.count("image")) out += element("imageId", i.attrs["image"]);
    if (i.attrs.count("key")) out += element("keyName", i.attrs["key"]);
    if (i.attrs.count("subnet")) out += element("subnetId", i.attrs["subnet"]);
    if (i.attrs.count("private_ip")) out += element("privateIpAddress", i.attrs["private_ip"]);
    if (i.attrs.count("public_ip")) out += element("ipAddress", i.attrs["public_ip"]);
    out += element("rootDeviceType", "ebs") +
           element("rootDeviceName", i.attrs.count("root") ? i.attrs["root"] : std::string("/dev/sda1"));
    if (i.attrs.count("groups")) {
      out += "<groupSet>";
      std::istringstream groups(i.attrs["groups"]);
      // Ids in the model; the names EC2 gives beside them are other texts.
      for (std::string g; std::getline(groups, g, ',');) {
        // A model without that security group still gives a name, "name-of-" and the id, so a
        // caller that mixes up the two fields shows itself.
        item_s* known = _find("security_group", g);
        const std::string name = known && known->attrs.count("name") ? known->attrs["name"] : "name-of-" + g;
        out += "<item>" + element("groupId", g) + element("groupName", name) + "</item>";
      }
      out += "</groupSet>";
    }
    if (i.attrs.count("reason"))
      out += "<stateReason>" + element("code", "Server.InternalError") + element("message", i.attrs["reason"]) +
             "</stateReason>";
    // devices: "xvdf=vol-1;/dev/sda1=vol-2", each attached.
    if (i.attrs.count("devices")) {
      out += "<blockDeviceMapping>";
      std::istringstream list(i.attrs["devices"]);
      for (std::string d; std::getline(list, d, ';');) {
        // "/dev/sda1=vol-2:attaching" gives the device /dev/sda1, the volume vol-2 and the status
        // "attaching". An entry without "=" is left out.
        const size_t eq = d.find('=');
        if (eq == std::string::npos) continue;
        // "dev=vol" attached, "dev=vol:status" otherwise.
        const std::string value = d.substr(eq + 1);
        const size_t colon = value.find(':');
        out += "<item>" + element("deviceName", d.substr(0, eq)) + "<ebs>" + element("volumeId", value.substr(0, colon)) +
               element("status", colon == std::string::npos ? "attached" : value.substr(colon + 1)) + element("attachTime", "2017-03-01T10:00:00.000Z") +
               element("deleteOnTermination", "false") + "</ebs></item>";
      }
      out += "</blockDeviceMapping>";
    }
    out += _tag_set(i.attrs["id"]) + "</item></instancesSet></item>";
    // A move made here shows in the next answer; this one keeps the state it began with.
    if (_count_down(i)) moved = true;
  }
  if (moved) _save_model();
  return out + "</reservationSet></DescribeInstancesResponse>";
}

// The kind of the model's resource of that id a tag may name; "" for none.
std::string endpoint_c::_resource_kind(const std::string& id) {
  // The kinds are tried in this order and the first match wins. _save_model drops a tag whose
  // resource gives "" here, so a kind missing from this list cannot keep tags.
  for (const char* kind : {"instance", "volume", "snapshot", "image"})
    if (!id.empty() && _find(kind, id)) return kind;
  return std::string();
}

std::string endpoint_c::_tag_set(const std::string& id) {
  std::string out;
  for (item_s& t : _model)
    if (t.kind == "tag" && t.attrs["resource"] == id)
      out += "<item>" + element("key", t.attrs["key"]) + element("value", t.attrs["value"]) + "</item>";
  // A resource without tags gets no <tagSet> element at all, not an empty one.
  return out.empty() ? out : "<tagSet>" + out + "</tagSet>";
}

// CreateTags keeps each key of each resource (a key given again takes the new
// value) in the model; DescribeTags lists those of resources still there.
std::string endpoint_c::_tags_action(const std::string& action, const params_t& params, int* status) {
  const std::string head = "<" + action + "Response xmlns=\"" + ec2_xmlns + "\">" +
                           element("requestId", "req-" + std::to_string(_next_request));
  // Filters in the request are not read: the tags of all resources still in the model are listed.
  if (action == "DescribeTags") {
    std::string out = head + "<tagSet>";
    for (item_s& t : _model) {
      if (t.kind != "tag") continue;
      const std::string kind = _resource_kind(t.attrs["resource"]);
      if (kind.empty()) continue;
      out += "<item>" + element("resourceId", t.attrs["resource"]) + element("resourceType", kind) +
             element("key", t.attrs["key"]) + element("value", t.attrs["value"]) + "</item>";
    }
    return out + "</tagSet></DescribeTagsResponse>";
  }
  const std::vector<std::string> ids = numbered(params, "ResourceId");
  std::vector<std::pair<std::string, std::string>> tags;
  // Reading stops at the first number without a key. With Tag.1 and Tag.3 given, Tag.1 alone is
  // kept. A missing value is stored as an empty one.
  for (size_t n = 1; n <= 50; ++n) {
    const std::string at = "Tag." + std::to_string(n);
    const std::string key = param(params, at + ".Key");
    if (key.empty()) break;
    tags.emplace_back(key, param(params, at + ".Value"));
  }
  if (ids.empty() || tags.empty()) {
    *status = 400;
    return error_document({"MissingParameter"}, false);
  }
  // One unknown resource refuses the request before any tag is written.
  for (const std::string& id : ids)
    if (_resource_kind(id).empty()) {
      *status = 400;
      return error_document({"InvalidID"}, false);
    }
  for (const std::string& id : ids)
    for (const auto& [key, value] : tags) {
      // Looking for the key first keeps one tag per key and resource, which is what lets a
      // repeated CreateTags change the value.
      bool kept = false;
      for (item_s& t : _model)
        if (t.kind == "tag" && t.attrs["resource"] == id && t.attrs["key"] == key) {
          t.attrs["value"] = value;
          kept = true;
        }
      if (!kept) _model.push_back({"tag", {{"resource", id}, {"key", key}, {"value", value}}});
    }
  _save_model();
  return head + "<return>true</return></CreateTagsResponse>";
}

// The model's images ("image": id, name, owner, platform, state, root_type,
// location, description, size), by ImageId or Owner when named, with their tags.
std::string endpoint_c::_describe_images(const params_t& params, int* status) {
  const std::vector<std::string> ids = numbered(params, "ImageId");
  std::vector<std::string> owners;
  // Takes both "Owner" and "Owner.1". An image must pass the id filter and the owner filter when
  // both are given. An unknown id is an error, an unknown owner just an empty list.
  for (const auto& [n, v] : params)
    if (n == "Owner" || n.compare(0, 6, "Owner.") == 0) owners.push_back(v);
  for (const std::string& id : ids)
    if (!_find("image", id)) {
      *status = 400;
      return error_document({"InvalidAMIID.NotFound"}, false);
    }
  std::string out = std::string("<DescribeImagesResponse xmlns=\"") + ec2_xmlns + "\">" +
                    element("requestId", "req-" + std::to_string(_next_request)) + "<imagesSet>";
  for (item_s& i : _model) {
    if (i.kind != "image") continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), i.attrs["id"]) == ids.end()) continue;
    if (!owners.empty() && std::find(owners.begin(), owners.end(), i.attrs["owner"]) == owners.end()) continue;
    // The fallback stands in for an attribute that is absent; one present but empty is shown
    // empty.
    auto or_default = [&](const char* name, const char* fallback) {
      return i.attrs.count(name) ? i.attrs[name] : std::string(fallback);
    };
    out += "<item>" + element("imageId", i.attrs["id"]) + element("imageLocation", i.attrs["location"]) +
           element("imageState", or_default("state", "available")) + element("imageOwnerId", i.attrs["owner"]) +
           element("isPublic", "false") + element("architecture", "x86_64") + element("imageType", "machine") +
           element("name", i.attrs["name"]) + element("description", i.attrs["description"]);
    if (i.attrs.count("platform")) out += element("platform", i.attrs["platform"]);
    out += element("rootDeviceType", or_default("root_type", "ebs")) + element("rootDeviceName", "/dev/sda1") +
           "<blockDeviceMapping><item>" + element("deviceName", "/dev/sda1") + "<ebs>" +
           element("volumeSize", or_default("size", "30")) + "</ebs></item></blockDeviceMapping>" +
           _tag_set(i.attrs["id"]) + "</item>";
  }
  return out + "</imagesSet></DescribeImagesResponse>";
}

// ModifyInstanceAttribute, DescribeInstanceStatus and DescribeSubnets.
std::string endpoint_c::_instance_answers(const std::string& action, const params_t& params, int* status) {
  const std::string head = "<" + action + "Response xmlns=\"" + ec2_xmlns + "\">" +
                           element("requestId", "req-" + std::to_string(_next_request));
  const std::string tail = "</" + action + "Response>";
  if (action == "DescribeSubnets") {
    std::string out = head + "<subnetSet>";
    for (item_s& i : _model) {
      if (i.kind != "subnet") continue;
      out += "<item>" + element("subnetId", i.attrs["id"]) + element("state", "available") +
             element("cidrBlock", i.attrs["cidr"]);
      if (i.attrs.count("zone")) out += element("availabilityZone", i.attrs["zone"]);
      out += "</item>";
    }
    return out + "</subnetSet>" + tail;
  }
  if (action == "ModifyInstanceAttribute") {
    item_s* i = _find("instance", param(params, "InstanceId"));
    if (!i) {
      *status = 400;
      return error_document({"InvalidInstanceID.NotFound"}, false);
    }
    // A parameter left out or empty leaves its attribute as it is, while GroupId.1 replaces the
    // whole "groups" text. The answer is true even when neither was given.
    if (!param(params, "InstanceType.Value").empty()) i->attrs["type"] = param(params, "InstanceType.Value");
    if (!param(params, "GroupId.1").empty()) i->attrs["groups"] = param(params, "GroupId.1");
    _save_model();
    return head + "<return>true</return>" + tail;
  }
  // What remains is DescribeInstanceStatus. Unlike DescribeInstances it leaves out unknown ids
  // without an error and counts no polls down, so asking for the status does not bring an instance
  // closer to "running".
  const std::vector<std::string> ids = numbered(params, "InstanceId");
  std::string out = head + "<instanceStatusSet>";
  for (item_s& i : _model) {
    if (i.kind != "instance") continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), i.attrs["id"]) == ids.end()) continue;
    const std::string state = i.attrs["state"].empty() ? "running" : i.attrs["state"];
    out += "<item>" + element("instanceId", i.attrs["id"]) + element("availabilityZone", i.attrs["zone"]) +
           "<instanceState>" + element("code", std::to_string(state_code(state))) + element("name", state) +
           "</instanceState>";
    if (i.attrs.count("system_status")) out += "<systemStatus>" + element("status", i.attrs["system_status"]) + "</systemStatus>";
    if (i.attrs.count("instance_status"))
      out += "<instanceStatus>" + element("status", i.attrs["instance_status"]) + "</instanceStatus>";
    out += "</item>";
  }
  return out + "</instanceStatusSet>" + tail;
}

// The model's <security_group id name owner vpc description/>, those of
// GroupId.N when named; an owner only when the model gives one.
std::string endpoint_c::_security_groups(const params_t& params) {
  // A group id the model lacks is simply missing from the answer, not an error.
  const std::vector<std::string> ids = numbered(params, "GroupId");
  std::string out = std::string("<DescribeSecurityGroupsResponse xmlns=\"") + ec2_xmlns + "\">" +
                    element("requestId", "req-" + std::to_string(_next_request)) + "<securityGroupInfo>";
  for (item_s& i : _model) {
    if (i.kind != "security_group" || (!ids.empty() && std::find(ids.begin(), ids.end(), i.attrs["id"]) == ids.end()))
      continue;
    out += "<item>";
    if (i.attrs.count("owner")) out += element("ownerId", i.attrs["owner"]);
    out += element("groupId", i.attrs["id"]) + element("groupName", i.attrs["name"]) +
           element("groupDescription", i.attrs["description"]);
    if (i.attrs.count("vpc")) out += element("vpcId", i.attrs["vpc"]);
    out += "</item>";
  }
  return out + "</securityGroupInfo></DescribeSecurityGroupsResponse>";
}

// CreateKeyPair, DescribeKeyPairs and GetPasswordData on the model.
std::string endpoint_c::_key_pairs(const std::string& action, const params_t& params, int* status) {
  const std::string head = "<" + action + "Response xmlns=\"" + ec2_xmlns + "\">" +
                           element("requestId", "req-" + std::to_string(_next_request));
  const std::string tail = "</" + action + "Response>";
  // Key pairs are known by name and have no id, so _find does not serve here.
  auto key_pair = [&](const std::string& name) -> item_s* {
    for (item_s& i : _model)
      if (i.kind == "key_pair" && i.attrs["name"] == name) return &i;
    return nullptr;
  };
  if (action == "CreateKeyPair") {
    const std::string name = param(params, "KeyName");
    // An empty name must be refused as well as a taken one, since GetPasswordData finds the key
    // pair by this name.
    if (name.empty() || key_pair(name)) {
      *status = 400;
      return error_document({name.empty() ? "MissingParameter" : "InvalidKeyPair.Duplicate"}, false);
    }
    key_pair_s made;
    if (!make_key_pair(&made)) {
      *status = 500;
      return error_document({"InternalError"}, false);
    }
    // The private key goes into this one answer and is not put in the model, so it cannot be asked
    // for again.
    _model.push_back({"key_pair", {{"name", name}, {"fingerprint", made.fingerprint}, {"public", made.public_der}}});
    _save_model();
    return head + element("keyName", name) + element("keyFingerprint", made.fingerprint) +
           element("keyMaterial", made.private_pem) + tail;
  }
  if (action == "DescribeKeyPairs") {
    std::string out = head + "<keySet>";
    for (item_s& i : _model)
      if (i.kind == "key_pair")
        out += "<item>" + element("keyName", i.attrs["name"]) + element("keyFingerprint", i.attrs["fingerprint"]) + "</item>";
    return out + "</keySet>" + tail;
  }
  item_s* instance = _find("instance", param(params, "InstanceId"));
  if (!instance) {
    *status = 400;
    return error_document({"InvalidInstanceID.NotFound"}, false);
  }
  // Empty until Windows has set it: "password_polls" answers, or for ever
  // without a password or a key pair.
  std::string data;
  const long waiting = std::strtol(instance->attrs["password_polls"].c_str(), nullptr, 10);
  if (waiting > 0) {
    // With password_polls 2 the first two answers are empty and the third carries the password.
    // The count is saved each time, so it outlasts a restart of the endpoint.
    instance->attrs["password_polls"] = std::to_string(waiting - 1);
    _save_model();
  } else if (item_s* key = key_pair(instance->attrs["key"]); key && !instance->attrs["password"].empty()) {
    // Encrypted afresh for each answer. The model holds the password in clear, and the caller
    // needs the private key from CreateKeyPair to read this.
    data = encrypt_to(key->attrs["public"], instance->attrs["password"]);
  }
  return head + element("instanceId", instance->attrs["id"]) + element("timestamp", "2027-01-01T00:00:00.000Z") +
         element("passwordData", data) + tail;
}

std::string endpoint_c::_metric_statistics(const params_t& params) {
  const std::string name = param(params, "MetricName");
  std::string instance;
  // InstanceId is the one dimension looked at, in up to ten places. Without it the points of all
  // instances for that metric are given.
  for (size_t n = 1; n <= 10; ++n) {
    const std::string base = "Dimensions.member." + std::to_string(n);
    if (param(params, base + ".Name") == "InstanceId") instance = param(params, base + ".Value");
  }
  const std::vector<std::string> stats = numbered(params, "Statistics.member");
  std::string out = std::string("<GetMetricStatisticsResponse xmlns=\"") + monitoring_xmlns +
                    "\"><GetMetricStatisticsResult><Datapoints>";
  for (item_s& i : _model) {
    // Points are chosen by metric name and instance alone and come in the model's order. A time
    // range in the request does not narrow them.
    if (i.kind != "metric" || i.attrs["name"] != name || (!instance.empty() && i.attrs["instance"] != instance)) continue;
    out += "<member>" + element("Timestamp", i.attrs["time"]);
    for (const std::string& s : stats) {
      std::string key = s;
      // The statistic "Average" is read from the attribute "average", "SampleCount" from
      // "sampleCount": the first letter alone changes. One the point does not hold is left out of
      // its member.
      if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
      if (i.attrs.count(key)) out += element(s, i.attrs[key]);
    }
    out += element("Unit", i.attrs["unit"].empty() ? "Percent" : i.attrs["unit"]) + "</member>";
  }
  return out + "</Datapoints>" + element("Label", name) + "</GetMetricStatisticsResult><ResponseMetadata>" +
         element("RequestId", "req-" + std::to_string(_next_request)) +
         "</ResponseMetadata></GetMetricStatisticsResponse>";
}

answer_s endpoint_c::handle(const request_s& r) {
  // Held for the whole request. It guards the model, the script's countdown and the log, and also
  // the process-wide host root that attaching and detaching switch for a moment.
  std::lock_guard<std::mutex> g(_lock);
  // Raised once per request, so the answer's request id stays the same throughout. It starts at 1,
  // which makes the first answer's id "req-2".
  ++_next_request;
  params_t params;
  if (r.method != "POST" || r.target != "/" || !parse_form(r.body, &params)) {
    _log("- not a form POST to /");
    return {answer_s::reply, 400, error_document({"MalformedQueryString"}, false)};
  }
  const std::string action = param(params, "Action");
  // The service is told by the action, and it decides three things below: the service name the
  // signature must cover, the Version demanded and the form of later errors.
  const bool monitoring = action == "GetMetricStatistics";
  std::string line = action.empty() ? "-" : action;
  for (const auto& [n, v] : params)
    if (n != "Action") line += " " + n + "=" + (secret_name(n) ? "***" : v);
  const verdict_s verdict = verify(r, _secrets, _region, monitoring ? "monitoring" : "ec2", _now());
  // Written before any answer is chosen, so refused requests are logged too, with the code they
  // were refused for.
  _log(line + (verdict.held ? " signature held" : " signature refused " + verdict.code));
  if (!verdict.held)
    return {answer_s::reply, verdict.code == "AuthFailure" ? 401 : 403, error_document({verdict.code}, false)};

  const std::string version = param(params, "Version");
  // Checked ahead of the script, so neither a refused signature nor a wrong version uses up a
  // rule.
  if (version != (monitoring ? "2010-08-01" : "2016-11-15"))
    return {answer_s::reply, 400, error_document({version.empty() ? "MissingParameter" : "InvalidParameterValue"}, monitoring)};
  std::vector<std::string> rule;
  // The rule is looked up before the action is known to be served, so a script can answer for an
  // action that has no code here. All rules but "ticks" end the request at this point.
  if (_take_rule(action, &rule)) {
    if (rule[1] == "empty") return {answer_s::reply, 200, ""};
    if (rule[1] == "http500") return {answer_s::reply, 500, "<html><body>Internal Server Error</body></html>"};
    if (rule[1] == "close") return {answer_s::close, 0, ""};
    if (rule[1] == "error") return {answer_s::reply, 400, error_document({rule.begin() + 3, rule.end()}, monitoring)};
    if (rule[1] == "answer") {
      // A file of the answers folder, named without any path.
      const std::string name = rule.size() > 3 ? rule[3] : "";
      if (name.empty() || name[0] == '.' || name.find_first_not_of(
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
        return {answer_s::reply, 500, error_document({"InternalFailure"}, monitoring)};
      // With no slash allowed and no leading dot, the name stays inside the answers folder. A file
      // that is not there gives 200 with an empty body.
      return {answer_s::reply, 200, read_text(root + "/ec2/answers/" + name)};
    }
    // No return: the instance has moved, and the action is now served from the changed model.
    if (rule[1] == "ticks") _tick(rule);
  }
  // The helpers overwrite this on failure. Each body is built in a statement of its own because a
  // braced list is evaluated from left to right: with the call inside it, status would be read as
  // 200 before the helper could set it.
  int status = 200;
  if (action == "DescribeVolumes") {
    std::string body = _describe_volumes(params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "DescribeInstances") {
    std::string body = _describe_instances(params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "GetMetricStatistics") return {answer_s::reply, 200, _metric_statistics(params)};
  if (action == "RunInstances") return {answer_s::reply, 200, _run_instances(params)};
  if (action == "CreateSnapshot" || action == "DescribeSnapshots" || action == "DeleteSnapshot") {
    std::string body = _snapshot_action(action, params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "CreateVolume" || action == "AttachVolume" || action == "DetachVolume" || action == "DeleteVolume") {
    std::string body = _volume_action(action, params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "StartInstances" || action == "StopInstances" || action == "TerminateInstances") {
    std::string body = _change_instances(action, params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "ModifyInstanceAttribute" || action == "DescribeInstanceStatus" || action == "DescribeSubnets") {
    std::string body = _instance_answers(action, params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "DescribeSecurityGroups") return {answer_s::reply, 200, _security_groups(params)};
  if (action == "CreateKeyPair" || action == "DescribeKeyPairs" || action == "GetPasswordData") {
    std::string body = _key_pairs(action, params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "CreateTags" || action == "DescribeTags") {
    std::string body = _tags_action(action, params, &status);
    return {answer_s::reply, status, body};
  }
  if (action == "DescribeImages") {
    std::string body = _describe_images(params, &status);
    return {answer_s::reply, status, body};
  }
  return {answer_s::reply, 400, error_document({"InvalidAction"}, monitoring)};
}

}  // namespace ec2_sim
