#include "storage/fat_medium.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/disk_images.h"
#include "platform/process.h"
#include "platform/volume_facts.h"
#include "storage/vds.h"
#include "vds_model.h"

namespace plat::storage {

namespace {

constexpr uint32_t error_path_not_found = 3;
constexpr uint32_t error_write_fault = 29;
constexpr uint32_t error_disk_full = 112;
constexpr uint32_t error_unrecognized_volume = 1005;
constexpr int max_depth = 64;
constexpr size_t files_per_call = 64;

struct folder_s {
  std::string rel;  // "" for the root, else "a/b"
  std::vector<std::string> files;
  std::vector<std::string> subs;
  std::vector<uint64_t> sizes;  // of the files
};

bool walk(const std::string& host, const std::string& rel, int depth, std::vector<folder_s>* out) {
  if (depth > max_depth) return false;
  DIR* d = ::opendir(host.c_str());
  if (!d) return false;
  out->push_back({rel, {}, {}, {}});
  const size_t me = out->size() - 1;
  std::vector<std::string> subs;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::lstat((host + "/" + n).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subs.push_back(n);
    } else if (S_ISREG(st.st_mode)) {
      (*out)[me].files.push_back(n);
      (*out)[me].sizes.push_back(uint64_t(st.st_size));
    }
  }
  ::closedir(d);
  (*out)[me].subs = subs;
  for (const std::string& s : subs)
    if (!walk(host + "/" + s, rel.empty() ? s : rel + "/" + s, depth + 1, out)) return false;
  return true;
}

bool mtool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  process_c p;
  process_options_s o;
  o.capture = true;
  o.environment = {"MTOOLS_SKIP_CHECK=1"};
  uint32_t code = 1;
  if (!p.start(argv, o) || !p.wait(process_c::infinite) || !p.exit_code(&code)) return false;
  std::string text, err;
  p.take_output(&text, &err);
  if (out) *out = std::move(text);
  return code == 0;
}

}  // namespace

std::string fat_medium_image(std::string_view drive_root) {
  const std::string name = volume_fact(drive_root, "image");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
  const std::string file = storage_dir() + "/" + name;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return file;
}

uint32_t copy_tree_to_fat_medium(const std::string& host_folder, const std::string& image) {
  std::vector<folder_s> tree;
  if (!walk(host_folder, "", 0, &tree)) return error_path_not_found;
  std::set<std::string> wanted;
  for (const folder_s& f : tree) {
    const std::string at = "::/" + f.rel;
    // A folder already on the medium is kept (the tool answers 1 for it):
    // the listing below tells whether every one is there.
    if (!f.rel.empty()) {
      mtool({"/usr/bin/mmd", "-D", "s", "-i", image, at});
      wanted.insert(at + "/");
    }
    for (size_t i = 0; i < f.files.size(); i += files_per_call) {
      // -m: each file keeps its modification time (FAT holds it to 2 seconds).
      std::vector<std::string> argv{"/usr/bin/mcopy", "-o", "-m", "-i", image};
      for (size_t j = i; j < f.files.size() && j < i + files_per_call; ++j) {
        argv.push_back(host_folder + (f.rel.empty() ? "" : "/" + f.rel) + "/" + f.files[j]);
        wanted.insert((f.rel.empty() ? "::/" : at + "/") + f.files[j]);
      }
      argv.push_back(f.rel.empty() ? "::/" : at + "/");
      if (!mtool(argv)) return error_write_fault;
    }
  }
  // The listing of an empty root is a failure of the tool's.
  if (wanted.empty()) return 0;
  std::string listing;
  if (!mtool({"/usr/bin/mdir", "-/", "-b", "-i", image, "::/"}, &listing)) return error_write_fault;
  std::set<std::string> there;
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    there.insert(listing.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& w : wanted)
    if (!there.count(w)) return error_write_fault;
  return 0;
}

namespace {

std::string fat_at(const std::string& image, uint64_t offset) { return image + "@@" + std::to_string(offset); }

// Whether the FAT's root holds anything, hidden and system entries too (the
// tools' wildcard over an empty root is a failure).
bool root_holds_entries(const std::string& at, bool* any) {
  std::string listing;
  if (!mtool({"/usr/bin/mdir", "-a", "-b", "-i", at, "::/"}, &listing)) return false;
  *any = listing.find("::/") != std::string::npos;
  return true;
}

// Clusters the tree takes: each file's, and each folder's entries (a long
// name's entries counted for every name, the root's among the clusters too).
uint64_t clusters_of(const std::vector<folder_s>& tree, uint64_t unit) {
  const auto round_up = [&](uint64_t bytes) { return (bytes + unit - 1) / unit; };
  uint64_t n = 0;
  for (const folder_s& f : tree) {
    uint64_t entries = 2;
    for (const auto* names : {&f.files, &f.subs})
      for (const std::string& name : *names) entries += 1 + (name.size() + 12) / 13;
    n += std::max<uint64_t>(1, round_up(entries * 32));
    for (uint64_t size : f.sizes) n += round_up(size);
  }
  return n;
}

bool read_facts(const std::string& image, uint64_t offset, vds::file_system_facts_s* f) {
  return vds::detail::boot_sector_facts(image, offset, f) > 0 &&
         (f->type == vds::VDS_FST_FAT || f->type == vds::VDS_FST_FAT32) && f->unit_size;
}

}  // namespace

uint32_t replace_fat_tree(const std::string& host_folder, const std::string& image, uint64_t offset) {
  vds::file_system_facts_s f;
  if (!read_facts(image, offset, &f)) return error_unrecognized_volume;
  std::vector<folder_s> tree;
  if (!walk(host_folder, "", 0, &tree)) return error_path_not_found;
  // What does not fit is refused before the file system changes.
  if (clusters_of(tree, f.unit_size) > f.total_units) return error_disk_full;
  const std::string at = fat_at(image, offset);
  bool any = false;
  if (!root_holds_entries(at, &any)) return error_write_fault;
  // Everything of the root, hidden, system and read-only entries too, by the
  // tools' own wildcard: a name is never read as a pattern.
  if (any && !mtool({"/usr/bin/mdeltree", "-i", at, "::/*"})) return error_write_fault;
  return copy_tree_to_fat_medium(host_folder, at);
}

uint32_t copy_fat_tree_out(const std::string& image, uint64_t offset, const std::string& host_folder) {
  vds::file_system_facts_s f;
  if (!read_facts(image, offset, &f)) return error_unrecognized_volume;
  const std::string at = fat_at(image, offset);
  bool any = false;
  if (!root_holds_entries(at, &any)) return error_write_fault;
  if (any && !mtool({"/usr/bin/mcopy", "-s", "-n", "-m", "-i", at, "::/*", host_folder + "/"}))
    return error_write_fault;
  return 0;
}

}  // namespace plat::storage
