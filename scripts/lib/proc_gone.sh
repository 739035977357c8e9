# Whether a demonstration's process has ended, by its pid (sourced by
# scripts/ha_demo.sh and scripts/full_system_demo.sh): the caller keeps each
# pid's start in born as it starts it.
# A process's start (clock ticks after boot): its pid, once reaped, may be another's.
start_of() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $20}'; }
declare -A born=()
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
# Gone: no such process, a zombie (it answers kill -0) with no thread left, or its pid
# taken by another process. A zombie leader whose other threads still run is not gone
# (a wait would last as long as they do).
gone() {
  [ ! -e "/proc/$1" ] ||
    { [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $1}')" = Z ] && [ "$(threads_of "$1")" -le 1 ] 2>/dev/null; } ||
    { [ -n "${born[$1]:-}" ] && [ "$(start_of "$1")" != "${born[$1]}" ]; }
}
# Gone within the seconds: looked at five times a second.
ended_within() { # seconds pid
  local _
  for _ in $(seq $(($1 * 5))); do gone "$2" && return 0; sleep 0.2; done
  gone "$2"
}
