# Shared by the bench scripts (sourced, never run by bench/run): timing of
# whole processes and the test relay in front of the local MariaDB.
# Callers set $tmp (a scratch directory) and $runs first.

# best_of <label> <command...>: the smallest wall time and the largest peak
# RSS of $runs runs (needs /usr/bin/time).
best_of() {
  local label="$1" best_s="" peak_kb=0 i s kb
  shift
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -v -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { echo "$label: failed: $(head -c 300 "$tmp/err")"; return; }
    s="$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); t = 0; for (j = 1; j <= n; j++) t = t * 60 + p[j]; print t}' "$tmp/time")"
    kb="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time")"
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s="$s"; fi
    [ "$kb" -gt "$peak_kb" ] && peak_kb="$kb"
  done
  printf '%-40s %8.2f s %10.1f MiB\n' "$label" "$best_s" "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')"
}

# start_relay <sql_relay binary> <upstream host:port> <relay args...>: starts
# the relay in the background; sets relay_pid and rport. Stop it with stop_relay.
start_relay() {
  local bin="$1" upstream="$2"
  shift 2
  rm -f "$tmp/port"
  "$bin" --upstream "$upstream" --port-file "$tmp/port" "$@" >/dev/null &
  relay_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
  rport="$(cat "$tmp/port" 2>/dev/null)"
  [ -n "$rport" ]
}
stop_relay() {
  [ -n "${relay_pid:-}" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  relay_pid=""
}

# write_cluster_config <file> <port> <sys user> <sys password>: a cluster
# configuration with one local node whose database is 127.0.0.1:<port>.
write_cluster_config() {
  cat >"$1" <<YAML
vxcluster:
  db_host: 127.0.0.1
  db_port: $2
  tenant_sys: {user: '$3', password: '$4'}
  servers:
    nodes:
      - ip: 127.0.0.1
        ssh_type: local
YAML
}

# Every comparison runs at least this many pairs, whatever a caller asks:
# fewer give a median that one noisy pair moves. VXDIAG_BENCH_MIN_PAIRS
# lowers the floor for a quick look (the figures then say how many pairs).
_paired_count() {  # <asked>: prints the pairs to run
  local floor="${VXDIAG_BENCH_MIN_PAIRS:-15}" asked="$1"
  [[ "$asked" =~ ^[0-9]+$ ]] || asked=0
  [[ "$floor" =~ ^[0-9]+$ ]] || floor=15
  echo $((asked > floor ? asked : floor))
}

# _paired_record <label> <status> <fields...>: one line for bench/run's summary
# table in the file VXDIAG_BENCH_RESULTS names (nothing when it is unset):
#   vxbench1 TAB <script> TAB <label> TAB ok TAB <pairs> TAB <median ratio> TAB
#     <min> TAB <max> TAB <A s> TAB <B s> TAB <A CPU s> TAB <B CPU s>
#   vxbench1 TAB <script> TAB <label> TAB failed TAB <reason>
# (a CPU figure that was not measured is "-"). Tabs and line breaks in the
# texts become spaces.
_paired_record() {
  [ -n "${VXDIAG_BENCH_RESULTS:-}" ] || return 0
  local script="${VXDIAG_BENCH_SCRIPT:-$(basename "$0")}" f out=""
  for f in "$script" "$@"; do
    f="${f//$'\t'/ }"; f="${f//$'\n'/ }"
    out+="${out:+$'\t'}$f"
  done
  printf 'vxbench1\t%s\n' "$out" >>"$VXDIAG_BENCH_RESULTS"
}

# _paired_refuse <label> <why>: says why there is no ratio and records it.
_paired_refuse() {
  echo "$1: no ratio: $2"
  _paired_record "$1" failed "$2"
  return 1
}

# paired <label> <pairs> <command A> <command B> [<check A> [<check B>]]:
# runs the two shell command lines alternately (A then B, then B then A, ...)
# <pairs> times (at least 15, see _paired_count), so both see the same
# machine load, and prints the median of the per-pair ratios A/B with their
# min and max, the median wall time and the median CPU time (user + system of
# the processes the line ran) of each side. First each side runs once
# untimed and its check line (when given) must succeed: a command that exits
# 0 without doing the work is no run to time, so a failed check ends the
# comparison with the check's own words and no ratio; so does a side that
# fails in any pair. Each line runs through `eval` in this shell, as typed at
# a prompt (shell functions work; a line that changes the shell, with cd say,
# belongs in a subshell or a script), timed with the shell's own clock so
# that no helper process is counted on either side. The helpers' own
# variables start with "_p", so a function a line calls cannot change their
# counting. Sets PAIRED_RATIO, PAIRED_A, PAIRED_B, PAIRED_CPU_A, PAIRED_CPU_B.
paired() {
  local label="$1" cmd_a="$3" cmd_b="$4" check_a="${5:-}" check_b="${6:-}" _pi _ps ta tb ca cb
  local pairs
  pairs=$(_paired_count "$2")
  local -a times_a=() times_b=() cpu_a=() cpu_b=()
  _paired_children_cpu() {  # sets _paired_cpu_us: the children's user + system microseconds so far
    local line u s
    times >"$tmp/paired_times"
    { read -r line; read -r u s; } <"$tmp/paired_times"
    _paired_us_of "$u"; _paired_cpu_us=$_paired_v
    _paired_us_of "$s"; _paired_cpu_us=$((_paired_cpu_us + _paired_v))
  }
  _paired_us_of() {  # 1m2.345s -> _paired_v in microseconds (no subshell: its CPU would count)
    local v="${1%s}" m sec whole frac
    m="${v%%m*}"; sec="${v#*m}"
    whole="${sec%.*}"; frac="${sec#*.}000000"
    _paired_v=$(( (10#$m * 60 + 10#$whole) * 1000000 + 10#${frac:0:6} ))
  }
  _paired_time() {  # sets _paired_us and _paired_cpu
    local t0 t1 c0
    _paired_children_cpu; c0=$_paired_cpu_us
    t0=$EPOCHREALTIME
    eval "$1" >/dev/null 2>"$tmp/paired_err" || return 1
    t1=$EPOCHREALTIME
    _paired_children_cpu
    _paired_us=$(( ${t1/./} - ${t0/./} ))
    _paired_cpu=$(( _paired_cpu_us - c0 ))
  }
  _paired_side_failed() {  # <side>
    _paired_refuse "$label" "$1 failed: $(head -c 300 "$tmp/paired_err" | tr '\n' ' ')"
  }
  # The untimed first run of each side, and its output check.
  for _ps in A B; do
    local _pcmd="$cmd_a" _pcheck="$check_a"
    [ "$_ps" = B ] && _pcmd="$cmd_b" _pcheck="$check_b"
    _paired_time "$_pcmd" || { _paired_side_failed "$_ps"; return 1; }
    if [ -n "$_pcheck" ]; then
      local _pwhy
      _pwhy=$(eval "$_pcheck" 2>&1) ||
        { _paired_refuse "$label" "$_ps did not do the work: ${_pwhy:-its output check failed}"; return 1; }
    fi
  done
  for ((_pi = 0; _pi < pairs; _pi++)); do
    if ((_pi % 2 == 0)); then
      _paired_time "$cmd_a" || { _paired_side_failed A; return 1; }
      ta=$_paired_us ca=$_paired_cpu
      _paired_time "$cmd_b" || { _paired_side_failed B; return 1; }
      tb=$_paired_us cb=$_paired_cpu
    else
      _paired_time "$cmd_b" || { _paired_side_failed B; return 1; }
      tb=$_paired_us cb=$_paired_cpu
      _paired_time "$cmd_a" || { _paired_side_failed A; return 1; }
      ta=$_paired_us ca=$_paired_cpu
    fi
    times_a+=("$ta"); times_b+=("$tb"); cpu_a+=("$ca"); cpu_b+=("$cb")
  done
  # One line per pair: A's and B's wall and CPU microseconds.
  local stats
  stats=$(for ((_pi = 0; _pi < pairs; _pi++)); do
    echo "${times_a[_pi]} ${times_b[_pi]} ${cpu_a[_pi]} ${cpu_b[_pi]}"
  done | awk "$_paired_awk_median"'
    { n++; a[n] = $1; b[n] = $2; x[n] = $3; y[n] = $4; r[n] = ($2 > 0 ? $1 / $2 : 0)
      if (n == 1 || r[n] < lo) lo = r[n]; if (n == 1 || r[n] > hi) hi = r[n] }
    END { printf "%.4f %.4f %.4f %.6f %.6f %.4f %.4f", median(r, n), lo, hi, median(a, n) / 1e6, median(b, n) / 1e6,
          median(x, n) / 1e6, median(y, n) / 1e6 }')
  local med_r min_r max_r med_a med_b med_ca med_cb
  read -r med_r min_r max_r med_a med_b med_ca med_cb <<<"$stats"
  printf '%-44s ratio %6.2fx (min %.2f, max %.2f over %d pairs)  A %.4f s  B %.4f s  CPU A %.3f s  B %.3f s\n' \
    "$label" "$med_r" "$min_r" "$max_r" "$pairs" "$med_a" "$med_b" "$med_ca" "$med_cb"
  _paired_record "$label" ok "$pairs" "$med_r" "$min_r" "$max_r" "$med_a" "$med_b" "$med_ca" "$med_cb"
  PAIRED_RATIO=$med_r PAIRED_A=$med_a PAIRED_B=$med_b PAIRED_CPU_A=$med_ca PAIRED_CPU_B=$med_cb
}

# The awk function both comparisons take their medians with.
_paired_awk_median='
    function median(v, n,   k, j, t) {
      for (k = 2; k <= n; k++) { t = v[k]; for (j = k - 1; j > 0 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }'

# peak_rss <label> <command line>: the peak resident memory of one run of the
# command line (through bash -c; needs /usr/bin/time).
peak_rss() {
  /usr/bin/time -f '%M' -o "$tmp/peak" bash -c "$2" >/dev/null 2>"$tmp/peak_err" ||
    { echo "$1: failed: $(head -c 300 "$tmp/peak_err")"; return 1; }
  printf '%-44s peak RSS %8.1f MiB\n' "$1" "$(awk '{ print $1 / 1024 }' "$tmp/peak")"
}

# paired_values <label> <pairs> <function A> <function B> [<check A> [<check B>]]:
# like paired, for costs a plain wall time does not give (a difference of
# two runs, a time less known pauses): each function runs once per pair,
# alternately in order, and prints its cost in seconds on its last line;
# prints the median of the per-pair ratios A/B with min and max and the
# median of each side. At least 15 pairs; each check line (when given) runs
# after the first pair and must succeed, or there is no ratio.
paired_values() {
  local label="$1" fa="$3" fb="$4" check_a="${5:-}" check_b="${6:-}" _pvi va vb _pvwhy
  local pairs
  pairs=$(_paired_count "$2")
  local -a rows=()
  for ((_pvi = 0; _pvi < pairs; _pvi++)); do
    if ((_pvi % 2 == 0)); then
      va=$("$fa" | tail -n 1) && vb=$("$fb" | tail -n 1) || { _paired_refuse "$label" "a side failed"; return 1; }
    else
      vb=$("$fb" | tail -n 1) && va=$("$fa" | tail -n 1) || { _paired_refuse "$label" "a side failed"; return 1; }
    fi
    [[ "$va" =~ ^[0-9.]+$ && "$vb" =~ ^[0-9.]+$ ]] ||
      { _paired_refuse "$label" "a side gave no figure (A '${va:0:80}', B '${vb:0:80}')"; return 1; }
    if ((_pvi == 0)); then
      if [ -n "$check_a" ] && ! _pvwhy=$(eval "$check_a" 2>&1); then
        _paired_refuse "$label" "A did not do the work: ${_pvwhy:-its output check failed}"; return 1
      fi
      if [ -n "$check_b" ] && ! _pvwhy=$(eval "$check_b" 2>&1); then
        _paired_refuse "$label" "B did not do the work: ${_pvwhy:-its output check failed}"; return 1
      fi
    fi
    rows+=("$va $vb")
  done
  local stats med_r min_r max_r med_a med_b
  stats=$(printf '%s\n' "${rows[@]}" | awk "$_paired_awk_median"'
    { n++; a[n] = $1; b[n] = $2; r[n] = ($2 > 0 ? $1 / $2 : 0)
      if (n == 1 || r[n] < lo) lo = r[n]; if (n == 1 || r[n] > hi) hi = r[n] }
    END { printf "%.4f %.4f %.4f %.6f %.6f", median(r, n), lo, hi, median(a, n), median(b, n) }')
  read -r med_r min_r max_r med_a med_b <<<"$stats"
  printf '%-44s ratio %6.2fx (min %.2f, max %.2f over %d pairs)  A %.4f s  B %.4f s\n' \
    "$label" "$med_r" "$min_r" "$max_r" "$pairs" "$med_a" "$med_b"
  _paired_record "$label" ok "$pairs" "$med_r" "$min_r" "$max_r" "$med_a" "$med_b" - -
  PAIRED_RATIO=$med_r PAIRED_A=$med_a PAIRED_B=$med_b
}

# seconds_of <command...>: runs the command (output discarded) and prints its
# wall time in seconds; fails when the command fails.
seconds_of() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>"$tmp/seconds_err" || { cat "$tmp/seconds_err" >&2; return 1; }
  t1=$EPOCHREALTIME
  awk -v a="${t0/./}" -v b="${t1/./}" 'BEGIN { printf "%.6f\n", (b - a) / 1e6 }'
}

# bench_seconds <program> <filter> [flags...]: runs the Google Benchmark
# program on the benchmarks the filter names and prints the real time per
# iteration of the first, in seconds (for paired_values).
bench_seconds() {
  "$1" --benchmark_filter="$2" --benchmark_format=csv "${@:3}" 2>/dev/null | awk -F, '
    /^"/ && !done { t = $3; u = $5; gsub(/"/, "", u)
      f = (u == "ns" ? 1e-9 : u == "us" ? 1e-6 : u == "ms" ? 1e-3 : 1); printf "%.6f\n", t * f; done = 1 }
    END { exit !done }'
}

# bench_counter <program> <filter> <counter>: runs the Google Benchmark
# program once on the first benchmark the filter names and prints that
# counter (or "error: <message>" when the benchmark failed or has no such
# counter), for the output checks of paired_values.
bench_counter() {
  "$1" --benchmark_filter="$2" --benchmark_format=json 2>/dev/null | jq -r --arg c "$3" '
    .benchmarks[0] // {error_occurred: true, error_message: "no benchmark ran"} |
    if .error_occurred then "error: " + (.error_message // "failed") else (.[$c] // "error: no counter " + $c) end'
}

# host_processes_at_least <n>: starts idle processes (`sleep`) until the host
# has at least <n> processes, as a busy server has: costs that grow with the
# process table then show. They form one process group of their own, ended by
# host_processes_end (call it from the script's EXIT trap) and, should the
# script itself be killed, by a watcher that outlives it by at most a second.
# Prints how many were started and the host's count.
_host_idle_pgid=""
_host_idle_watch=""
host_processes_at_least() {
  local want="$1" have need
  [[ "$want" =~ ^[0-9]+$ ]] || { echo "host_processes_at_least: '$want' is not a count" >&2; return 1; }
  have=$(ls -d /proc/[0-9]* 2>/dev/null | wc -l)
  need=$((want - have))
  if ((need <= 0)); then
    echo "host processes: $have already (at least $want asked); none started"
    return 0
  fi
  # setsid: a group whose id is its leader's, so one kill ends them all.
  # The leader writes its own id: setsid forks first where the caller made
  # the job a group leader.
  rm -f "$tmp/idle_pgid"
  setsid bash -c 'echo $$ > "$2"; for ((i = 1; i < $1; i++)); do sleep 86400 & done; exec sleep 86400' _ \
    "$need" "$tmp/idle_pgid" </dev/null >/dev/null 2>&1 &
  local i
  for ((i = 0; i < 200; i++)); do [ -s "$tmp/idle_pgid" ] && break; sleep 0.02; done
  _host_idle_pgid=$(cat "$tmp/idle_pgid" 2>/dev/null)
  [[ "$_host_idle_pgid" =~ ^[0-9]+$ ]] || { echo "host_processes_at_least: the idle processes did not start" >&2; return 1; }
  local parent=$$
  # Waits a second at a time on a FIFO nobody writes (no process started
  # per look, so the watcher adds no load of its own).
  mkfifo "$tmp/idle_watch" || return 1
  ( exec 3<>"$tmp/idle_watch"
    while kill -0 "$parent" 2>/dev/null; do read -r -t 1 -u 3 _; done
    kill -TERM -- "-$_host_idle_pgid" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
  _host_idle_watch=$!
  # Counted, not slept for: the loop above forks them one after another.
  for ((i = 0; i < 600; i++)); do
    (($(pgrep -c -g "$_host_idle_pgid" 2>/dev/null || echo 0) >= need)) && break
    sleep 0.05
  done
  echo "host processes: $(ls -d /proc/[0-9]* 2>/dev/null | wc -l) (started $need idle ones)"
}
host_processes_end() {
  [ -n "$_host_idle_pgid" ] && kill -TERM -- "-$_host_idle_pgid" 2>/dev/null
  [ -n "$_host_idle_watch" ] && kill "$_host_idle_watch" 2>/dev/null
  _host_idle_pgid="" _host_idle_watch=""
  return 0
}
