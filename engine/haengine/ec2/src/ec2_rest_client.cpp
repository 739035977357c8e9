// The REST client's calls: convert, sign and send with repeats bounded by
// the clock, read the error document, transform.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "ec2/ec2_rest_api.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace ec2_client_n {

constexpr int64_t pause_ms = 1000;
constexpr int empty_repeats = 3;  // a read asks again after each of its first three empty answers
constexpr uint64_t longest_window_s = 7 * 24 * 3600;

bool error_named(const xml_item_c* e, const char* name) { return std::strcmp(e->name() ? e->name() : "", name) == 0; }

}  // namespace ec2_client_n

using namespace ec2_client_n;

int ec2_rest_client_c::describe_instances(const char* request, ec2_rest_result_s* result) {
  return _call("describe_instances", request, result);
}
int ec2_rest_client_c::describe_instance_status(const char* request, ec2_rest_result_s* result) {
  return _call("describe_instance_status", request, result);
}
int ec2_rest_client_c::describe_images(const char* request, ec2_rest_result_s* result) {
  return _call("describe_images", request, result);
}
int ec2_rest_client_c::describe_snapshots(const char* request, ec2_rest_result_s* result) {
  return _call("describe_snapshots", request, result);
}
int ec2_rest_client_c::describe_volumes(const char* request, ec2_rest_result_s* result) {
  return _call("describe_volumes", request, result);
}
int ec2_rest_client_c::describe_load_balancers(const char* request, ec2_rest_result_s* result) {
  return _call("describe_load_balancers", request, result);
}
int ec2_rest_client_c::describe_tags(const char* request, ec2_rest_result_s* result) {
  return _call("describe_tags", request, result);
}
int ec2_rest_client_c::get_metric_statistics(const char* request, ec2_rest_result_s* result) {
  return _call("get_metric_statistics", request, result);
}
int ec2_rest_client_c::launch_instance(const char* request, ec2_rest_result_s* result) {
  return _call("launch_instance", request, result);
}
int ec2_rest_client_c::start_instance(const char* request, ec2_rest_result_s* result) {
  return _call("start_instance", request, result);
}
int ec2_rest_client_c::reboot_instance(const char* request, ec2_rest_result_s* result) {
  return _call("reboot_instance", request, result);
}
int ec2_rest_client_c::stop_instance(const char* request, ec2_rest_result_s* result) {
  return _call("stop_instance", request, result);
}
int ec2_rest_client_c::terminate_instance(const char* request, ec2_rest_result_s* result) {
  return _call("terminate_instance", request, result);
}
int ec2_rest_client_c::monitor_instance(const char* request, ec2_rest_result_s* result) {
  return _call("monitor_instance", request, result);
}
int ec2_rest_client_c::create_tag(const char* request, ec2_rest_result_s* result) {
  return _call("create_tag", request, result);
}
int ec2_rest_client_c::change_instance_attr(const char* request, ec2_rest_result_s* result) {
  return _call("change_instance_attr", request, result);
}
int ec2_rest_client_c::describe_subnets(const char* request, ec2_rest_result_s* result) {
  return _call("describe_subnets", request, result);
}
int ec2_rest_client_c::get_password_data(const char* request, ec2_rest_result_s* result) {
  return _call("get_password_data", request, result);
}
int ec2_rest_client_c::create_keypair(const char* request, ec2_rest_result_s* result) {
  return _call("create_keypair", request, result);
}
int ec2_rest_client_c::create_volume(const char* request, ec2_rest_result_s* result) {
  return _call("create_volume", request, result);
}
int ec2_rest_client_c::delete_volume(const char* request, ec2_rest_result_s* result) {
  return _call("delete_volume", request, result);
}
int ec2_rest_client_c::attach_volume(const char* request, ec2_rest_result_s* result) {
  return _call("attach_volume", request, result);
}
int ec2_rest_client_c::detach_volume(const char* request, ec2_rest_result_s* result) {
  return _call("detach_volume", request, result);
}
int ec2_rest_client_c::create_snapshot(const char* request, ec2_rest_result_s* result) {
  return _call("create_snapshot", request, result);
}
int ec2_rest_client_c::delete_snapshot(const char* request, ec2_rest_result_s* result) {
  return _call("delete_snapshot", request, result);
}
int ec2_rest_client_c::modify_snapshot_attribute(const char* request, ec2_rest_result_s* result) {
  return _call("modify_snapshot_attribute", request, result);
}
int ec2_rest_client_c::describe_snapshot_attribute(const char* request, ec2_rest_result_s* result) {
  return _call("describe_snapshot_attribute", request, result);
}
int ec2_rest_client_c::describe_keypairs(ec2_rest_result_s* result) { return _call("describe_keypairs", nullptr, result); }
int ec2_rest_client_c::describe_security_groups(ec2_rest_result_s* result) { return _call("describe_security_groups", nullptr, result); }
int ec2_rest_client_c::describe_availability_zones(ec2_rest_result_s* result) { return _call("describe_availability_zones", nullptr, result); }
int ec2_rest_client_c::describe_placement_groups(ec2_rest_result_s* result) { return _call("describe_placement_groups", nullptr, result); }
int ec2_rest_client_c::describe_elastic_IPs(ec2_rest_result_s* result) { return _call("describe_elastic_IPs", nullptr, result); }
int ec2_rest_client_c::describe_regions(ec2_rest_result_s* result) { return _call("describe_regions", nullptr, result); }
int ec2_rest_client_c::list_metrics(ec2_rest_result_s* result) { return _call("list_metrics", nullptr, result); }
int ec2_rest_client_c::describe_vpc(ec2_rest_result_s* result) { return _call("describe_vpc", nullptr, result); }
int ec2_rest_client_c::get_owner_id(ec2_rest_result_s* result) { return _call("get_owner_id", nullptr, result); }

int ec2_rest_client_c::_call(const char* name, const char* request, ec2_rest_result_s* result) {
  ZKTR_ENTRY("ec2_rest_client_c::_call");
  const operation_s* op = _operation(name);
  if (!op || !result) return -1;
  const std::string shown = ec2_redact_secrets(request ? request : "");
  if (op->read) ZKTR_PRINT(TR_NOTE, "Calling ec2 rest desc api %s with req_msg %s\n", name, shown.c_str());
  else ZKTR_PRINT(TR_NOTE, "Calling ec2 rest api %s with req_msg %s\n", name, shown.c_str());
  ec2_parameters_t list;
  if (op->convert(request, &list) != 0) return -1;
  for (int empties = 0;;) {
    xml_tree_c reply;
    if (_handle_requests(list, &reply, &result->error_code, &result->error_message) == 0)
      return op->transform ? op->transform(&result->output, reply) : 0;
    if (!op->read || !_empty_response) return -1;
    ZKTR_PRINT(TR_DEBUG, "An empty response is returned by Amazon EC2 for request %s.\n", shown.c_str());
    plat::clock().sleep_for(pause_ms);
    if (++empties <= empty_repeats) continue;
    ZKTR_PRINT(TR_ERROR, "Amazon EC2 returns empty respones %d times for request %s.\n", empties, shown.c_str());
    result->error_message = ec2_error_text(2, _settings);
    return -1;
  }
}

int ec2_rest_client_c::_handle_requests(const ec2_parameters_t& list, xml_tree_c* reply, std::string* error_code,
                                        std::string* error_message) {
  ZKTR_ENTRY("ec2_rest_client_c::_handle_requests");
  _empty_response = false;
  const int64_t start = plat::clock().mono_ms();
  const int64_t window_ms = int64_t(std::min(_settings.retry_window, longest_window_s)) * 1000;
  ec2_rest_core_c core(_settings);
  ec2_rest_response_s answer;
  int rc = core.invoke(list, &answer);
  // A refusing proxy refuses again; anything else may pass a second later.
  while (window_ms > 0 && rc != 0 && rc != 4 && plat::clock().mono_ms() - start < window_ms) {
    plat::clock().sleep_for(pause_ms);
    answer = ec2_rest_response_s();
    rc = core.invoke(list, &answer);
  }
  if (rc != 0) {
    *error_message = ec2_error_text(rc, _settings);
    return rc;
  }
  if (answer.status_code != 200) {
    const std::string code = _handle_errors(answer.body, error_code, error_message);
    if (strcasecmp(code.c_str(), "UnsupportedOperation") != 0) return -1;
    ZKTR_PRINT(TR_DEBUG, "The functionality you requested is not available in this region.\n");
  }
  if (answer.body.empty()) {
    _empty_response = true;
    return -1;
  }
  if (!_load_answer(answer.body, reply)) {
    *error_message = ec2_error_text(2, _settings);
    return -1;
  }
  return 0;
}

std::string ec2_rest_client_c::_handle_errors(const std::string& body, std::string* error_code,
                                              std::string* error_message) {
  ZKTR_ENTRY("ec2_rest_client_c::_handle_errors");
  error_message->clear();
  xml_tree_c tree;
  if (!_load_answer(body, &tree)) {
    *error_message = ec2_error_text(2, _settings);
    return std::string();
  }
  std::string collected, code;
  bool coded = false;
  auto one = [&](const xml_item_c* error) {
    for (const xml_item_c* c = error->first_child_item(); c; c = c->next_sibling_item()) {
      const char* text = c->text() ? c->text() : "";
      if (error_named(c, "Code")) {
        code = text;
        coded = true;
        collected += code + ": ";
      } else if (error_named(c, "Message")) {
        collected += text;
      }
    }
  };
  for (const xml_item_c* c = tree.root() ? tree.root()->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    if (error_named(c, "Errors")) {
      for (const xml_item_c* e = c->first_child_item(); e; e = e->next_sibling_item())
        if (error_named(e, "Error")) one(e);
    } else if (error_named(c, "Error")) {
      one(c);
    }
  }
  if (coded) *error_code = code;
  if (!collected.empty()) {
    message_c m("ER04998");
    m << _settings.account_id.c_str();
    m << collected.c_str();
    *error_message = m.text();
  }
  return code;
}
