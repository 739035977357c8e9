#include "platform/program_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <system_error>

namespace plat {

namespace {

struct walk_s {
  uintptr_t page;
  size_t released = 0;
};

int release_object(dl_phdr_info* info, size_t, void* data) {
  auto* w = static_cast<walk_s*>(data);
  // The kernel's own object has no file to map its pages from again.
  if (info->dlpi_name && std::strncmp(info->dlpi_name, "linux-", 6) == 0) return 0;
  // The written-at-load range, read-only only after its relocation.
  uintptr_t relro_from = 0, relro_to = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_GNU_RELRO) {
      relro_from = info->dlpi_addr + p.p_vaddr;
      relro_to = relro_from + p.p_memsz;
    }
    // Code relocated in place: its pages are the process's own.
    if (p.p_type == PT_DYNAMIC) {
      for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + p.p_vaddr); d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return 0;
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD || (p.p_flags & PF_W) || p.p_memsz == 0) continue;
    // Whole pages inside the segment: an edge page may hold another segment's bytes.
    uintptr_t from = (info->dlpi_addr + p.p_vaddr + w->page - 1) & ~(w->page - 1);
    uintptr_t to = (info->dlpi_addr + p.p_vaddr + p.p_filesz) & ~(w->page - 1);
    if (relro_to > relro_from && from < relro_to && relro_from < to) continue;
    if (to <= from) continue;
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) w->released += to - from;
  }
  return 0;
}

}  // namespace

size_t release_program_pages() {
  walk_s w{static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE))};
  ::dl_iterate_phdr(release_object, &w);
  return w.released;
}

std::future<size_t> release_program_pages_beside() {
  try {
    return std::async(std::launch::async, release_program_pages);
  } catch (const std::system_error&) {
    std::promise<size_t> done;
    done.set_value(release_program_pages());
    return done.get_future();
  }
}

}  // namespace plat
