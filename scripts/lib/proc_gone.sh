# Whether a demonstration's process has ended, by its pid (sourced by
# scripts/ha_demo.sh and scripts/full_system_demo.sh): the caller keeps each
# pid's start in born as it starts it.
# Read by the shell itself, without a tool started: the demonstrations look at their
# processes in every poll of their waits, where a pipeline a look costs the most CPU.
# The fields of /proc/<pid>/stat after the program's name (which may hold ") "), into proc_stat.
read_stat() {
  local line
  proc_stat=()
  { IFS= read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  IFS=' ' read -r -a proc_stat <<<"${line##*) }"
}
# A process's start (clock ticks after boot): its pid, once reaped, may be another's.
start_of() { local proc_stat; read_stat "$1" && echo "${proc_stat[19]}"; }
declare -A born=()
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
# Gone: no such process, a zombie (it answers kill -0) with no thread left, or its pid
# taken by another process. A zombie leader whose other threads still run is not gone
# (a wait would last as long as they do).
gone() {
  local proc_stat
  [ ! -e "/proc/$1" ] && return 0
  read_stat "$1"
  { [ "${proc_stat[0]:-}" = Z ] && [ "$(threads_of "$1")" -le 1 ] 2>/dev/null; } ||
    { [ -n "${born[$1]:-}" ] && [ "${proc_stat[19]:-}" != "${born[$1]}" ]; }
}
# Gone within the seconds: looked at five times a second.
ended_within() { # seconds pid
  local _
  for _ in $(seq $(($1 * 5))); do gone "$2" && return 0; sleep 0.2; done
  gone "$2"
}
