/*
 * Tests a SharePoint server on the replica by running its admin tool and reading the XML it
 * prints. init must succeed first, as it supplies the tool path, the local host name and the
 * parameters that select the tests. run_test then starts the selected checks and stops at the
 * first that fails, adding a message to the reason. Running the tool and judging its output are
 * kept apart: services_online and mappings_complete work on a string alone and need no farm.
 */
#include "replica_tasks/sps_assured_recovery.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "replica_tasks/ar_subsystems.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/message.h"
#include "utl/xml_document.h"

namespace {

// The tool prints a few KiB; more is not its output.
constexpr size_t max_tool_output = 16 * 1024 * 1024;

// A null node gives false, so output that could not be parsed is refused by the same test as a
// wrong root element.
bool named(const xml_node_c* node, const char* name) {
  // An element with text counts as a text node here; both have names.
  return node && node->name() && strcasecmp(node->name(), name) == 0;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The node must not be null. An element without text gives an empty string.
std::string node_text(const xml_node_c* node) {
  const char* t = node->text().c_str();
  return t ? t : "";
}

// The root element of the tool's output, or null when it is not XML.
xml_node_c* load_root(xml_document_c& document, const std::string& xml) {
  // Refuses empty and oversized text before the parser sees it. The node returned belongs to the
  // document, so callers keep the document alive for as long as they walk the tree.
  if (xml.empty() || xml.size() > max_tool_output) return nullptr;
  document.set_version("1.0");
  document.set_encoding("utf-8");
  if (!document.load_from_str(xml.c_str(), xml_declared(xml.c_str()), false)) return nullptr;
  return document.root();
}

}  // namespace

sps_assured_recovery_c::sps_assured_recovery_c(ar_subsystems_c* subsystems) : _subsystems(subsystems) {}

sps_assured_recovery_c::~sps_assured_recovery_c() = default;

// Prepares the object for run_test. The parameters are stored only after the farm check, so a
// first init that fails leaves run_test refusing to work.
bool sps_assured_recovery_c::init(const sps_test_params_s& params) {
  ZKTR_ENTRY("sps_assured_recovery_c::init");
  _config = _subsystems ? _subsystems->new_sps_config() : nullptr;
  if (!_config || !_config->initialize()) {
    ZKTR_PRINT(TR_ERROR, "Can't initialize the SharePoint admin object.\n");
    return false;
  }
  if (!_config->is_farm_configured()) {
    ZKTR_PRINT(TR_ERROR, "This server doesn't join into any SharePoint farm.\n");
    return false;
  }
  _test_params = std::make_unique<sps_test_params_s>(params);
  _admin_tool = _config->admin_tool();
  _local_host = _config->local_host();
  return true;
}

// Appends to reason and never clears it, so the caller's earlier text is kept. Without a
// successful init it returns false and leaves reason untouched.
bool sps_assured_recovery_c::run_test(std::string& reason) {
  ZKTR_ENTRY("sps_assured_recovery_c::run_test");
  if (!_test_params) {
    ZKTR_PRINT(TR_ERROR, "AR testing parameters not initialized.\n");
    return false;
  }
  const uint32_t tests = _test_params->tests;
  if (tests & sps_test_params_s::service_state) {
    ZKTR_PRINT(TR_NOTE, "Start testing SharePoint service state ...\n");
    if (!_run_test_service()) {
      reason += message_c("ER03011").text();
      return false;
    }
  }
  if (tests & sps_test_params_s::alternate_mappings) {
    ZKTR_PRINT(TR_NOTE, "Start testing alternate access mappings for SharePoint sites ...\n");
    if (!_run_test_aam()) {
      reason += message_c("ER03012").text();
      return false;
    }
  }
  if (tests & sps_test_params_s::ssp_state) ZKTR_PRINT(TR_NOTE, "Start testing SharePoint SSP state ...\n");
  if (tests & sps_test_params_s::search_state) ZKTR_PRINT(TR_NOTE, "Start testing SharePoint search state ...\n");
  return true;
}

// Runs the tool with "-o" and the operation, and collects its standard output as one string. True
// requires a normal end, exit code 0 and at least one line of output within the size limit.
bool sps_assured_recovery_c::_run_tool(const char* operation, const char* failure_trace, std::string& output) {
  ZKTR_ENTRY("sps_assured_recovery_c::_run_tool");
  exec_c tool(_admin_tool.c_str());
  tool.set_pipe_size(65536);
  exec_c::quoted_args_c args(_admin_tool.c_str());
  args.add_argument("-o", false);
  args.add_argument(operation, false);
  uint32_t code = 0;
  bool terminated = false;
  // The limit is held in milliseconds, but wait takes seconds. A failed start and a time-out share
  // this path, so the tool is terminated in both cases.
  if (!tool.execute_script(&args, true, true, false, true) ||
      !tool.wait(static_cast<int>(tool_timeout_ms / 1000), &code, &terminated)) {
    tool.terminate_now();
    if (_config) _config->print_error_info(output);
    ZKTR_PRINT(TR_ERROR, "%s", failure_trace);
    return false;
  }
  if (terminated || code != 0) return false;
  ptr_list_ct<utl_stream_c> out, err;
  const bool captured = tool.get_output(&out, &err);
  for (utl_stream_c* line = out.first(); line; line = out.next(line)) {
    // Puts the line breaks back between the lines. The second test keeps an empty first line: ""
    // followed by "x" gives a line break and then "x".
    if (!output.empty() || line != out.first()) output += "\n";
    if (line->c_str()) output += line->c_str();
    // Stops collecting once the limit is passed. The size test after the loop then refuses the
    // output, so a cut document is never parsed.
    if (output.size() > max_tool_output) break;
  }
  const bool any = out.num() > 0;
  out.remove_all();
  err.remove_all();
  if (!captured || !any || output.size() > max_tool_output) return false;
  return true;
}

// The return value says whether the text is a service list at all, and the number found goes to
// online. With the states Online, Disabled and online the count is 2. When the result is false,
// online is not written.
bool sps_assured_recovery_c::services_online(const std::string& xml, int* online) {
  xml_document_c document;
  const xml_node_c* root = load_root(document, xml);
  if (!named(root, "Services")) return false;
  int count = 0;
  for (const xml_node_c* s = root->first_child_node(); s; s = s->next_sibling_node()) {
    if (!named(s, "Service")) continue;
    for (const xml_node_c* c = s->first_child_node(); c; c = c->next_sibling_node())
      if (named(c, "Status") && strcasecmp(node_text(c).c_str(), "Online") == 0) {
        ++count;
        // One matching Status is enough, so a service is counted at most once.
        break;
      }
  }
  if (online) *online = count;
  return true;
}

bool sps_assured_recovery_c::mappings_complete(const std::string& xml, const std::string& master,
                                               const std::string& local_host, int* master_sites,
                                               int* replica_mappings) {
  xml_document_c document;
  const xml_node_c* root = load_root(document, xml);
  if (!named(root, "AlternateDomains")) return false;
  // An empty name would be found in every address, so there is nothing to compare. The counters
  // are not written in this case.
  if (master.empty()) return true;
  const std::string m = lower(master), local = lower(local_host);
  int sites = 0, mapped = 0;
  for (const xml_node_c* collection = root->first_child_node(); collection;
       collection = collection->next_sibling_node()) {
    if (!named(collection, "Collection")) continue;
    for (const xml_node_c* d = collection->first_child_node(); d; d = d->next_sibling_node()) {
      if (!named(d, "AlternateDomain")) continue;
      bool of_master = false, own = false, replica = false;
      for (const xml_node_c* c = d->first_child_node(); c; c = c->next_sibling_node()) {
        const std::string value = lower(node_text(c));
        if (named(c, "MappedUrl")) {
          of_master = value.find(m) != std::string::npos;
        } else if (named(c, "IncomingUrl")) {
          // The master is tested first, so an address that contains both names counts for the
          // master. An empty local name is excluded because it would match any address.
          if (value.find(m) != std::string::npos)
            own = true;
          else if (!local.empty() && value.find(local) != std::string::npos)
            replica = true;
        }
      }
      // Decided only after all children have been read, since MappedUrl may come after
      // IncomingUrl.
      if (!of_master) continue;
      if (own) ++sites;
      if (replica) ++mapped;
    }
  }
  if (master_sites) *master_sites = sites;
  if (replica_mappings) *replica_mappings = mapped;
  return sites == mapped;
}

bool sps_assured_recovery_c::_run_test_service() {
  ZKTR_ENTRY("sps_assured_recovery_c::_run_test_service");
  std::string output;
  if (!_run_tool("enumservices", "SharePoint AR testing is failed due to enumerating SP services.\n", output))
    return false;
  int online = 0;
  if (!services_online(output, &online)) return false;
  ZKTR_PRINT(TR_NOTE, "Auto-AR testing online service num is [%d]", online);
  // One online service is enough to pass; a valid list without any fails the test.
  return online > 0;
}

// The whole output is traced before it is judged, so that a failure can be compared with the
// mappings the tool listed.
bool sps_assured_recovery_c::_run_test_aam() {
  ZKTR_ENTRY("sps_assured_recovery_c::_run_test_aam");
  std::string output;
  if (!_run_tool("enumalternatedomains", "SharePoint AR testing is failed due to enumerating SP AAMs.\n", output))
    return false;
  ZKTR_PRINT(TR_NOTE, "Alternate access mappings: [%s]\n", output.c_str());
  if (!mappings_complete(output, _test_params->master_host, _local_host, nullptr, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "AR tseting failed: Not all the SP sites hosted by the Master have AAMs.\n");
    return false;
  }
  return true;
}
