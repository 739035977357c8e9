// libdevcollect.so is the static library whole; this source only gives the
// shared object a translation unit of its own.
namespace {
[[maybe_unused]] constexpr int devcollect_so_anchor = 0;
}
