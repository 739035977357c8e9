// The host's virtual machines as the management side lists them: the
// inventory document "HYPERV" with one "VirtualMachine" per machine, its
// definition file, snapshot folder and files, virtual disks and networks,
// read from the CIM repository's virtualization classes (the namespace of
// the host's generation) and the Hyper-V writer's file list.
//
//   utl_stream_c inventory;
//   if (hyperv_mng_n::listvm(inventory, ha)) ...;   // ha: the items below each machine locked
#pragma once
#include <cstddef>
#include <cstdint>

class utl_stream_c;

namespace hyperv_mng_n {

// Machines, files a machine and networks a machine read at most.
inline constexpr size_t max_vms = 4096;
inline constexpr size_t max_vm_files = 65536;
inline constexpr size_t max_vm_networks = 256;

// The inventory (with its declaration) replaces out's text; false, out
// untouched, when the repository or the file list cannot be read.
bool listvm(utl_stream_c& out, bool ha);

// The Hyper-V writer's file list, "<vm_filelist><vm uuid=..><vm_file>path
// </vm_file>...</vm>...</vm_filelist>", of every machine (vm null or empty)
// or of one; replaces out's text. A negative HRESULT on failure.
int32_t get_vm_file_list(const char* vm, utl_stream_c& out);

}  // namespace hyperv_mng_n
