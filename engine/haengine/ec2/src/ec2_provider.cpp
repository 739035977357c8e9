// The EC2 provider: each operation on a fresh copy of its account, with the
// follow-ups that wait, filter, name, merge and decrypt.
#include "ec2/ec2_provider.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "ec2/cloud_account.h"
#include "ec2/ec2_rest_common.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace ec2_provider_n {

// The account lookup and get_cloud_provider_type both use this exact text, so changing it also
// changes the key that stored accounts are found under.
constexpr const char* provider_name = "AmazonEC2";
// Room for the password data after base64 decoding; get_password hands it to the decoder as the
// limit.
constexpr size_t password_data_room = 1024;
// Limit given to the decryption for the clear password. The buffer itself is one byte longer, so a
// zero always follows the text.
constexpr size_t password_room = 256;

// Case-sensitive match. An element without a name compares as the empty string, because strcmp
// must not be given a null pointer; e itself must not be null.
bool provider_named(const xml_item_c* e, const char* name) {
  return std::strcmp(e->name() ? e->name() : "", name) == 0;
}

// A response document as a tree; false (traced without secrets) when it is none.
bool load_document(const std::string& text, xml_tree_c* tree) {
  // Callers test the result before they use the root: true guarantees a root element, so code
  // after a successful load may dereference tree->root() unchecked.
  ZKTR_ENTRY("ec2_vm_provider_c::load_document");
  const size_t at = text.find_first_not_of(" \t\r\n");
  // Leading blanks are skipped to see whether the text opens with an XML declaration. For blank or
  // empty text, at is npos, and the first test keeps compare from throwing on that position.
  const bool declared = at != std::string::npos && text.compare(at, 5, "<?xml") == 0;
  xml_document_c* document = xml_tree_n::new_document();
  xml_tree_n::set_quote_on_failure(*document, false);
  const bool ok = xml_tree_n::load_document(*document, text.c_str(), false, declared, true);
  // The tree is filled before the document is deleted, and the deletion runs on success and
  // failure alike, so no path leaks the document.
  if (ok) tree->from_document(*document);
  xml_tree_n::delete_document(document);
  if (!ok || !tree->root()) {
    // Replies and requests can carry keys or passwords, so the text goes through the redaction
    // before it reaches the trace.
    ZKTR_PRINT(TR_ERROR, "Fail to load XML data from string %s\n", ec2_redact_secrets(text).c_str());
    return false;
  }
  return true;
}

// The stream may hand back a null pointer, and building a std::string from null is undefined,
// hence the test.
std::string rendered(xml_tree_c& tree) {
  utl_stream_c text;
  tree.save_to_stream(text, true);
  return text.c_str() ? text.c_str() : "";
}

// The first element of that name depth-first from the root.
xml_item_c* element(xml_tree_c& tree, const char* name) {
  // An empty tree has a null root, so the loop does not run and the result is null. first_child
  // and attribute accept that null, which lets callers chain the three without checks in between.
  for (xml_item_c* e = tree.root(); e; e = tree.next_in_subtree(e, false))
    if (provider_named(e, name)) return e;
  return nullptr;
}

// Looks at direct children only, unlike element. With with_attribute given, a child of the right
// name but without that attribute is passed over and the search goes on to its siblings.
xml_item_c* first_child(const xml_item_c* e, const char* name, const char* with_attribute = nullptr) {
  for (xml_item_c* c = e ? e->first_child_item() : nullptr; c; c = c->next_sibling_item())
    if (provider_named(c, name) && (!with_attribute || c->find_attribute(with_attribute))) return c;
  return nullptr;
}

// A null element, a missing attribute and an empty value all come back as the empty string; a
// caller that must tell them apart has to use find_attribute.
std::string attribute(const xml_item_c* e, const char* name) {
  const char* t = e ? e->attribute_text(name) : nullptr;
  return t ? t : "";
}

// The parameter is inserted only when it is not empty, so messages without a placeholder can use
// the same helper.
std::string message_text(const char* id, const std::string& parameter = std::string()) {
  message_c m(id);
  if (!parameter.empty()) m << parameter.c_str();
  return m.text();
}

// Request text for the trace: null becomes the empty string and secrets are redacted. Requests
// should reach ZKTR_PRINT through this function and not directly.
std::string shown(const char* request) { return ec2_redact_secrets(request ? request : ""); }

}  // namespace ec2_provider_n

using namespace ec2_provider_n;

// 0 stands for this provider, 1 for every other name, and a null name also gives 1. The comparison
// is case-sensitive, so "amazonec2" gives 1.
int get_cloud_provider_type(const char* name) { return name && std::strcmp(name, provider_name) == 0 ? 0 : 1; }

const char* get_cloud_provider_name() { return provider_name; }

// Only stores the settings. They are read again at each operation, so a later init takes effect
// from the next call on, with no client to rebuild.
void ec2_vm_provider_c::init(const cloud_provider_setup_s& setup) {
  _account_id = setup.account_id;
  _region = setup.region;
  _retry_window = setup.retry_window;
  _direct_first = setup.direct_first;
}

// An account handed to the provider directly wins over the manager's lookup by provider name and
// account id. When the lookup fails, the message is put into result and the caller must not go on
// to build a client.
bool ec2_vm_provider_c::_get_cloud_account(cloud_account_s* account, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::_get_cloud_account");
  if (_given) {
    *account = _account;
    return true;
  }
  if (_manager.get_account({provider_name, _account_id}, account)) return true;
  result->error_message = message_text("ER04899", _account_id);
  ZKTR_PRINT(TR_ERROR, "Fail to get the cloud configuration of account %s\n", _account_id.c_str());
  return false;
}

// The order matters: the host derived from the region is set first, and an endpoint configured in
// the manager then replaces it. With neither present, the host that the context was built with
// stays.
void ec2_vm_provider_c::_setup_request(ec2_rest_context_s* settings) {
  if (!_region.empty()) settings->endpoint_host = ec2_endpoint_host(settings->service_kind, _region.c_str());
  const std::string api = _manager.ec2_api_endpoint();
  if (!api.empty()) settings->endpoint_host = api;
  settings->retry_window = _retry_window;
  settings->direct_first = _direct_first;
}

// Common frame of the operations: fetch the account, build the context, apply the endpoint and
// retry settings, then run f on a new client. The client is local and ends with the call, so f
// must not keep a reference to it. Without an account, f is not run and the result is -1;
// otherwise the result is whatever f returns.
template <class F>
int ec2_vm_provider_c::_with_client(int kind, ec2_rest_result_s* result, F&& f) {
  cloud_account_s account;
  if (!_get_cloud_account(&account, result)) return -1;
  ec2_rest_context_s settings(account, kind, &_manager);
  // Must come before the client is built, since the client is constructed from these settings.
  _setup_request(&settings);
  ec2_rest_client_c client(settings);
  return f(client);
}

// Defines an operation that takes a request document and forwards it to the client method of the
// same name. An operation that needs a follow-up, another service or a differently named client
// method is written out below instead.
#define EC2_PASS_DOC(op)                                                               \
  int ec2_vm_provider_c::op(const char* request, ec2_rest_result_s* result) {          \
    return _with_client(ec2_service_ec2, result,                                       \
                        [&](ec2_rest_client_c& c) { return c.op(request, result); }); \
  }
// The same forwarding for operations that take no request document.
#define EC2_PASS_NONE(op)                                                                                      \
  int ec2_vm_provider_c::op(ec2_rest_result_s* result) {                                                       \
    return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) { return c.op(result); }); \
  }

// These add nothing to the client's answer: result and return code are the client's own.
// get_password builds on get_password_data from this list, so a change to that entry affects it
// too.
EC2_PASS_DOC(describe_images)
EC2_PASS_DOC(describe_snapshots)
EC2_PASS_DOC(describe_volumes)
EC2_PASS_DOC(describe_tags)
EC2_PASS_DOC(monitor_instance)
EC2_PASS_DOC(get_password_data)
EC2_PASS_DOC(modify_snapshot_attribute)
EC2_PASS_DOC(describe_snapshot_attribute)
EC2_PASS_NONE(describe_keypairs)
EC2_PASS_NONE(describe_security_groups)
EC2_PASS_NONE(describe_availability_zones)
EC2_PASS_NONE(describe_placement_groups)
EC2_PASS_NONE(describe_elastic_IPs)
EC2_PASS_NONE(describe_regions)
EC2_PASS_NONE(describe_vpc)
EC2_PASS_NONE(get_owner_id)

int ec2_vm_provider_c::get_instance_status(const char* request, ec2_rest_result_s* result) {
  // Written out because the client's method has a different name, which the forwarding macros
  // cannot express.
  return _with_client(ec2_service_ec2, result,
                      [&](ec2_rest_client_c& c) { return c.describe_instance_status(request, result); });
}

int ec2_vm_provider_c::get_metric_statistics(const char* request, ec2_rest_result_s* result) {
  // Metrics belong to CloudWatch, so the context is made for that service kind; the macros are
  // fixed to the EC2 kind.
  return _with_client(ec2_service_cloudwatch, result,
                      [&](ec2_rest_client_c& c) { return c.get_metric_statistics(request, result); });
}

int ec2_vm_provider_c::list_metrics(ec2_rest_result_s* result) {
  return _with_client(ec2_service_cloudwatch, result, [&](ec2_rest_client_c& c) { return c.list_metrics(result); });
}

int ec2_vm_provider_c::describe_subnets(ec2_rest_result_s* result) {
  // The client's method takes a VPC id, which get_vpc_and_subnets supplies; here the id is left
  // empty.
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) { return c.describe_subnets("", result); });
}

// With a request, the client's answer is returned as it is, so a caller asking for a certain
// instance still sees it when it is terminated. Without one, the full list is returned after
// dropping the instances that are shutting down or terminated.
int ec2_vm_provider_c::get_instances(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::get_instances");
  const int rc =
      _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) { return c.describe_instances(request, result); });
  // Both a null and an empty request count as "list everything" and go on to the filter.
  if (rc != 0 || (request && *request)) return rc;
  xml_tree_c tree;
  if (!load_document(result->output, &tree)) return -1;
  bool removed = false;
  for (xml_item_c* c = tree.root()->first_child_item(); c;) {
    // The sibling is fetched before the element may be removed, because the removed element can no
    // longer be used to step on.
    xml_item_c* next = c->next_sibling_item();
    const std::string state = attribute(c, "state");
    if (provider_named(c, "instance") &&
        (strcasecmp(state.c_str(), "shutting-down") == 0 || strcasecmp(state.c_str(), "terminated") == 0)) {
      tree.remove(c);
      removed = true;
    }
    c = next;
  }
  // The answer is rendered anew only when something was dropped; otherwise the client's text stays
  // byte for byte.
  if (removed) result->output = rendered(tree);
  return 0;
}

// Answers from the manager's list of types, without an account or a request to the service, and
// therefore has no failure result. The types are copied first and the document is built from that
// copy.
int ec2_vm_provider_c::get_instance_types(std::string* output) {
  std::vector<instance_type_s> types;
  _manager.copy_instance_types(&types);
  xml_tree_c tree(new xml_item_c("instance_types"));
  for (const instance_type_s& t : types) {
    auto* e = new xml_item_c("instance_type");
    e->set_attribute("id", t.id.c_str());
    e->set_attribute("name", t.name.c_str());
    e->set_attribute("architecture", t.architecture.c_str());
    xml_tree_attach(e, tree.root());
  }
  *output = rendered(tree);
  return 0;
}

// Launches, then gives the new instance its name through a separate tag request, with the name
// taken from the launch request itself. Once the launch has succeeded the call returns 0 whatever
// becomes of the naming, because the instance exists and the caller needs its id from result.
int ec2_vm_provider_c::launch_instance(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::launch_instance");
  ZKTR_PRINT(TR_DEBUG, "Launch instance, the request message: %s\n", shown(request).c_str());
  std::string name;
  if (request && *request) {
    xml_tree_c req;
    // The name is read from the first instance under the first instances element. A request that
    // does not load leaves the name empty: the launch is still sent, just without a tag
    // afterwards.
    if (load_document(request, &req)) name = attribute(first_child(element(req, "instances"), "instance"), "name");
  }
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.launch_instance(request, result);
    // A failed launch and a launch without a name both end here, with the client's result
    // unchanged.
    if (rc != 0 || name.empty()) return rc;
    xml_tree_c answer;
    // The id is looked for in the answer, and instances lacking one are skipped. When the answer
    // does not load, the pointer is null and the naming is given up with a trace.
    const xml_item_c* instance = load_document(result->output, &answer)
                                     ? first_child(element(answer, "instances"), "instance", "id")
                                     : nullptr;
    if (!instance) {
      ZKTR_PRINT(TR_ERROR, "Can't find the instance ID after launched.\n");
      return 0;
    }
    const std::string id = attribute(instance, "id");
    ZKTR_PRINT(TR_DEBUG, "Set the name of the instance %s to be %s.\n", id.c_str(), name.c_str());
    // Builds a single element such as <tag id="i-1" tag_key="Name" tag_value="web"/>, the form
    // that create_tag takes.
    xml_tree_c tag(new xml_item_c("tag"));
    tag.root()->set_attribute("id", id.c_str());
    tag.root()->set_attribute("tag_key", "Name");
    tag.root()->set_attribute("tag_value", name.c_str());
    // EC2 is eventually consistent: a new id may not be known to the next request at once, so the
    // tag waits one second.
    plat::clock().sleep_for(1000);
    // The tag call gets its own result, so that its answer or error does not overwrite the launch
    // answer the caller reads.
    ec2_rest_result_s tagged;
    if (c.create_tag(rendered(tag).c_str(), &tagged) != 0)
      ZKTR_PRINT(TR_ERROR, "Fail to set the instance name, %s.\n", tagged.error_message.c_str());
    return 0;
  });
}

int ec2_vm_provider_c::start_instance(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::start_instance");
  ZKTR_PRINT(TR_DEBUG, "Start instance, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) { return c.start_instance(request, result); });
}

int ec2_vm_provider_c::reboot_instance(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::reboot_instance");
  ZKTR_PRINT(TR_DEBUG, "Reboot instance, the request message: %s\n", shown(request).c_str());
  // The request document serves twice, first for the reboot and then as the query for the
  // instance's state. On success result therefore holds the description, not the reboot's answer,
  // and the return code is that of the describe.
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.reboot_instance(request, result);
    return rc != 0 ? rc : c.describe_instances(request, result);
  });
}

int ec2_vm_provider_c::stop_instance(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::stop_instance");
  ZKTR_PRINT(TR_DEBUG, "Stop instance, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.stop_instance(request, result);
    if (rc != 0) return rc;
    // One second is left for the state to change before it is read. This does not wait for
    // "stopped": the description may well say "stopping", and waiting further is up to the caller.
    plat::clock().sleep_for(1000);
    return c.describe_instances(request, result);
  });
}

// A deletion of what is already gone stands.
static int gone_is_done(int rc, const ec2_rest_result_s* result, const char* not_found) {
  // Turns a failure into 0 when the error code matches not_found, ignoring case; any other code
  // passes through. Only the return code changes, so the error fields in result stay filled and
  // callers must judge by the return value.
  return rc != 0 && strcasecmp(result->error_code.c_str(), not_found) == 0 ? 0 : rc;
}

int ec2_vm_provider_c::terminate_instance(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::terminate_instance");
  ZKTR_PRINT(TR_DEBUG, "Terminate instance, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    // The client call is an argument, so it has finished and filled result before gone_is_done
    // reads the error code from it.
    return gone_is_done(c.terminate_instance(request, result), result, "InvalidInstanceID.NotFound");
  });
}

int ec2_vm_provider_c::create_tag(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::create_tag");
  ZKTR_PRINT(TR_DEBUG, "Create tag, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) { return c.create_tag(request, result); });
}

int ec2_vm_provider_c::change_instance_attr(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::change_instance_attr");
  ZKTR_PRINT(TR_DEBUG, "Change the attribute of the EC2 instance, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result,
                      [&](ec2_rest_client_c& c) { return c.change_instance_attr(request, result); });
}

int ec2_vm_provider_c::create_keypair(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::create_keypair");
  ZKTR_PRINT(TR_DEBUG, "Create keypair, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) { return c.create_keypair(request, result); });
}

// Merges two kinds of answers into one document: the VPC list, with each VPC's subnets attached
// beneath it. This costs one request for the list plus one per VPC, so three VPCs take four
// requests, all on the same client.
int ec2_vm_provider_c::get_vpc_and_subnets(ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::get_vpc_and_subnets");
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.describe_vpc(result);
    if (rc != 0) return rc;
    xml_tree_c vpcs;
    if (!load_document(result->output, &vpcs)) return -1;
    xml_item_c* set = element(vpcs, "vpcs");
    for (xml_item_c* vpc = set ? set->first_child_item() : nullptr; vpc; vpc = vpc->next_sibling_item()) {
      // Elements of another name, and VPCs without an id to query by, stay in the document but get
      // no subnets.
      if (!provider_named(vpc, "vpc") || !vpc->find_attribute("id")) continue;
      // A separate result per VPC keeps the VPC list in result->output intact until the merged
      // document replaces it.
      ec2_rest_result_s subnets;
      const int s = c.describe_subnets(attribute(vpc, "id").c_str(), &subnets);
      if (s != 0) {
        // One failing subnet query ends the whole call. Its message is copied because the caller
        // sees only result, not the local one.
        result->error_message = subnets.error_message;
        return s;
      }
      xml_tree_c tree;
      if (!load_document(subnets.output, &tree)) {
        result->error_message = subnets.error_message;
        return -1;
      }
      xml_item_c* list = element(tree, "subnets");
      // Each subnet is copied, since the tree that holds the original is destroyed at the end of
      // this round while the VPC tree lives on.
      for (xml_item_c* n = list ? list->first_child_item() : nullptr; n; n = n->next_sibling_item())
        xml_tree_attach(new xml_item_c(*n, false), vpc);
    }
    result->output = rendered(vpcs);
    return 0;
  });
}

// Works in four steps: fetch the encrypted data, undo its base64 form, read the key from the
// request, and decrypt. The first step goes through this class's own get_password_data, which sets
// up its own client, so no client is needed here.
int ec2_vm_provider_c::get_password(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::get_password");
  std::string data;
  if (get_password_data(request, result) == 0) {
    xml_tree_c answer;
    if (load_document(result->output, &answer)) data = attribute(answer.root(), "password");
  }
  if (data.empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to get password data from ec2!\n");
    // A message from the service is kept; the general one is filled in only when there is none,
    // for example when the answer simply carries no password yet.
    if (result->error_message.empty()) result->error_message = message_text("ER05003");
    return -1;
  }
  // The data can arrive wrapped in escaped carriage returns of five characters each. Cutting five
  // at both ends turns the 14 characters "&#xd;ABCD&#xd;" into "ABCD". The size test before it
  // keeps size() - 10 from wrapping around below zero.
  if (data.find("&#xd;") != std::string::npos) {
    if (data.size() < 10) return -1;
    data = data.substr(5, data.size() - 10);
  }
  char decoded[password_data_room];
  // Goes in as the room available and comes back as the number of decoded bytes; a failed decode
  // sets it to 0, so stale buffer content is not used.
  size_t length = sizeof decoded;
  utl_stream_c text(data.data(), data.size());
  if (!base64_c::decode(text, decoded, &length)) length = 0;
  std::string instance, key;
  bool is_file = false;
  if (request && *request) {
    xml_tree_c req;
    const xml_item_c* resource = load_document(request, &req) ? element(req, "password_resource") : nullptr;
    for (const xml_item_c* c = resource ? resource->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
      // A child with an id names the instance and is not searched for key attributes; the key has
      // to stand in a different child.
      if (c->find_attribute("id")) {
        instance = attribute(c, "id");
        continue;
      }
      // Decides how the decryption takes the key string: as a file when true, as key text
      // otherwise. Without the attribute it is key text.
      if (c->find_attribute("keyfile_vs_keydata")) c->read_attribute("keyfile_vs_keydata", is_file, &value_c::as_bool);
      if (c->find_attribute("private_key")) key = ec2_normalize_pem_rsa_key(attribute(c, "private_key"));
    }
  }
  // Zeroed and one byte longer than the limit passed below, so the text stays terminated even when
  // the password fills all 256 bytes.
  unsigned char password[password_room + 1] = {};
  const int n = EC2::ssl_decrypt(reinterpret_cast<const unsigned char*>(decoded), length, key.c_str(), is_file, password,
                                 password_room);
  // A negative value means failure; otherwise n is the password's length, which is used to cut the
  // text out of the buffer.
  if (n < 0) {
    result->error_message = message_text("ER05004");
    return -1;
  }
  xml_tree_c tree(new xml_item_c("password_data"));
  tree.root()->set_attribute("id", instance.c_str());
  tree.root()->set_attribute("password", std::string(reinterpret_cast<char*>(password), size_t(n)).c_str());
  // Replaces the encrypted answer, so from here on the output carries the clear password and must
  // not be written to the trace as it stands.
  result->output = rendered(tree);
  return 0;
}

// Polls about once a second until the first volume of the answer reports the wanted state,
// ignoring case. Each poll writes into result, so on success the caller gets the description that
// showed the state. A failed describe or an unreadable answer ends the wait at once, without
// another try.
int ec2_vm_provider_c::_wait_volume_status(ec2_rest_client_c& client, const std::string& request, const char* state,
                                           ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::_wait_volume_status");
  // The monotonic clock is used so that a change of the system time neither shortens nor prolongs
  // the wait.
  const int64_t start = plat::clock().mono_ms();
  for (;;) {
    const int rc = client.describe_volumes(request.c_str(), result);
    if (rc != 0) return rc;
    xml_tree_c tree;
    if (!load_document(result->output, &tree)) return -1;
    const std::string status = attribute(first_child(element(tree, "volumes"), "volume"), "status");
    if (!status.empty() && strcasecmp(status.c_str(), state) == 0) {
      ZKTR_PRINT(TR_DEBUG, "The status of the volume is %s\n", state);
      // Two further seconds let the reported state settle before the caller goes on to use the
      // volume.
      plat::clock().sleep_for(2000);
      return 0;
    }
    // Tested after the poll, so at least one describe is sent. An elapsed time of exactly the
    // limit still gets another round.
    if (plat::clock().mono_ms() - start > volume_wait_s * 1000) {
      ZKTR_PRINT(TR_ERROR, "Timeout: fail to wait volume status [%s]!.\n", state);
      return -1;
    }
    plat::clock().sleep_for(1000);
  }
}

// The same polling as _wait_volume_status, but over describe_snapshots, the snapshot elements and
// a limit of its own. Changes to one loop usually belong in the other as well.
int ec2_vm_provider_c::_wait_snapshot_status(ec2_rest_client_c& client, const std::string& request,
                                             const char* state, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::_wait_snapshot_status");
  const int64_t start = plat::clock().mono_ms();
  for (;;) {
    const int rc = client.describe_snapshots(request.c_str(), result);
    if (rc != 0) return rc;
    xml_tree_c tree;
    if (!load_document(result->output, &tree)) return -1;
    const std::string status = attribute(first_child(element(tree, "snapshots"), "snapshot"), "status");
    if (!status.empty() && strcasecmp(status.c_str(), state) == 0) {
      ZKTR_PRINT(TR_DEBUG, "The status of the snapshot is %s\n", state);
      plat::clock().sleep_for(2000);
      return 0;
    }
    if (plat::clock().mono_ms() - start > snapshot_wait_s * 1000) {
      ZKTR_PRINT(TR_ERROR, "Timeout: fail to wait snapshot status [%s]!.\n", state);
      return -1;
    }
    plat::clock().sleep_for(1000);
  }
}

// Success means that the volume is usable, not merely that the creation was accepted: the call
// returns after the volume has become available or the wait has failed. In the latter case the
// volume may exist all the same.
int ec2_vm_provider_c::create_volume(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::create_volume");
  ZKTR_PRINT(TR_DEBUG, "Create volume, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.create_volume(request, result);
    if (rc != 0) return rc;
    plat::clock().sleep_for(1000);
    xml_tree_c created;
    if (!load_document(result->output, &created)) return -1;
    // The creation request cannot serve as the query, so a new one such as <volume id="vol-1"/> is
    // built from the id at the root of the creation's answer.
    xml_tree_c poll(new xml_item_c("volume"));
    poll.root()->set_attribute("id", attribute(created.root(), "id").c_str());
    return _wait_volume_status(c, rendered(poll), "available", result);
  });
}

int ec2_vm_provider_c::delete_volume(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::delete_volume");
  ZKTR_PRINT(TR_DEBUG, "Delete volume, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    return gone_is_done(c.delete_volume(request, result), result, "InvalidVolume.NotFound");
  });
}

int ec2_vm_provider_c::attach_volume(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::attach_volume");
  ZKTR_PRINT(TR_DEBUG, "Attach volume, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.attach_volume(request, result);
    if (rc != 0) return rc;
    plat::clock().sleep_for(1000);
    // The attach request doubles as the query, so it must identify the volume in a way
    // describe_volumes understands. "in-use" is the state EC2 reports for an attached volume.
    return _wait_volume_status(c, request ? request : "", "in-use", result);
  });
}

int ec2_vm_provider_c::detach_volume(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::detach_volume");
  ZKTR_PRINT(TR_DEBUG, "Detach volume, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.detach_volume(request, result);
    if (rc != 0) return rc;
    plat::clock().sleep_for(1000);
    // A detached volume goes back to "available", the same state that create_volume waits for.
    return _wait_volume_status(c, request ? request : "", "available", result);
  });
}

// Unlike create_volume, this does not wait for completion. It describes the new snapshot once, and
// result may show it as still pending; callers that need it finished must keep asking.
int ec2_vm_provider_c::create_snapshot(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::create_snapshot");
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    const int rc = c.create_snapshot(request, result);
    if (rc != 0) return rc;
    plat::clock().sleep_for(1000);
    xml_tree_c created;
    if (!load_document(result->output, &created)) return -1;
    xml_tree_c query(new xml_item_c("snapshot"));
    query.root()->set_attribute("id", attribute(created.root(), "id").c_str());
    return c.describe_snapshots(rendered(query).c_str(), result);
  });
}

int ec2_vm_provider_c::delete_snapshot(const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_vm_provider_c::delete_snapshot");
  ZKTR_PRINT(TR_DEBUG, "Delete snapshot, the request message: %s\n", shown(request).c_str());
  return _with_client(ec2_service_ec2, result, [&](ec2_rest_client_c& c) {
    return gone_is_done(c.delete_snapshot(request, result), result, "InvalidSnapshot.NotFound");
  });
}
