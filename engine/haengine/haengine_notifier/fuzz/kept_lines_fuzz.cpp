// The keeper's stored lines are a file on this host that a crash can cut or
// anyone can edit: each input line is one kept message as load_messages reads
// it back. Whatever they hold, the kept list stays in order of its ids, within
// the limit, and lists.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "haengine_notifier/notifier.h"
#include "transport/z_message.h"

namespace {

class lines_keeper_c : public notif_keeper_i {
 public:
  explicit lines_keeper_c(std::vector<std::string> lines) : _lines(std::move(lines)) {}
  void set_limit(uint32_t) override {}
  std::vector<std::string> load(bool, uint32_t) override { return _lines; }
  void store(bool, uint32_t, const std::string&) override {}
  void forget(bool, uint32_t) override {}
  uint64_t last_id() override { return 0; }
  void started(int) override {}

 private:
  std::vector<std::string> _lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t p = 0; p <= text.size();) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(p, e - p + (e < text.size() ? 1 : 0)));
    p = e + 1;
  }
  lines_keeper_c keeper(std::move(lines));
  notifier_options_s options;
  options.limit = 16;
  options.keeper = &keeper;
  notif_scenario_c entry(options);
  if (!entry.load_messages()) std::abort();
  if (entry.kept() > 16) std::abort();
  {
    std::lock_guard<std::mutex> l(entry.queue_lock());
    const auto all = entry._combined_locked();
    for (size_t i = 1; i < all.size(); ++i)
      if (all[i - 1]->sequential_id() > all[i]->sequential_id()) std::abort();
  }
  int64_t oldest = 0;
  std::vector<std::unique_ptr<z_data_c>> out;
  entry.message_list(0, &oldest, out);
  entry.remove();
  return 0;
}
