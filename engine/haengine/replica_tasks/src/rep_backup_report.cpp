#include "replica_tasks/rep_backup_report.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>

#include "haengine_notifier/notifier.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/xml_text.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_message.h"
#include "utl/config.h"
#include "utl/date_time.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr int32_t ar_report_kind = 4;

std::string report_time(int64_t seconds) {
  char buf[64] = "";
  date_time_c(seconds).as_string(buf, sizeof buf, 3);
  return buf;
}

const char* result_word(bool result) { return result ? "Success" : "Failure"; }

// Texts of the configuration and of the test (names, script arguments, an
// application's reasons) are shown, never read as the page's markup.
std::string html_text(const std::string& text) {
  std::string out;
  plat::append_xml_attribute(out, text);
  return out;
}

xml_item_c* add_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

std::string host_name(scenario_conf_c* conf, uint64_t host) {
  if (!conf) return "";
  vkf_value_c v;
  conf->get_host_data(host_row::host, host, v);
  const char* t = v.lookup_failed() ? nullptr : v.as_text();
  return t ? t : "";
}

std::string application_name(scenario_conf_c* conf) {
  if (!conf) return "";
  const uint32_t app = conf->application();
  if (app > 49) return "";
  const char* name = vkf_enum_value_name(vkf_enum_index_of("Application"), app);
  return name ? name : "";
}

}  // namespace

// ===== steps

rep_backup_report_c::step_c::step_c(const char* text) : name(text ? text : "") {}

rep_backup_report_c::step_c::~step_c() = default;

rep_backup_report_c::step_c* rep_backup_report_c::step_c::add_step(const char* text, bool ok) {
  sub_steps.push_back(std::make_unique<step_c>(text));
  sub_steps.back()->result = ok;
  return sub_steps.back().get();
}

void rep_backup_report_c::step_c::add_param(const char* text) { params.emplace_back(text ? text : ""); }

void rep_backup_report_c::step_c::add_result_data(const char* data_name, const char* value) {
  if (!data_name || !value) return;
  result_data.emplace_back(data_name);
  result_data.emplace_back(value);
}

void rep_backup_report_c::step_c::clear() {
  name.clear();
  params.clear();
  result = false;
  time = 0;
  sub_steps.clear();
}

bool rep_backup_report_c::step_c::to_xml(xml_item_c* item) const {
  if (!item) return false;
  item->set_attribute("name", name.c_str());
  if (time) item->set_attribute("tm", report_time(time).c_str());
  if (!params.empty()) {
    std::string joined;
    for (const auto& p : params) joined += p;
    item->set_attribute("params", joined.c_str());
  }
  item->set_attribute("result", result_word(result));
  // Two pairs to an element; a last lone pair has an element of its own.
  for (size_t i = 0; i + 1 < result_data.size(); i += 4) {
    xml_item_c* data = add_child(item, "res_data");
    if (!data) return false;
    data->set_attribute(result_data[i].c_str(), result_data[i + 1].c_str());
    if (i + 3 < result_data.size()) data->set_attribute(result_data[i + 2].c_str(), result_data[i + 3].c_str());
  }
  for (const auto& s : sub_steps)
    if (!s->to_xml(add_child(item, "action"))) return false;
  return true;
}

void rep_backup_report_c::step_c::to_html(std::string& out, bool indent) const {
  if (paragraph) out += "<p>";
  if (indent) out += "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;";
  out += html_text(name) + " ";
  if (time) out += report_time(time) + " ";
  if (!inline_result) out += std::string("<b>") + result_word(result) + "</b><br/>";
  for (const auto& p : params) out += html_text(p) + (inline_result ? " " : "<br/>");
  if (inline_result) out += std::string("<b>") + result_word(result) + "</b>";
  if (!sub_steps.empty()) {
    out += "<br/>";
    for (const auto& s : sub_steps) s->to_html(out, true);
  }
  out += paragraph ? "</p>" : "<br/>";
}

// ===== report

rep_backup_report_c::rep_backup_report_c(bool automatic, scenario_conf_c* conf, uint64_t replica_index)
    : is_auto(automatic),
      _title(automatic ? "Assured Recovery Report" : "Manual Assured Recovery Report"),
      _conf(conf),
      _replica_index(replica_index) {
  if (conf) {
    vkf_value_c id;
    _scenario_id = conf->get_scenario_data(scenario_row::scenario_id, id).as_uint();
  }
}

rep_backup_report_c::~rep_backup_report_c() { clear(); }

rep_backup_report_c::step_c* rep_backup_report_c::add_step(const char* text, bool ok) {
  _steps.push_back(std::make_unique<step_c>(text));
  _steps.back()->result = ok;
  return _steps.back().get();
}

void rep_backup_report_c::clear() {
  start_time = finish_time = 0;
  is_auto = false;
  _steps.clear();
}

bool rep_backup_report_c::to_xml(xml_item_c* root) const {
  if (!root) return false;
  xml_item_c* app = add_child(root, "application");
  xml_item_c* scenario = add_child(root, "scenario");
  if (!app || !scenario) return false;
  app->set_attribute("name", "Keldrane TDX");
  app->set_attribute("version", "16.5");
  app->set_attribute("build_num", "7");
  scenario->set_attribute("name", _conf ? _conf->scenario_text(scenario_row::scenario_name).c_str() : "");
  scenario->set_attribute("id", std::to_string(_scenario_id).c_str());
  scenario->set_attribute("type", application_name(_conf).c_str());
  scenario->set_attribute("is_manual", is_auto ? "False" : "True");
  const struct {
    const char* element;
    const char* attribute;
    std::string value;
  } header[] = {
      {"master_host", "ip", host_name(_conf, 1)},
      {"replica_host", "ip", host_name(_conf, _replica_index)},
      {"start_tm", "tm", report_time(start_time)},
      {"finish_tm", "tm", report_time(finish_time)},
  };
  for (const auto& h : header) {
    xml_item_c* item = add_child(scenario, h.element);
    if (!item) return false;
    item->set_attribute(h.attribute, h.value.c_str());
  }
  xml_item_c* body = add_child(root, "report_body");
  if (!body) return false;
  for (const auto& s : _steps)
    if (!s->to_xml(add_child(body, "step"))) return false;
  return true;
}

void rep_backup_report_c::to_html(std::string& out) const {
  out += "<html><body><p align=\"center\"><i>Keldrane TDX </i></p><h1 align=\"center\">" + _title + "</h1>";
  out += "Scenario name: " + html_text(_conf ? _conf->scenario_text(scenario_row::scenario_name) : std::string()) +
         "<br/>";
  out += "Scenario id: " + std::to_string(_scenario_id) + "<br/>";
  out += "Scenario type: " + application_name(_conf) + "<br/>";
  out += "master host: " + html_text(host_name(_conf, 1)) + "<br/>";
  out += "replica host: " + html_text(host_name(_conf, _replica_index)) + "<br/>";
  out += "Integrity test start time: " + report_time(start_time) + "<br/>";
  out += "Integrity test finish time: " + report_time(finish_time) + "<br/> <br/>";
  for (const auto& s : _steps) s->to_html(out, false);
  out += "</body></html>";
}

bool rep_backup_report_c::save(const std::string& dir, std::string* path) const {
  ZKTR_ENTRY("rep_backup_report_c::save");
  bool html = false;
  if (cfg_value_c* v = cfg_find_value("ARReportFormat", nullptr); v && v->current_string())
    html = strcasecmp(v->current_string(), "html") == 0;
  char name[4200];
  std::snprintf(name, sizeof name, html ? "%s/ar_report_%u.html" : "%s/ar_report_%u.xml", dir.c_str(),
                utl_n::sequential_number());
  // The spool is an engine path; the file is written where the host keeps it.
  std::string host = name;
  plat::map_engine_path(name, &host, false);
  bool ok;
  if (html) {
    std::string page;
    to_html(page);
    ok = plat::write_file_atomic(host, page, 0644);
  } else {
    xml_tree_c tree(new xml_item_c("ar_report"));
    tree.set_style_sheet("ar_report.xsl");
    ok = to_xml(tree.root()) && tree.save_to_file(host.c_str());
  }
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to save AR report to file %s\n", name);
    ZKTR_PRINT(TR_ERROR, "ErrCode: %d\n", static_cast<int>(plat::last_error()));
    return false;
  }
  if (path) *path = host;
  return true;
}

void file_ar_report(int32_t scenario_id, uint64_t host_index, const std::string& path, bool succeeded) {
  z_data_c values;
  values.add_generic_value("ReportResult", succeeded ? 1 : 2);
  notifier_c::_inst().handle_report(scenario_id, host_index, path, ar_report_kind, &values);
}
