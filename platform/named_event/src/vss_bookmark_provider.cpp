#include "named_event/vss_bookmark_provider.h"

#include <mutex>
#include <set>
#include <string>

#include "named_event/named_event.h"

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
    bookmark.set();
    done.wait(done_limit_ms);
    return vss::VSS_OK;
  };
  vss::register_provider(vss::bookmark_provider_id(), on_commit, on_add);
}

void unregister_vss_bookmark_provider() { vss::unregister_provider(vss::bookmark_provider_id()); }

}  // namespace plat
