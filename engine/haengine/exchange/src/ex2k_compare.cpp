// Master and replica compared storage group by storage group (2000 to 2007)
// or database by database (2010 and later), with the report the replica's
// configuration shows, and the pairs of public stores.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "exchange/ex2k_info.h"
#include "utl/path.h"

namespace {

constexpr size_t exch_column = 35;
const char* const exch_line_end = "\n*newline*";
const char* const exch_missing = "***************";

void exch_pad(std::string& line) {
  do line += ' ';
  while (line.size() < exch_column);
}

std::string exch_cut(const char* name, size_t field) {
  const std::string n = name ? name : "";
  return n.size() > field ? n.substr(0, field - 3) + "..." : n;
}

bool exch_same_path(const std::string& a, const std::string& b) { return path_n::pathcmp(a.c_str(), b.c_str()) == 0; }
bool exch_iequal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

typedef std::vector<const ex2k_storage_group_c*> exch_groups_t;
typedef std::vector<const e2k_mdb_c*> exch_stores_t;

exch_groups_t exch_groups_of(const ex2k_ad_info_c& info) {
  exch_groups_t out;
  for (const auto& [prefix, g] : info.storage_groups) out.push_back(g.get());
  return out;
}

exch_stores_t exch_stores_of(const ex2k_storage_group_c* g) {
  exch_stores_t out;
  if (g)
    for (const auto& [name, s] : g->stores) out.push_back(s.get());
  return out;
}

// The candidate with the same files and kind; null when none.
exch_stores_t::iterator exch_find_store(exch_stores_t& candidates, const e2k_mdb_c& m, bool compare_slv) {
  return std::find_if(candidates.begin(), candidates.end(), [&](const e2k_mdb_c* r) {
    return exch_same_path(m.edb_file, r->edb_file) && (!compare_slv || exch_same_path(m.slv_file, r->slv_file)) &&
           m.private_mdb == r->private_mdb;
  });
}

struct exch_report_c {
  explicit exch_report_c(std::string& text) : text(text) {}
  std::string& text;
  unsigned errors = 0;
  std::string line;
  void add(const std::string& l) { text += l; }
  void group(const char* m, const char* md, const char* r, const char* rd, bool match) {
    add(format_report_group_line(line, m, md, r, rd, match ? "Match" : "Mismatch"));
    if (!match) ++errors;
  }
  void property(const char* m, bool mlast, const char* r, bool rlast, bool match) {
    add(format_report_property_line(line, m, mlast, r, rlast, match ? "Match" : "Mismatch"));
    if (!match) ++errors;
  }
  // The four settings of a group or of a database.
  template <class record_t>
  void settings(const record_t& m, const record_t& r, bool mlast, bool rlast) {
    property("Log File Path", mlast, "Log File Path", rlast, exch_same_path(m.log_file_path, r.log_file_path));
    property("System Path", mlast, "System Path", rlast, exch_same_path(m.system_path, r.system_path));
    property("Log File Size", mlast, "Log File Size", rlast, m.log_file_size == r.log_file_size);
    property("Circular Log Flag", mlast, "Circular Log Flag", rlast, m.circular_log == r.circular_log);
  }
};

void exch_print_map(const ex2k_mdb_map_t& map) {
  for (const auto& [source, target] : map) std::printf("Source %s\nTarget %s\n\n", source.c_str(), target.c_str());
}

}  // namespace

std::string& format_report_header(std::string& out, const char* master, const char* replica, const char* master_suffix,
                                  const char* replica_suffix) {
  out = "  ";
  out += master ? master : "";
  out += master_suffix ? master_suffix : "";
  exch_pad(out);
  out += replica ? replica : "";
  out += replica_suffix ? replica_suffix : "";
  out += exch_line_end;
  return out;
}

std::string& format_report_group_line(std::string& out, const char* master, const char* master_detail,
                                      const char* replica, const char* replica_detail, const char* verdict) {
  out.clear();
  if (master) {
    out = "  |--" + exch_cut(master, 24) + "(" + (master_detail ? master_detail : "") + ")";
    exch_pad(out);
  } else {
    out.assign(exch_column, ' ');
  }
  out += "|--" + exch_cut(replica, 24);
  if (replica_detail) out += std::string("(") + replica_detail + ")";
  exch_pad(out);
  out += verdict ? verdict : "";
  out += exch_line_end;
  return out;
}

std::string& format_report_property_line(std::string& out, const char* master_label, bool master_last,
                                         const char* replica_label, bool replica_last, const char* verdict) {
  out = "  ";
  if (master_label) {
    out += (master_last ? "   |--" : "|  |--") + exch_cut(master_label, 26);
    exch_pad(out);
  } else {
    out += master_last ? "    " : "|   ";
    out.append(29, ' ');
  }
  out += (master_last && replica_last ? "   |--" : "|  |--") + exch_cut(replica_label, 26);
  exch_pad(out);
  out += verdict ? verdict : "";
  out += exch_line_end;
  return out;
}

std::string& format_report_total(std::string& out, unsigned errors) {
  out = std::string(exch_line_end) + "  Total: " + std::to_string(errors) + " errors.";
  return out;
}

bool ex2k_ad_info_c::compare_storage_groups(const ex2k_ad_info_c& replica, ex2k_mdb_map_t& mailbox_map,
                                            std::string& report, bool print, const char* group_name) {
  report = exch_line_end;
  exch_report_c r(report);
  r.add(format_report_header(r.line, cn_name.c_str(), replica.cn_name.c_str(), "(master)", "(replica)"));
  const bool compare_slv = get_exchange_version_class() != 2 && replica.get_exchange_version_class() != 2;
  exch_groups_t masters = exch_groups_of(*this), replicas = exch_groups_of(replica);
  for (size_t i = 0; i < masters.size(); ++i) {
    const ex2k_storage_group_c& m = *masters[i];
    if (group_name && !exch_iequal(m.cn_name, group_name)) continue;
    auto found = std::find_if(replicas.begin(), replicas.end(),
                              [&](const ex2k_storage_group_c* g) { return exch_iequal(g->base_name, m.base_name); });
    if (found == replicas.end()) {
      r.group(m.cn_name.c_str(), m.base_name.c_str(), exch_missing, nullptr, false);
      continue;
    }
    const ex2k_storage_group_c& g = **found;
    r.group(m.cn_name.c_str(), m.base_name.c_str(), g.cn_name.c_str(), g.base_name.c_str(), true);
    const bool mlast = i + 1 == masters.size(), rlast = replicas.size() == 1;
    r.settings(m, g, mlast, rlast);
    exch_stores_t candidates = exch_stores_of(&g);
    for (const e2k_mdb_c* ms : exch_stores_of(&m)) {
      auto c = exch_find_store(candidates, *ms, compare_slv);
      if (c != candidates.end() && !ms->private_mdb && !exch_iequal(ms->owning_pf_tree, (*c)->owning_pf_tree)) {
        ++r.errors;  // the trees differ, and the store counts as unmatched too
        c = candidates.end();
      }
      if (c == candidates.end()) {
        r.property(ms->cn_name.c_str(), mlast, exch_missing, rlast, false);
        continue;
      }
      if (ms->private_mdb) mailbox_map.emplace_back(ms->distinguished_name, (*c)->distinguished_name);
      r.property(ms->cn_name.c_str(), mlast, (*c)->cn_name.c_str(), rlast, true);
      candidates.erase(c);
    }
    for (const e2k_mdb_c* left : candidates) r.property(nullptr, mlast, left->cn_name.c_str(), rlast, false);
    replicas.erase(found);
  }
  if (!group_name)
    for (const ex2k_storage_group_c* left : replicas)
      r.group(nullptr, nullptr, left->cn_name.c_str(), left->base_name.c_str(), false);
  r.add(format_report_total(r.line, r.errors));
  if (print) exch_print_map(mailbox_map);
  return r.errors == 0;
}

bool ex2k_ad_info_c::compare_databases(const ex2k_ad_info_c& replica, ex2k_mdb_map_t& mailbox_map, std::string& report,
                                       bool print) {
  report = exch_line_end;
  exch_report_c r(report);
  r.add(format_report_header(r.line, cn_name.c_str(), replica.cn_name.c_str(), "(master)", "(replica)"));
  const bool compare_slv = get_exchange_version_class() != replica.get_exchange_version_class();
  const exch_groups_t masters = exch_groups_of(*this), replicas = exch_groups_of(replica);
  exch_stores_t candidates = exch_stores_of(replicas.empty() ? nullptr : replicas.front());
  for (const ex2k_storage_group_c* m : masters) {
    const exch_stores_t stores = exch_stores_of(m);
    for (size_t i = 0; i < stores.size(); ++i) {
      const e2k_mdb_c& ms = *stores[i];
      auto c = exch_find_store(candidates, ms, compare_slv);
      if (c != candidates.end() && !ms.private_mdb && !exch_iequal(ms.owning_pf_tree, (*c)->owning_pf_tree)) {
        ++r.errors;
        c = candidates.end();
      }
      if (c == candidates.end()) {
        r.group(ms.cn_name.c_str(), ms.base_name.c_str(), exch_missing, nullptr, false);
        continue;
      }
      const e2k_mdb_c& rs = **c;
      if (ms.private_mdb) mailbox_map.emplace_back(ms.distinguished_name, rs.distinguished_name);
      const bool mlast = i + 1 == stores.size(), rlast = candidates.size() == 1;
      if (!exch_iequal(ms.base_name, rs.base_name)) {
        r.group(ms.cn_name.c_str(), ms.base_name.c_str(), rs.cn_name.c_str(), rs.base_name.c_str(), false);
      } else {
        r.group(ms.cn_name.c_str(), ms.base_name.c_str(), rs.cn_name.c_str(), rs.base_name.c_str(), true);
        r.settings(ms, rs, mlast, rlast);
      }
      candidates.erase(c);
    }
  }
  for (const e2k_mdb_c* left : candidates)
    r.group(nullptr, nullptr, left->cn_name.c_str(), left->base_name.c_str(), false);
  r.add(format_report_total(r.line, r.errors));
  if (print) exch_print_map(mailbox_map);
  return r.errors == 0;
}

bool ex2k_ad_info_c::make_pubdb_map(const ex2k_ad_info_c& replica, ex2k_pub_db_map_t& map, const char* group_name) {
  exch_groups_t replicas = exch_groups_of(replica);
  for (const ex2k_storage_group_c* m : exch_groups_of(*this)) {
    if (group_name && !exch_iequal(m->cn_name, group_name)) continue;
    auto found = std::find_if(replicas.begin(), replicas.end(),
                              [&](const ex2k_storage_group_c* g) { return exch_iequal(g->base_name, m->base_name); });
    if (found == replicas.end()) return false;
    exch_stores_t candidates = exch_stores_of(*found);
    for (const e2k_mdb_c* ms : exch_stores_of(m)) {
      auto c = exch_find_store(candidates, *ms, true);
      if (c == candidates.end()) return false;
      if (!ms->private_mdb) {
        if (!exch_iequal(ms->owning_pf_tree, (*c)->owning_pf_tree)) return false;
        map.emplace_back(ms->distinguished_name, pub_db_pair_s{ms, *c});
      }
      candidates.erase(c);
    }
    if (!candidates.empty()) return false;
    replicas.erase(found);
  }
  return group_name || replicas.empty();
}

void append_short_exchange_dn(std::string& out, const char* dn, bool brackets) {
  if (!dn) return;
  // The DN's relative names parsed in turn (escaped characters kept as
  // text): store, storage group, information store, server, and one above.
  std::vector<std::string> values;
  const char* p = dn;
  while (*p && values.size() < 5) {
    if (strncasecmp(p, "CN=", 3) != 0) return;
    p += 3;
    std::string value;
    for (; *p && *p != ','; ++p) {
      if (*p == '\\' && p[1]) ++p;
      value += *p;
    }
    values.push_back(std::move(value));
    if (*p == ',') ++p;
  }
  if (values.size() < 5 || values[0].empty() || values[1].empty()) return;
  if (brackets) out += "[...\\";
  out += values[3] + "\\" + values[1] + "\\" + values[0];
  if (brackets) out += "]";
}
