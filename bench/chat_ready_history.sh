#!/usr/bin/env bash
# The chat's start against the size of the input history: `zorvane` from its
# start in a terminal to "Ready!" with a history.jsonl of 5 MB and of 50 MB
# (ten times apart, each holding a few prompts and one large paste as an
# older version stored it), run alternately in fresh windows of one private
# tmux server (`paired_values`: median of the per-pair ratios with min and
# max). The file is read after the first frame, so the ratio should stay
# near 1.0; before, "Ready!" waited for the whole file to be read and
# decoded. Also the peak memory of a chat that starts and quits with each.
# CHAT_READY_PAIRS sets the pairs (21, at least 15 count).
set -uo pipefail
build="${1:-build}"
dir="$(cd "$build" && pwd)"
pairs="${CHAT_READY_PAIRS:-21}"
command -v tmux >/dev/null || { echo "chat_ready_history: tmux is not installed; skipped"; exit 0; }
[ -x "$dir/zorvane" ] || { echo "chat_ready_history: no zorvane under $dir"; exit 1; }
tmp="$(mktemp -d)"
sock="vxbench_hist_$$"
srv_pid=""
trap 'tmux -L "$sock" kill-server 2>/dev/null; [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/screen.sh"

echo '{"turns": [{"text": ["ok"]}]}' > "$tmp/script.json"
"$dir/scripted_model_server" --script "$tmp/script.json" --port-file "$tmp/port" > "$tmp/server.out" 2>&1 &
srv_pid=$!
for ((i = 0; i < 200; i++)); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || { echo "chat_ready_history: the scripted server did not start"; exit 1; }
base="http://127.0.0.1:$(cat "$tmp/port")/v1"

# One home per size: a history of 99 prompts around one paste of <MB> MB.
make_home() {
  local home="$tmp/home$1"
  mkdir -p "$home/.vxdiag/config" "$tmp/project"
  python3 - "$home/.vxdiag/config/history.jsonl" "$1" <<'PY'
import json, sys
path, mb = sys.argv[1], int(sys.argv[2])
with open(path, "w", encoding="ascii") as f:
    for i in range(50):
        f.write(json.dumps(f"why is tenant {i} slow since the upgrade?") + "\n")
    f.write(json.dumps("log line of the paste\n" * (mb * 1024 * 1024 // 22)) + "\n")
    for i in range(49):
        f.write(json.dumps(f"check the plan cache of tenant {i}") + "\n")
PY
  echo "$home"
}
small="$(make_home 5)"
large="$(make_home 50)"
echo "histories: $(($(stat -c %s "$small/.vxdiag/config/history.jsonl") / 1048576)) MiB and $(($(stat -c %s "$large/.vxdiag/config/history.jsonl") / 1048576)) MiB"

tmux -L "$sock" -f /dev/null new-session -d -s keep -x 120 -y 40 "sleep 100000"
words() { echo "cd '$tmp/project' && HOME='$1' TERM=xterm-256color OPENAI_API_KEY=bench OPENAI_BASE_URL='$base'"; }

# until_ready <home>: seconds from starting the chat in a new window to "Ready!".
until_ready() { until_shown "Ready!" "$(words "$1") '$dir/zorvane' -M openai:gpt-5.2 --no-mcp"; }
ready_large() { until_ready "$large"; }
ready_small() { until_ready "$small"; }

paired_values "zorvane Ready! with 50 MB / 5 MB of history" "$pairs" ready_large ready_small || true

# Peak memory of a chat that reads its history and quits (the graph server
# is a process of its own, not counted).
for home in "$small" "$large"; do
  w="m$RANDOM"
  tmux -L "$sock" new-window -d -n "$w" -t keep \
    "$(words "$home") /usr/bin/time -f %M -o '$home/peak' '$dir/zorvane' -M openai:gpt-5.2 --no-mcp"
  for ((i = 0; i < 5000; i++)); do
    tmux -L "$sock" capture-pane -p -t "keep:$w" 2>/dev/null | grep -qF -- "Ready!" && break
    sleep 0.002
  done
  sleep 1  # the history is read after the first frame
  tmux -L "$sock" send-keys -t "keep:$w" C-d C-d
  for ((i = 0; i < 500; i++)); do [ -s "$home/peak" ] && break; sleep 0.02; done
  printf '%-44s peak RSS %8.1f MiB\n' "chat with $(basename "$home") history" "$(awk '{ print $1 / 1024 }' "$home/peak" 2>/dev/null)"
done
echo "chat_ready_history: load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
