// The detail items and the summary of an XML report's text, for tests that read
// the reports engines filed.
#pragma once
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace ha_test {

struct report_item_s {
  std::string event;
  std::string path;
  std::string new_path;
  int64_t bytes = -1;  // -1: none written
};

// Walks the text from one match to the next, so items come out in document order and text without
// items gives an empty vector. A child element that is absent leaves its field at the default.
inline std::vector<report_item_s> report_items(const std::string& text) {
  // The lazy body stops at the first closing tag, so neighbouring items don't merge; [\s\S] is
  // used because a dot would not cross line breaks.
  static const std::regex item("<item event=\"([^\"]*)\"[^>]*>([\\s\\S]*?)</item>");
  static const std::regex bytes("<bytes>(-?\\d+)</bytes>");
  static const std::regex path("<filepath>([^<]*)</filepath>");
  static const std::regex new_path("<new_filepath>([^<]*)</new_filepath>");
  std::vector<report_item_s> out;
  for (auto i = std::sregex_iterator(text.begin(), text.end(), item); i != std::sregex_iterator(); ++i) {
    report_item_s r;
    r.event = (*i)[1];
    // A named copy, because the matches in m point into the string that was searched.
    const std::string body = (*i)[2];
    std::smatch m;
    if (std::regex_search(body, m, bytes)) r.bytes = std::stoll(m[1]);
    if (std::regex_search(body, m, path)) r.path = m[1];
    if (std::regex_search(body, m, new_path)) r.new_path = m[1];
    out.push_back(r);
  }
  return out;
}

// The summary's "was_changed" and its children's texts by tag.
inline std::map<std::string, std::string> report_summary(const std::string& text) {
  std::map<std::string, std::string> out;
  const size_t at = text.find("<summary");
  if (at == std::string::npos) return out;
  // Without a closing tag the count is still huge, and substr cuts it at the end of the text.
  const std::string summary = text.substr(at, text.find("</summary>", at) - at);
  static const std::regex changed("^<summary was_changed=\"([^\"]*)\"");
  // Matches leaf elements without attributes: <a><b>5</b></a> yields b = 5 and nothing for a. A
  // repeated tag keeps its last text.
  static const std::regex child("<(\\w+)>([^<]*)</\\1>");
  std::smatch m;
  if (std::regex_search(summary, m, changed)) out["was_changed"] = m[1];
  for (auto c = std::sregex_iterator(summary.begin(), summary.end(), child); c != std::sregex_iterator(); ++c)
    out[(*c)[1]] = (*c)[2];
  return out;
}

}  // namespace ha_test
