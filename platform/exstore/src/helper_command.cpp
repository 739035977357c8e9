// The helper's reading of one command line: words, then switches with their
// values. The engine is the only writer, yet the file is read as any outside
// input: bounded, every word checked.
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "exstore/helper.h"

namespace exstore::helper {
namespace {

struct hcmd_word_s {
  std::string text;
  bool quoted = false;
};

bool hcmd_split(std::string_view line, std::vector<hcmd_word_s>* words, std::string* why) {
  size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      *why = "control character in the command";
      return false;
    }
    hcmd_word_s w;
    if (c == '"') {
      const size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) {
        *why = "unended quote";
        return false;
      }
      w.text = std::string(line.substr(i + 1, end - i - 1));
      w.quoted = true;
      i = end + 1;
    } else {
      size_t end = i;
      while (end < line.size() && line[end] != ' ' && line[end] != '"') ++end;
      w.text = std::string(line.substr(i, end - i));
      i = end;
    }
    for (const char ch : w.text)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
        *why = "control character in the command";
        return false;
      }
    words->push_back(std::move(w));
  }
  return true;
}

struct hcmd_verb_s {
  const char* text;
  verb_e verb;
  bool quoted_file;  // the verb's value is the quoted path
};

constexpr hcmd_verb_s hcmd_verbs[] = {
    {"-save_xml_info", verb_e::save_info, true},  {"-exch_autoconfig", verb_e::autoconfig, true},
    {"-c", verb_e::adjust_db, false},             {"-m", verb_e::mount, false},
    {"-mount_status", verb_e::mount_status, true}, {"-z", verb_e::fix_pf, false},
    {"-is_switch_dns", verb_e::is_switch_dns, true}, {"-redirect_url", verb_e::redirect_url, true},
};

}  // namespace

const char* verb_text(verb_e verb) {
  for (const hcmd_verb_s& v : hcmd_verbs)
    if (v.verb == verb) return v.text;
  return "";
}

bool parse_command(std::string_view line, command_s* out, std::string* why) {
  *out = command_s{};
  if (line.size() > max_command_bytes) {
    *why = "command too long";
    return false;
  }
  std::vector<hcmd_word_s> words;
  if (!hcmd_split(line, &words, why)) return false;
  bool have_verb = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    auto value = [&](std::string* into) {
      if (i + 1 >= words.size() || (!words[i + 1].quoted && words[i + 1].text.rfind('-', 0) == 0)) {
        *why = "no value for " + w;
        return false;
      }
      *into = words[++i].text;
      return true;
    };
    const hcmd_verb_s* verb = nullptr;
    if (!words[i].quoted)
      for (const hcmd_verb_s& v : hcmd_verbs)
        if (w == v.text) verb = &v;
    if (verb) {
      if (have_verb) {
        *why = "a second request in one command";
        return false;
      }
      have_verb = true;
      out->verb = verb->verb;
      std::string v;
      if (verb->quoted_file) {
        if (!value(&out->file)) return false;
        if (!words[i].quoted || out->file.empty()) {
          *why = std::string("no quoted path for ") + verb->text;
          return false;
        }
      } else if (verb->verb == verb_e::adjust_db) {
        if (!value(&v)) return false;
        if (v != "pub" && v != "mail") {
          *why = "unknown store kind " + v;
          return false;
        }
        out->public_store = v == "pub";
      } else if (verb->verb == verb_e::mount) {
        if (!value(&v)) return false;
        if (v != "mount" && v != "unmount") {
          *why = "unknown mount request " + v;
          return false;
        }
        out->mount = v == "mount";
      }
      continue;
    }
    if (words[i].quoted) {
      *why = "unexpected quoted word";
      return false;
    }
    bool ok = true;
    if (w == "-s") {
      ok = value(&out->source);
    } else if (w == "-t") {
      ok = value(&out->target);
    } else if (w == "-g") {
      ok = value(&out->group);
      out->has_group = true;
    } else if (w == "-sn") {
      ok = value(&out->source_name);
    } else if (w == "-tn") {
      ok = value(&out->target_name);
    } else if (w == "-foreign_fqn") {
      ok = value(&out->foreign_fqn);
    } else if (w == "-num") {
      std::string n;
      ok = value(&n);
      if (ok) {
        const auto r = std::from_chars(n.data(), n.data() + n.size(), out->number);
        if (r.ec != std::errc() || r.ptr != n.data() + n.size()) {
          *why = "bad number " + n;
          return false;
        }
      }
    } else if (w == "-autoconfig") {
      out->autoconfig = true;
    } else if (w == "-exclude_public") {
      out->exclude_public = true;
    } else if (w == "-S") {
      out->store_only = true;
    } else {
      *why = "unknown switch " + w;
      return false;
    }
    if (!ok) return false;
  }
  if (!have_verb) {
    *why = "no request";
    return false;
  }
  // The server each request acts on.
  const bool needs_source = out->verb != verb_e::mount && out->verb != verb_e::mount_status;
  const bool needs_target = out->verb != verb_e::save_info && out->verb != verb_e::autoconfig;
  if ((needs_source && out->source.empty()) || (needs_target && out->target.empty())) {
    *why = std::string("no server for ") + verb_text(out->verb);
    return false;
  }
  return true;
}

}  // namespace exstore::helper
