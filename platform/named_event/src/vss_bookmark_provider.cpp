#include "named_event/vss_bookmark_provider.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "named_event/named_event.h"
#include "platform/clock.h"
#include "platform/host_root.h"

namespace plat {

namespace {

struct bookmark_sets_s {
  std::mutex lock;
  std::set<std::string> sets;  // sets whose volumes were added while the requestor event existed
};
bookmark_sets_s& bookmark_sets() {
  static auto* s = new bookmark_sets_s;
  return *s;
}

// "bookmark_provider_silent_ms" of the host's VSS settings: how long a silent
// provider holds the commit; -1 when it signals.
int64_t silent_ms() {
  std::ifstream in(host_path("vss/settings.cfg"));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.erase(0, 1);
    if (key != "bookmark_provider_silent_ms") continue;
    const long long ms = std::strtoll(line.c_str() + eq + 1, nullptr, 10);
    return ms < 0 ? 0 : ms > 86'400'000 ? 86'400'000 : ms;
  }
  return -1;
}

}  // namespace

void register_vss_bookmark_provider(uint32_t done_limit_ms) {
  auto on_add = [](const vss::id_s& set, std::string_view) {
    named_event_c requestor;
    if (requestor.open_existing(bookmark_requestor_event)) {
      std::lock_guard g(bookmark_sets().lock);
      bookmark_sets().sets.insert(set.text());
    }
    return vss::VSS_OK;
  };
  auto on_commit = [done_limit_ms](const vss::id_s& set, const std::vector<std::string>&) {
    {
      std::lock_guard g(bookmark_sets().lock);
      if (bookmark_sets().sets.erase(set.text()) == 0) return vss::VSS_OK;
    }
    // A requestor that made no events for the set takes no bookmark: go on.
    named_event_c bookmark, done;
    const std::string name = "Global\\" + set.text();
    if (!bookmark.open_existing(name) || !done.open_existing(name + "_DONE")) return vss::VSS_OK;
    if (const int64_t silent = silent_ms(); silent >= 0) {
      // Never signals; holds the commit on the installed clock, then tells
      // in the call log whether the requestor answered all the same.
      sleep_for_ms(silent);
      const std::string log = host_path("vss/calls.log");
      if (done.is_set() && std::ifstream(log)) std::ofstream(log, std::ios::app) << "BookmarkDoneWhileSilent\n";
      return vss::VSS_OK;
    }
    bookmark.set();
    done.wait(done_limit_ms);
    return vss::VSS_OK;
  };
  vss::register_provider(vss::bookmark_provider_id(), on_commit, on_add);
}

void unregister_vss_bookmark_provider() { vss::unregister_provider(vss::bookmark_provider_id()); }

}  // namespace plat
