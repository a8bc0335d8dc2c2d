#!/usr/bin/env bash
# The assistant's first answer: `vxdiag agent -n` answering one scripted turn,
# and `zorvane -q -n` (also with `-S all`, where the local-context detection
# runs too) answering the same, each against `curl -sN` fetching the same
# streamed reply from the same scripted model server. Whole process against
# whole process, run alternately (`paired`: median of the per-pair ratios with
# min and max, and the difference of the medians); then the CPU time (user +
# system of each side's whole process tree) in the same alternation. Every
# timed run checks its output: the answer printed, the stream fetched.
# Goals: within 100 ms and 0.2 CPU-s of curl, also with a version manager's
# shims first on PATH. The shims are a stand-in laid out as pyenv lays them
# out, whose manager costs half a second per start, as a real one can. The
# commands run in the source tree (a git work tree with a Makefile, as a
# user's project), where the local-context detection has its full work.
# AGENT_ONESHOT_PAIRS sets the pairs (21, at least 15 count).
set -uo pipefail
build="${1:-build}"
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
trap '[ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"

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
agent() {  # agent <PATH> [program and arguments]
  echo "cd '$work' && HOME='$home' PATH='$1' OPENAI_API_KEY=bench OPENAI_BASE_URL='$base' ${2:-'$bin' agent -n hi -q}"
}
zorvane_cmd() {  # zorvane_cmd [arguments]
  agent "$plain_path" "'$zorvane' -M openai:gpt-5.2 -q -n hi ${1:-}"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

# cpu_paired <label> <pairs> <command A> <command B>: user + system CPU
# seconds of each side's whole process tree (the command and every process it
# waited for), alternately as `paired` does; prints the median of each side
# and the median of the per-pair differences A - B with min and max.
cpu_paired() {
  local label="$1" n="$2" a="$3" b="$4" i
  local -a rows=()
  _cpu_of() {  # prints user + system seconds of one run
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

# row <label> <command A>: times A against curl, then their CPU.
row() {
  paired "$1 / curl -sN" "$pairs" "( $2 ) $ok" "( $curl_cmd ) $ok" || return 1
  printf '%-44s difference %+.0f ms (goal 100 ms or less)  load %s\n' "" \
    "$(awk -v a="$PAIRED_A" -v b="$PAIRED_B" 'BEGIN { print (a - b) * 1000 }')" "$(load)"
  cpu_paired "$1 / curl -sN" "$pairs" "( $2 ) $ok" "( $curl_cmd ) $ok"
}

# Subshells: the lines change directory.
row "vxdiag agent -n" "$(agent "$plain_path")"
if [ -n "$real_py" ]; then
  row "vxdiag agent -n, shims on PATH" "$(agent "$shim_path")"
else
  echo "agent_oneshot: no python3 outside version managers; the run with shims is skipped"
fi
if [ -x "$zorvane" ]; then
  row "zorvane -q -n" "$(zorvane_cmd)"
  row "zorvane -q -n -S all" "$(zorvane_cmd "-S all")"
fi
