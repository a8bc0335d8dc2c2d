#!/usr/bin/env bash
# The assistant's first answer: `vxdiag agent -n` answering one scripted turn,
# and `zorvane -q -n` (also with `-S all`, where the local-context detection
# runs too) answering the same, each against `curl -sN` posting the very
# request body that command sent (captured from the scripted model server) and
# fetching the same streamed reply. Whole process against whole process, run
# alternately (`paired`: median of the per-pair ratios with min and max, and
# the difference of the medians); then the CPU time (user + system of each
# side's whole process tree, from a cgroup of the bench's own where the host
# allows one) in the same alternation. Every timed run checks its output: the
# answer printed, the stream fetched.
# Goals: within 100 ms and 0.2 CPU-s of curl, also with a version manager's
# shims first on PATH. The shims are a stand-in laid out as pyenv lays them
# out, whose manager costs half a second per start, as a real one can. Each
# row runs in a small project outside this checkout and in this checkout (a
# large git work tree, where the local-context detection's git calls cost the
# user more).
# The local-context answers the agent keeps between runs (git's work tree,
# tree, runtime versions) are made by the untimed first runs, so the pairs
# time a user's repeated runs; git's change count is asked in every run.
# AGENT_ONESHOT_PAIRS sets the pairs (21, at least 15 count).
# `--host-processes N` (or VXDIAG_BENCH_HOST_PROCESSES=N) first starts idle
# processes until the host has at least N (300 is a busy server's table) and
# ends them at the end, so the figures can be taken on such a host anywhere.
set -uo pipefail
build=build
host_processes="${VXDIAG_BENCH_HOST_PROCESSES:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --host-processes) host_processes="${2:-}"; shift 2 || { echo "agent_oneshot: --host-processes needs a count"; exit 2; } ;;
    -*) echo "agent_oneshot: unknown option '$1' (usage: agent_oneshot.sh [build-dir] [--host-processes N])"; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
dir="$(cd "$build" && pwd)"
bin="$dir/vxdiag"
zorvane="$dir/zorvane"
server="$dir/scripted_model_server"
pairs="${AGENT_ONESHOT_PAIRS:-21}"
((pairs >= 15)) || { echo "agent_oneshot: $pairs pairs are too few to time (15 at least)"; exit 1; }
[ -x "$bin" ] || { echo "no binary at $bin"; exit 1; }
[ -x "$server" ] || { echo "no scripted_model_server at $server"; exit 1; }
command -v curl >/dev/null || { echo "agent_oneshot: curl is not installed"; exit 0; }
tmp="$(mktemp -d)"
srv_pid=""
trap 'host_processes_end; [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
if [ -n "$host_processes" ]; then host_processes_at_least "$host_processes" || exit 1; fi

# Every request gets the same answer.
cat > "$tmp/script.json" <<'JSON'
{"turns": [{"text": ["The cluster ", "is healthy."], "usage": {"prompt_tokens": 100, "completion_tokens": 5}}]}
JSON
"$server" --script "$tmp/script.json" --port-file "$tmp/port" > "$tmp/server.out" 2>&1 &
srv_pid=$!
for ((i = 0; i < 200; i++)); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || { echo "agent_oneshot: the scripted server did not start"; exit 1; }
base="http://127.0.0.1:$(cat "$tmp/port")/v1"
home="$tmp/home"
work="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$home/.vxdiag"
printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: 2881\n' > "$home/.vxdiag/config.yml"
body='{"model":"gpt-5.2","stream":true,"messages":[{"role":"user","content":"hi"}]}'
curl_cmd="curl -sN -H 'Content-Type: application/json' -d '$body' '$base/chat/completions'"

# PATH without any version manager's shims, and the stand-in shims.
plain_path=$(tr ':' '\n' <<<"$PATH" | grep -v '/shims$' | paste -sd:)
real_py=$(PATH="$plain_path" command -v python3 || true)
shim_path="$plain_path"
if [ -n "$real_py" ]; then
  ver=$("$real_py" --version 2>&1 | awk '{print $2}')
  root="$tmp/pyenv"
  mkdir -p "$root/shims" "$root/libexec" "$root/versions/$ver/bin"
  ln -s "$real_py" "$root/versions/$ver/bin/python3"
  echo "$ver" > "$root/version"
  cat > "$root/libexec/pyenv" <<SH
#!/usr/bin/env bash
# Stand-in for the manager: its own start-up, then the chosen version.
sleep 0.5
shift
program="\$1"; shift
exec "$root/versions/\$(cat "$root/version")/bin/\$program" "\$@"
SH
  cat > "$root/shims/python3" <<SH
#!/usr/bin/env bash
set -e
program="\${0##*/}"
export PYENV_ROOT="$root"
exec "$root/libexec/pyenv" exec "\$program" "\$@"
SH
  chmod +x "$root/libexec/pyenv" "$root/shims/python3"
  shim_path="$root/shims:$plain_path"
fi

# Each side's output must show the reply: the agent prints the answer, curl
# the streamed chunk that holds it (the same check on both sides).
# (`grep -c` reads its input whole: the writer never meets a closed pipe.)
ok="| grep -c 'is healthy\\.' >/dev/null"
# The commands run in this checkout (a large git work tree: the local-context
# detection's git calls cost the most here, and that cost is the user's, not
# ours) and in a small project of its own outside it.
outside="$tmp/project"
mkdir -p "$outside/src"
printf 'all:\n\ttrue\n' > "$outside/Makefile"
printf 'int main() { return 0; }\n' > "$outside/src/main.c"
(cd "$outside" && git init -q && git add -A && git -c user.name=b -c user.email=b@b -c commit.gpgsign=false commit -qm init) >/dev/null 2>&1
agent() {  # agent <dir> <PATH> [program and arguments]
  echo "cd '$1' && HOME='$home' PATH='$2' OPENAI_API_KEY=bench OPENAI_BASE_URL='$base' ${3:-'$bin' agent -n hi -q}"
}
zorvane_cmd() {  # zorvane_cmd <dir> [arguments]
  agent "$1" "$plain_path" "'$zorvane' -M openai:gpt-5.2 -q -n hi ${2:-}"
}
load() { echo "$(cut -d' ' -f1-3 /proc/loadavg), $(ls -d /proc/[0-9]* 2>/dev/null | wc -l) processes"; }

# The CPU of a whole process tree, whatever groups or sessions its members
# make: a cgroup of the bench's own where this host lets us make one (its
# usage counts every member, even one reparented away), else the CPU of the
# processes the shell waited for (/usr/bin/time).
cg=""
for root in /sys/fs/cgroup/unified /sys/fs/cgroup /sys/fs/cgroup/cpuacct; do
  [ -d "$root" ] || continue
  d="$root/vxdiag_bench_$$"
  if mkdir "$d" 2>/dev/null; then
    if [ -e "$d/cpu.stat" ] || [ -e "$d/cpuacct.usage" ]; then cg="$d"; break; fi
    rmdir "$d" 2>/dev/null
  fi
done
trap 'host_processes_end; [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; wait 2>/dev/null; [ -n "$cg" ] && rmdir "$cg" 2>/dev/null; rm -rf "$tmp"' EXIT
if [ -n "$cg" ]; then echo "agent_oneshot: CPU from the cgroup $cg (every process of the tree)"
else echo "agent_oneshot: no cgroup could be made here; CPU is that of the processes the shell waited for"; fi
_cg_usage_us() {
  if [ -e "$cg/cpu.stat" ]; then awk '$1 == "usage_usec" { print $2 }' "$cg/cpu.stat"
  else awk '{ printf "%d\n", $1 / 1000 }' "$cg/cpuacct.usage"; fi
}

# cpu_paired <label> <pairs> <command A> <command B>: user + system CPU
# seconds of each side's whole process tree, alternately as `paired` does;
# prints the median of each side and the median of the per-pair differences
# A - B with min and max.
cpu_paired() {
  local label="$1" n="$2" a="$3" b="$4" i
  local -a rows=()
  _cpu_of() {  # prints user + system seconds of one run
    if [ -n "$cg" ]; then
      local u0 u1
      u0=$(_cg_usage_us)
      bash -c 'echo $$ > "$1/cgroup.procs" && exec bash -c "$2"' _ "$cg" "$1" >/dev/null 2>"$tmp/cpu_err" ||
        { echo "$label: failed: $(head -c 300 "$tmp/cpu_err")" >&2; return 1; }
      # Members that outlive the command still count until they end.
      while [ -s "$cg/cgroup.procs" ]; do sleep 0.01; done
      u1=$(_cg_usage_us)
      awk -v d=$((u1 - u0)) 'BEGIN { printf "%.3f\n", d / 1e6 }'
      return 0
    fi
    /usr/bin/time -f '%U %S' -o "$tmp/cpu" bash -c "$1" >/dev/null 2>"$tmp/cpu_err" ||
      { echo "$label: failed: $(head -c 300 "$tmp/cpu_err")" >&2; return 1; }
    awk '{ printf "%.3f\n", $1 + $2 }' "$tmp/cpu"
  }
  for ((i = 0; i < n; i++)); do
    local ca cb
    if ((i % 2 == 0)); then ca=$(_cpu_of "$a") && cb=$(_cpu_of "$b") || return 1
    else cb=$(_cpu_of "$b") && ca=$(_cpu_of "$a") || return 1; fi
    rows+=("$ca $cb")
  done
  printf '%s\n' "${rows[@]}" | awk -v label="$label" -v n="$n" -v ld="$(load)" '
    function median(v, k,   x, j, t) {
      for (x = 2; x <= k; x++) { t = v[x]; for (j = x - 1; j > 0 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    }
    { k++; a[k] = $1; b[k] = $2; d[k] = $1 - $2; if (k == 1 || d[k] < lo) lo = d[k]; if (k == 1 || d[k] > hi) hi = d[k] }
    END { printf "%-44s CPU %+.3f s over B (min %+.3f, max %+.3f over %d pairs)  A %.3f s  B %.3f s  load %s\n",
                 label, median(d, k), lo, hi, n, median(a, k), median(b, k), ld }'
}

# curl_for <label> <command>: runs the command once and prints a curl command
# that posts the very request body the command sent, so both sides send and
# receive the same bytes.
curl_for() {
  local label="$1" body_file
  body_file="$tmp/body_$(printf '%s' "$label" | tr -c 'A-Za-z0-9' _).json"
  eval "$2" >/dev/null 2>"$tmp/capture_err" || { echo "$label: failed: $(head -c 300 "$tmp/capture_err")" >&2; return 1; }
  curl -s "${base%/v1}/__requests" | jq -c '[.[] | select(.method == "POST")] | last | .body' > "$body_file" || return 1
  [ -s "$body_file" ] && [ "$(head -c 4 "$body_file")" != "null" ] || { echo "$label: no request body captured" >&2; return 1; }
  echo "curl -sN -H 'Content-Type: application/json' --data-binary '@$body_file' '$base/chat/completions'"
}

# row <label> <command A>: times A against curl of the same request, then their CPU.
row() {
  local c
  c=$(curl_for "$1" "$2") || return 1
  local f="${c#*--data-binary \'@}"; f="${f%%\'*}"
  printf '%-44s request body %s bytes, the same on both sides\n' "$1" "$(wc -c < "$f" | tr -d ' ')"
  paired "$1 / curl -sN" "$pairs" "( $2 ) $ok" "( $c ) $ok" || return 1
  printf '%-44s difference %+.0f ms (goal 100 ms or less)  load %s\n' "" \
    "$(awk -v a="$PAIRED_A" -v b="$PAIRED_B" 'BEGIN { print (a - b) * 1000 }')" "$(load)"
  cpu_paired "$1 / curl -sN" "$pairs" "( $2 ) $ok" "( $c ) $ok"
}

command -v jq >/dev/null || { echo "agent_oneshot: jq is not installed"; exit 0; }
# Subshells: the lines change directory.
for where in outside checkout; do
  d="$outside"; [ "$where" = checkout ] && d="$work"
  row "vxdiag agent -n ($where)" "$(agent "$d" "$plain_path")"
  if [ "$where" = checkout ]; then
    if [ -n "$real_py" ]; then
      row "vxdiag agent -n, shims on PATH ($where)" "$(agent "$d" "$shim_path")"
    else
      echo "agent_oneshot: no python3 outside version managers; the run with shims is skipped"
    fi
  fi
  if [ -x "$zorvane" ]; then
    row "zorvane -q -n ($where)" "$(zorvane_cmd "$d")"
    row "zorvane -q -n -S all ($where)" "$(zorvane_cmd "$d" "-S all")"
  fi
done
