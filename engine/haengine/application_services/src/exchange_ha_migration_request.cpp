// The Exchange record of a migration filled for a server named in a
// request, and the pairing of two servers' records by name with its report.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "application_services/exchange_migration.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_records.h"
#include "exchange/ex2000_mu.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool exhr_equal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Stands in the report where one side has no counterpart.
constexpr const char* exhr_missing = "***************";

// A record paired anew leaves its old partner unpaired, not pointing at it.
template <class T>
void exhr_pair(T* a, T* b) {
  // The old partner is released only if it still points back. If a was paired with x, x loses its
  // partner before a takes b; when a and b are already paired, the link is cut here and made again
  // below.
  for (T* r : {a, b})
    if (T* old = r->get_pair(); old && old->get_pair() == r) old->set_pair(nullptr);
  a->set_pair(b);
  b->set_pair(a);
}

xml_item_c* exhr_request(xml_tree_c& tree) {
  xml_item_c* top = tree.root();
  if (!top) return nullptr;
  xml_item_c* root =
      top->name_equals("ex2k_ha_migration_doc_root") ? top : xml_tree_find(top, "ex2k_ha_migration_doc_root", true);
  return root ? root->child_named("Exchange_server_information") : nullptr;
}

}  // namespace

// Builds the small document that init_from_server_request reads. An empty name or address is left
// out, and without both the reader falls back to its own host name.
void write_server_request(xml_tree_c& tree, const char* name, const char* address) {
  tree.clear();
  auto* root = new xml_item_c("ex2k_ha_migration_doc_root");
  if (!tree.add_child(root, nullptr, true)) {
    delete root;
    return;
  }
  auto* server = new xml_item_c("Exchange_server_information");
  // By now the tree owns the root, so a failed attach leaves just the server element to delete.
  if (!xml_tree_attach(server, root)) {
    delete server;
    return;
  }
  if (name && *name) server->set_attribute("name", name);
  if (address && *address) server->set_attribute("exch_ex2k_ha_migration_ip_str", address);
}

bool ex2k_ha_migration_c::init_from_server_request(xml_tree_c& tree, std::vector<std::string>& errors,
                                                   exchange_support_i* exchange) {
  ZKTR_ENTRY("ex2k_ha_migration_c::init_from_server_request");
  const xml_item_c* request = exhr_request(tree);
  if (!request) return false;
  const char* ip = request->attribute_text("exch_ex2k_ha_migration_ip_str");
  std::string server;
  char buffer[256] = {};
  // The server is chosen in order: the host name found for the address, the name in the request,
  // then this host's own name. An address that cannot be resolved therefore still lets the name
  // count.
  if (ip && *ip && exch_get_host_name(buffer, ip)) server = buffer;
  if (server.empty())
    if (const char* n = request->attribute_text("name")) server = n;
  if (server.empty()) {
    if (!exch_get_host_name(buffer, nullptr)) return false;
    server = buffer;
  }
  if (server.size() > max_value_bytes) return false;
  // The helper's version class wins over the one found on this host. Below 2 the record is filled
  // from the directory; from 2 on it comes from the helper's result file.
  const uint32_t version = exchange ? exchange->version_class() : static_cast<uint32_t>(get_exchange_is_version());
  if (version < 2) {
    utl_stream_c err;
    if (!init(server.c_str(), false, err, nullptr)) {
      errors.emplace_back(err.c_str() ? err.c_str() : "");
      return false;
    }
    ex2k_ha_host_s host;
    host.exchange = exchange;
    init_ex(nullptr, host);
    // Comes last because it walks the groups and stores already in the record, and uses its domain
    // name.
    init_migration();
    return true;
  }
  std::string file, error;
  // Reached without a helper object when the version was found on the host itself, hence the null
  // test and the separate error text.
  if (!exchange || !exchange->init_info(server, "", false, &file, &error)) {
    errors.push_back(exchange ? error : "The Exchange helper program is not on this host");
    return false;
  }
  xml_tree_c loaded;
  if (!exchange_helper_result(file, loaded)) {
    errors.emplace_back("Unable to load Exchange 2007 configuration xml");
    return false;
  }
  read_from_xml(loaded.root());
  // Set after reading because read_from_xml may take an address from the loaded document; the one
  // in the request decides, even when it is empty.
  address = ip ? ip : "";
  return true;
}

// Besides writing the report, this sets the pairs that make_prvdb_map and make_pubdb_map use. With
// source groups A (stores 1 and 2) and B, and target groups A (store 1) and C, the mismatches are
// store 2, B and C: three, so the result is false.
bool compare_servers(ex2k_ha_migration_c& source, ex2k_ha_migration_c& target, std::string& report) {
  ZKTR_ENTRY("compare_servers");
  std::string line;
  report = format_report_header(line, source.cn_name.c_str(), target.cn_name.c_str(), "(source)", "(target)");
  unsigned mismatches = 0;
  auto add = [&](std::string& text, bool match) {
    report += text;
    if (!match) ++mismatches;
  };
  std::vector<ex2k_migration_sg_info_c*> targets = target.migration_groups();
  const std::vector<ex2k_migration_sg_info_c*> sources = source.migration_groups();
  for (size_t i = 0; i < sources.size(); ++i) {
    ex2k_migration_sg_info_c* s = sources[i];
    auto found = std::find_if(targets.begin(), targets.end(),
                              [&](const ex2k_migration_sg_info_c* t) { return exhr_equal(t->cn_name, s->cn_name); });
    if (found == targets.end()) {
      // The stores of a group without a counterpart are not listed; the group counts as one
      // mismatch.
      add(format_report_group_line(line, s->cn_name.c_str(), s->base_name.c_str(), exhr_missing, nullptr, "Mismatch"),
          false);
      continue;
    }
    // Taken out of the iterator first, since the erase ends its validity. Erasing keeps a target
    // group from matching twice, and what remains is reported at the end.
    ex2k_migration_sg_info_c* t = *found;
    targets.erase(found);
    exhr_pair(s, t);
    add(format_report_group_line(line, s->cn_name.c_str(), s->base_name.c_str(), t->cn_name.c_str(),
                                 t->base_name.c_str(), "Match"),
        true);
    // Worked out after the erase: the target side is at its last group when no unmatched one is
    // left.
    const bool slast = i + 1 == sources.size(), tlast = targets.empty();
    std::vector<ex2k_migration_mdb_info_c*> candidates = t->dbs();
    for (ex2k_migration_mdb_info_c* sd : s->dbs()) {
      auto c = std::find_if(candidates.begin(), candidates.end(), [&](const ex2k_migration_mdb_info_c* td) {
        // Names alone do not decide. A mailbox store pairs with a mailbox store, and public stores
        // must also belong to the same folder tree.
        return same_store_name(sd->cn_name, source.cn_name, td->cn_name, target.cn_name) &&
               sd->private_mdb == td->private_mdb && (sd->private_mdb || exhr_equal(sd->owning_pf_tree, td->owning_pf_tree));
      });
      if (c == candidates.end()) {
        add(format_report_property_line(line, sd->cn_name.c_str(), slast, exhr_missing, tlast, "Mismatch"), false);
        continue;
      }
      exhr_pair(sd, *c);
      add(format_report_property_line(line, sd->cn_name.c_str(), slast, (*c)->cn_name.c_str(), tlast, "Match"), true);
      // Erased last, as the pairing and the report line still read through the iterator.
      candidates.erase(c);
    }
    for (const ex2k_migration_mdb_info_c* left : candidates)
      add(format_report_property_line(line, nullptr, slast, left->cn_name.c_str(), tlast, "Mismatch"), false);
  }
  for (const ex2k_migration_sg_info_c* left : targets)
    add(format_report_group_line(line, nullptr, nullptr, left->cn_name.c_str(), left->base_name.c_str(), "Mismatch"),
        false);
  report += format_report_total(line, mismatches);
  return mismatches == 0;
}
