/*
 * Searches a folder, and on request its subfolders, for the INF that best fits one device. The
 * device's ids must be set first, in order of preference, because an id's position becomes the
 * rank. GetDriverInfo goes from the manufacturer entries to the model sections that suit the
 * processor and OS, then to the lines naming an id, and BetterMatch picks among the hits. The
 * helpers read the current INF path from a member, so an object handles one INF at a time.
 * StopFind ends a search early, and its flag holds until Reset.
 */
#include "devinject/driverfind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/fs.h"
#include "platform/inf.h"
#include "platform/profile.h"
#include "platform/utf.h"
#include "platform/volumes.h"

namespace devinject {

namespace {

constexpr DWORD key_list_chars = 1025;
constexpr DWORD section_list_chars = 4096;
constexpr DWORD driver_ver_chars = 1024;
constexpr size_t line_text_chars = 2048;

// Folds A to Z and nothing else, so comparisons do not depend on the locale.
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

std::u16string lowered(std::u16string s) {
  for (char16_t& c : s) c = lower(c);
  return s;
}

bool ieq(const std::u16string& a, const std::u16string& b) { return lowered(a) == lowered(b); }

// A decimal number's leading digits; a text that is none reads 0.
DWORD number(const std::u16string& s) {
  uint64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') break;
    v = std::min<uint64_t>(v * 10 + uint64_t(c - u'0'), 0xFFFFFFFFu);
  }
  return DWORD(v);
}

// The line's fields after its key, joined by ",", as SetupGetLineText gives them.
bool line_text(const plat::INFCONTEXT* ctx, std::u16string* out) {
  out->clear();
  const uint32_t n = plat::SetupGetFieldCount(ctx);
  for (uint32_t f = 1; f <= n; ++f) {
    std::u16string v;
    if (!plat::SetupGetStringFieldW(ctx, f, &v)) return false;
    if (f > 1) out->push_back(u',');
    out->append(v);
    if (out->size() >= line_text_chars) return false;
  }
  return true;
}

}  // namespace

CDriverFind::CDriverFind(DWORD arch, DWORD major, DWORD minor)
    : m_dwProcessorArchitecture(arch), m_dwMajorVersion(major), m_dwMinorVersion(minor) {}

CDriverFind::CDriverFind(DWORD arch, DWORD major, DWORD minor, ILogOutput* output)
    : m_dwProcessorArchitecture(arch), m_dwMajorVersion(major), m_dwMinorVersion(minor), m_log(output) {}

CDriverFind::~CDriverFind() = default;

// Splits zero-separated strings; length counts characters, not bytes. "A", 0, "B", 0, 0 with
// length 5 gives "A" and "B". Runs of zeros are stepped over up to length, so the rest of the
// buffer must be zero-filled, as the callers here arrange. A buffer that starts with a zero gives
// nothing.
void CDriverFind::save_buffer_into_vector(const char16_t* multi, DWORD length, std::vector<std::u16string>& out) {
  if (!multi || length == 0 || multi[0] == 0) return;
  DWORD at = 0;
  while (at < length) {
    if (multi[at] == 0) {
      ++at;
      continue;
    }
    DWORD end = at;
    while (end < length && multi[end] != 0) ++end;
    out.emplace_back(multi + at, end - at);
    at = end + 1;
  }
}

// Replaces the list, so it has to be called before AppendCompatibleHardwareIds. The appended ids
// then follow the hardware ids and get higher, less preferred ranks.
void CDriverFind::SetHardwareIds(const char16_t* multi, DWORD length) {
  m_vecHardwareId.clear();
  save_buffer_into_vector(multi, length, m_vecHardwareId);
}

void CDriverFind::AppendCompatibleHardwareIds(const char16_t* multi, DWORD length) {
  save_buffer_into_vector(multi, length, m_vecHardwareId);
}

void CDriverFind::SetHardwareIds(const std::vector<std::u16string>& ids) { m_vecHardwareId = ids; }

// The lock lets another thread call this during a search. The search looks at the flag between
// files and folders, so an INF already being read is finished first.
void CDriverFind::StopFind() {
  std::lock_guard<std::mutex> g(m_cs);
  m_bStop = 1;
}

// Has to be called before a new search on a stopped object, or FindBestDriverUnderDirectory
// returns null at once.
void CDriverFind::Reset() {
  std::lock_guard<std::mutex> g(m_cs);
  m_bStop = 0;
}

int CDriverFind::IsStopped() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_bStop;
}

// Empty pieces are dropped, so ".6.1" split at "." gives "6" and "1". The position of a piece
// therefore counts non-empty pieces, not delimiters.
void CDriverFind::split_string(const std::u16string& text, const std::u16string& delimiter,
                               std::vector<std::u16string>& out) {
  if (text.empty()) return;
  if (delimiter.empty()) {
    out.push_back(text);
    return;
  }
  size_t from = 0;
  while (true) {
    const size_t at = text.find(delimiter, from);
    const std::u16string piece = text.substr(from, at == std::u16string::npos ? std::u16string::npos : at - from);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::u16string::npos) return;
    from = at + 1;
  }
}

void CDriverFind::trim_text(std::u16string& text, std::u16string chars) {
  const size_t last = text.find_last_not_of(chars);
  // Text made up entirely of trimmed characters is handled here, so the search for the first kept
  // character below is sure to find one.
  if (last == std::u16string::npos) {
    text.clear();
    return;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(chars));
}

void CDriverFind::dump_driver(const _DriverInfo* d) {
  if (!d) return;
  log(2, u"====== Found driver ======");
  log(2, u" INF File:      %s", d->InfFile);
  log(2, u" Version:       %s", d->Version);
  log(2, u" Date:          %s", d->Date);
  log(2, u" Section:       %s", d->Section);
  log(2, u" Rank:          %d", d->Rank);
  log(2, u" Major Version: %ld", d->MajorVersion);
  log(2, u" Minor Version: %ld", d->MinorVersion);
  log(2, u" Hardware ID:   %s", d->HardwareId);
}

// Returns 1 if a is preferred to b. The first difference decides: lower rank, higher major, higher
// minor, later date, then version. A null a gives 0 whatever b is. The test for a's date comes
// first, so two drivers without dates also give 0, and callers rely on these results to settle
// ties.
int CDriverFind::BetterMatch(const _DriverInfo* a, const _DriverInfo* b) {
  if (!a) return 0;
  if (!b) return 1;
  if (a->Rank != b->Rank) return a->Rank < b->Rank;
  if (a->MajorVersion != b->MajorVersion) return a->MajorVersion > b->MajorVersion;
  if (a->MinorVersion != b->MinorVersion) return a->MinorVersion > b->MinorVersion;
  if (a->Date.empty()) return 0;
  if (b->Date.empty()) return 1;
  std::vector<std::u16string> da, db;
  split_string(a->Date, u"/", da);
  split_string(b->Date, u"/", db);
  if (da.size() != 3) return 0;
  if (db.size() != 3) return 1;
  // Dates are written month/day/year, so index 2 is compared first. "01/05/2007" beats
  // "12/30/2006" because 2007 is greater than 2006, and the months are not reached.
  for (size_t piece : {size_t(2), size_t(0), size_t(1)}) {  // year, month, day
    const DWORD x = number(da[piece]), y = number(db[piece]);
    if (x != y) return x > y;
  }
  // Equal versions give 1, so on a full tie a is kept.
  return lowered(a->Version) >= lowered(b->Version) ? 1 : 0;
}

// Reads the version from the section name: "Intel.NTamd64.6.1" gives 6 and 1, and
// "Intel.NTamd64.6" gives 6 and 0. A name with at most two pieces, such as "Intel.NTx86", counts
// as 5.0.
void CDriverFind::get_match_os_version(std::u16string section, DWORD& major, DWORD& minor) {
  trim_text(section, u" ");
  std::vector<std::u16string> pieces;
  split_string(section, u".", pieces);
  if (pieces.size() > 2) {
    major = number(pieces[2]);
    minor = pieces.size() > 3 ? number(pieces[3]) : 0;
  } else {
    major = 5;
    minor = 0;
  }
}

// Tells whether a section belongs to the manufacturer's base name and suits the target. The bare
// name and the ".nt" form fit any processor; other forms need the suffix of the target's
// processor, and a processor without one is refused.
int CDriverFind::is_inf_mode_section_matched(std::u16string section, std::u16string base) {
  section = lowered(section);
  base = lowered(base);
  if (section == base || section == base + u".nt") return 1;
  std::u16string decorated;
  switch (m_dwProcessorArchitecture) {
    case 0: decorated = base + u".ntx86"; break;
    case 6: decorated = base + u".ntia64"; break;
    case 9: decorated = base + u".ntamd64"; break;
    default: return 0;
  }
  if (section == decorated) return 1;
  if (decorated.size() >= section.size() || section.compare(0, decorated.size(), decorated) != 0) return 0;
  std::vector<std::u16string> pieces;
  split_string(section.substr(decorated.size()), u".", pieces);
  if (pieces.empty()) return 1;
  const DWORD major = number(pieces[0]);
  // A section version is the lowest system it serves. For target 6.0, ".5.2" passes because 5 is
  // below 6, whatever the minor number, while ".6.1" fails because 1 is above 0.
  if (major < m_dwMajorVersion) return 1;
  if (major > m_dwMajorVersion) return 0;
  return pieces.size() < 2 || number(pieces[1]) <= m_dwMinorVersion ? 1 : 0;
}

void CDriverFind::get_manufactures_list(std::vector<std::u16string>& out) {
  std::vector<char16_t> keys(key_list_chars, 0);
  // A null key asks for the names of all keys in the section, separated by zeros. The values are
  // then read one by one.
  plat::get_private_profile_string(u"manufacturer", nullptr, u"", keys.data(), key_list_chars,
                                   m_strInfFile.c_str());
  std::vector<std::u16string> names;
  save_buffer_into_vector(keys.data(), key_list_chars, names);
  for (const std::u16string& k : names) {
    std::vector<char16_t> value(key_list_chars, 0);
    plat::get_private_profile_string(u"manufacturer", k.c_str(), u"", value.data(), key_list_chars,
                                     m_strInfFile.c_str());
    std::u16string v(value.data());
    if (v.empty()) continue;
    // The part before the first comma is the base name: "Intel,NTamd64.6.1" gives "Intel". The
    // decorations after it are not used, since the matching sections are looked up in the file
    // itself.
    v = v.substr(0, v.find(u','));
    trim_text(v, u" ");
    if (!v.empty()) out.push_back(v);
  }
}

void CDriverFind::get_matched_sections_list(const std::vector<std::u16string>& bases,
                                            std::vector<std::u16string>& out) {
  std::vector<char16_t> list(section_list_chars, 0);
  // With section and key both null, the call lists the file's section names.
  plat::get_private_profile_string(nullptr, nullptr, u"", list.data(), section_list_chars, m_strInfFile.c_str());
  std::vector<std::u16string> sections;
  save_buffer_into_vector(list.data(), section_list_chars, sections);
  for (const std::u16string& b : bases)
    for (const std::u16string& s : sections)
      if (is_inf_mode_section_matched(s, b) == 1) out.push_back(s);
}

// Returns a new object for the first hit in the section, or null; the caller must delete it. Date,
// Version and InfFile are still empty in it, and GetDriverInfo fills them for the winner.
_DriverInfo* CDriverFind::get_matched_information(const std::u16string& section) {
  plat::HINF inf = plat::SetupOpenInfFileW(m_strInfFile.c_str(), nullptr, plat::INF_STYLE_WIN4, nullptr);
  if (!inf) return nullptr;
  std::vector<std::vector<std::u16string>> lines;
  const long count = plat::SetupGetLineCountW(inf, section.c_str());
  for (long i = 0; i < count; ++i) {
    plat::INFCONTEXT ctx;
    std::u16string text;
    if (!plat::SetupGetLineByIndexW(inf, section.c_str(), uint32_t(i), &ctx) || !line_text(&ctx, &text)) continue;
    std::vector<std::u16string> fields;
    split_string(text, u",", fields);
    for (std::u16string& f : fields) trim_text(f, u" ");
    // The fields are copied out so that the INF can be closed before matching, which leaves one
    // place to close it whatever the outcome.
    lines.push_back(std::move(fields));
  }
  plat::SetupCloseInfFile(inf);
  // The exact pass, then the prefix pass (an INF id without the device's
  // subsystem part).
  for (const bool exact : {true, false})
    for (const auto& fields : lines)
      for (const std::u16string& f : fields)
        for (size_t r = 0; r < m_vecHardwareId.size(); ++r) {
          const std::u16string& id = m_vecHardwareId[r];
          const bool hit = exact ? ieq(f, id) : !f.empty() && id.compare(0, f.size(), f) == 0;
          if (!hit) continue;
          auto* d = new _DriverInfo;
          // The rank is the index of the device id that matched: 0 for the first hardware id, and
          // higher for later ones and the compatible ids appended after them.
          d->Rank = int(r);
          d->HardwareId = id;
          d->Section = section;
          get_match_os_version(section, d->MajorVersion, d->MinorVersion);
          return d;
        }
  return nullptr;
}

// Returns the best match within one INF, or null if the file cannot be reached, names no
// manufacturer, or has no suitable section or line. The caller owns the object. Setting
// m_strInfFile comes first because the helpers below read it.
_DriverInfo* CDriverFind::GetDriverInfo(const std::u16string& inf) {
  m_strInfFile = inf;
  log(4, u"CDriverFind::GetDriverInfo : file name [%s]", m_strInfFile);
  std::string host;
  if (!plat::map_engine_path(plat::utf16_to_utf8(m_strInfFile), &host, false) || ::access(host.c_str(), F_OK) != 0) {
    log(0, u"CDriverFind::GetDriverInfo : INF file is inaccessible");
    return nullptr;
  }
  std::vector<std::u16string> bases;
  get_manufactures_list(bases);
  if (bases.empty()) {
    log(4, u"CDriverFind::GetDriverInfo : Could not get manufacturers list.");
    return nullptr;
  }
  std::vector<std::u16string> sections;
  get_matched_sections_list(bases, sections);
  if (sections.empty()) {
    log(4, u"CDriverFind::GetDriverInfo : The INF file did not match the specific hardware");
    return nullptr;
  }
  std::unique_ptr<_DriverInfo> best;
  for (const std::u16string& s : sections) {
    std::unique_ptr<_DriverInfo> d(get_matched_information(s));
    // No dates are filled in yet, so rank and section version decide here, and on a tie
    // BetterMatch gives 0 and the earlier section stays.
    if (d && BetterMatch(d.get(), best.get())) best = std::move(d);
  }
  if (!best) {
    log(4, u"CDriverFind::GetDriverInfo : Did not find macthed information");
    return nullptr;
  }
  best->InfFile = m_strInfFile;
  // The version entry belongs to the whole INF, so it is read once, after the winner is known.
  // "06/21/2006,6.1.7600.16385" gives the date and then the version. If it is missing, the driver
  // is still returned with both fields empty.
  std::vector<char16_t> ver(driver_ver_chars, 0);
  plat::get_private_profile_string(u"Version", u"driverver", u"", ver.data(), driver_ver_chars,
                                   m_strInfFile.c_str());
  std::u16string text(ver.data());
  trim_text(text, u" ");
  std::vector<std::u16string> pieces, kept;
  split_string(text, u",", pieces);
  for (const std::u16string& p : pieces)
    if (p.find_first_not_of(u' ') != std::u16string::npos) kept.push_back(p);
  if (kept.empty()) log(4, u"CDriverFind::GetDriverInfo : Failed to get driver version");
  if (!kept.empty()) best->Date = kept[0];
  if (kept.size() > 1) best->Version = kept[1];
  dump_driver(best.get());
  return best.release();
}

// Looks at the INFs of this folder first and then, if asked, at the subfolders through itself. The
// result belongs to the caller. A folder that cannot be listed is treated as empty.
_DriverInfo* CDriverFind::FindBestDriverUnderDirectory(std::u16string folder, int recursive) {
  if (IsStopped() || folder.empty()) return nullptr;
  log(4, u"CDriverFind::FindBestDriverUnderDirectory : %s", folder);
  if (folder.back() != u'\\') folder.push_back(u'\\');
  std::string host;
  std::vector<std::string> names;
  if (!plat::map_engine_path(plat::utf16_to_utf8(folder), &host, false) ||
      !plat::fs().list_dir(host.c_str(), &names))
    names.clear();
  // The order NTFS lists a folder in: by name, without regard to case.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::u16string la = lowered(plat::utf8_to_utf16(a)), lb = lowered(plat::utf8_to_utf16(b));
    return la != lb ? la < lb : a < b;
  });
  std::unique_ptr<_DriverInfo> best;
  // Takes ownership of the found driver and frees the loser. The current best is passed as a, so a
  // later driver that ties with it on date and version too does not replace it. With no best yet,
  // BetterMatch gives 0 and the first find is taken.
  auto merge = [&](_DriverInfo* found) {
    std::unique_ptr<_DriverInfo> d(found);
    if (d && !BetterMatch(best.get(), d.get())) best = std::move(d);
  };
  std::vector<std::u16string> subfolders;
  for (const std::string& n : names) {
    const std::u16string name = plat::utf8_to_utf16(n);
    struct stat st {};
    // Links are not followed: a link to a folder above would never end.
    if (::lstat((host + "/" + n).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subfolders.push_back(folder + name);
      continue;
    }
    if (IsStopped()) break;
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || !ieq(name.substr(dot), u".inf")) continue;
    _DriverInfo* d = GetDriverInfo(folder + name);
    dump_driver(d);
    merge(d);
  }
  if (!recursive) return best.release();
  // A stop noticed here discards what this folder yielded, whereas one noticed between subfolders
  // below still returns the best found so far.
  if (IsStopped()) return nullptr;
  for (const std::u16string& sub : subfolders) {
    if (IsStopped()) break;
    merge(FindBestDriverUnderDirectory(sub, recursive));
  }
  return best.release();
}

}  // namespace devinject
