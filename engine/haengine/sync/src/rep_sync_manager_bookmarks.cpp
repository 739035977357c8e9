// The synchronisation's bookmarks: the modifications made while a
// synchronisation ran, replicated to the kids before it may end, and the
// bookmark events of the journal that tell when they were.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <string>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "stats/sync_stats.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_document.h"

bool rep_sync_manager_c::_bookmark_modif_during_sync_replicated(uint64_t kid, bool last) {
  ZKTR_ENTRY("rep_sync_manager_c::_bookmark_modif_during_sync_replicated");
  if (_host_index == scenario_conf_c::master_index && _driver_usable) {
    sync_capture_i* capture = _scenario->capture();
    if (capture) {
      if (!_observer) {
        _observer = std::make_unique<fsmon_journal_observer_c>(this);
        capture->add_journal_observer(_scenario_id, _observer.get());
      }
      const uint32_t session = _get_session_id(kid);
      std::string text = "<bookmark kidId=\"" + std::to_string(kid) + "\" SessionId=\"" + std::to_string(session) + "\"";
      if (last) text += " last=\"True\"";
      text += "/>";
      ZKTR_PRINT(TR_DEBUG, "Add bookmark event data: %s", text.c_str());
      {
        std::lock_guard<std::mutex> hold(_sessions_lock);
        auto it = std::find_if(_bookmarked.begin(), _bookmarked.end(), [&](const auto& p) { return p.first == kid; });
        if (it != _bookmarked.end())
          it->second = session;
        else
          _bookmarked.emplace_back(kid, session);
      }
      if (capture->add_user_event(_scenario_id, 1, text)) return true;
      ZKTR_PRINT(TR_ERROR, "Unable to add the bookmark of host %u to the journal stream\n", static_cast<unsigned>(kid));
    } else {
      _scenario->notifications().notify("CR00009", {});
    }
    // Nothing will carry the bookmark: the replica must not stay in synchronisation mode.
  }
  _scenario->bookmark_modif_during_sync_replicated(kid, 0, false);
  _scenario->move_kid_to_repl_mode(kid);
  return true;
}

void rep_sync_manager_c::fsmon_journal_observer_c::update_on_success(const sync_journal_event_s& event) {
  if (event.type == 9 && event.user_kind == 1) _owner->_on_bookmark_jrnl_event(event.time, event.data);
}

bool rep_sync_manager_c::_on_bookmark_jrnl_event(uint64_t time, const std::string& text) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_bookmark_jrnl_event");
  xml_document_c doc;
  if (!doc.load_from_str(text.c_str(), xml_declared(text.c_str()), false)) return false;
  xml_node_c* root = doc.root();
  if (!root || !root->name()) {
    ZKTR_PRINT(TR_ERROR, "No root in journal event data %s\n", text.c_str());
    return false;
  }
  if (std::string(root->name()) != "bookmark") {
    ZKTR_PRINT(TR_ERROR, "Tag in data is %s\n", root->name());
    return false;
  }
  const char* kid_text = root->get_attribute("kidId");
  if (!kid_text) {
    ZKTR_PRINT(TR_ERROR, "No kid id in data %s\n", text.c_str());
    return false;
  }
  const char* session_text = root->get_attribute("SessionId");
  if (!session_text) {
    ZKTR_PRINT(TR_ERROR, "No session id in data %s\n", text.c_str());
    return false;
  }
  const char* last_text = root->get_attribute("last");
  const bool last = last_text && std::string(last_text) == "True";
  char* end = nullptr;
  const uint64_t kid = std::strtoull(kid_text, &end, 10);
  const bool kid_ok = end && *end == 0 && kid != 0;
  const uint64_t session = std::strtoull(session_text, &end, 10);
  const bool session_ok = end && *end == 0 && session <= UINT32_MAX;
  ZKTR_PRINT(TR_DEBUG, "Receive bookmark event kid <%u>  session <%u>, journal time <%" PRIu64 ">\n",
             static_cast<unsigned>(kid), static_cast<unsigned>(session), time);
  if (!kid_ok || !session_ok) return false;
  // A bookmark of an earlier run of that replica must not end the run under way.
  uint32_t expected = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> hold(_sessions_lock);
    for (const auto& p : _bookmarked)
      if (p.first == kid) expected = p.second, known = true;
  }
  if (!known || expected != session) {
    ZKTR_PRINT(TR_DEBUG, "Bookmark of host %u for session <%u> ignored: the current bookmark is for session <%u>\n",
               static_cast<unsigned>(kid), static_cast<unsigned>(session), static_cast<unsigned>(expected));
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(_sessions_lock);
    _bookmarked.erase(std::remove_if(_bookmarked.begin(), _bookmarked.end(), [&](const auto& p) { return p.first == kid; }),
                      _bookmarked.end());
  }
  _scenario->bookmark_modif_during_sync_replicated(kid, time, true);
  _scenario->move_kid_to_repl_mode(kid);
  _scenario->clear_kid_sync_files_queue(kid, false);
  const sync_scenario_i::facts_s f = _scenario->facts();
  if (f.replication_mode != VKF_REPL_ONLINE) _scenario->on_kid_synchronised_for_schedule(kid, last);
  if (last) {
    if (f.replication_mode == VKF_REPL_SCHEDULING) {
      if (sync_capture_i* capture = _scenario->capture()) capture->change_suspend_state(_scenario_id, true);
      ZKTR_PRINT(TR_DEBUG, "No journal receiver to stop at journal time %" PRIu64 "\n", time);
    } else {
      _command_to(z_cmd::all_repl_during_sync_finish, 'P', 0, nullptr);
    }
  }
  return true;
}

bool rep_sync_manager_c::_remove_observer_all_repl_during_sync_finished() {
  if (!_observer) return true;
  sync_capture_i* capture = _scenario->capture();
  if (!capture) {
    _scenario->notifications().notify("CR00009", {});
    return false;
  }
  capture->remove_journal_observer(_scenario_id, _observer.get());
  _observer.reset();
  return true;
}
