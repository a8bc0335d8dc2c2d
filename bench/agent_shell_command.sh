#!/usr/bin/env bash
# A "!" command of the chat application against the same command in a shell:
# `!seq 100000` in `vxdiag agent` until its last line is on the screen, and
# `seq 100000` in a plain shell in the same kind of tmux pane until its last
# line is, run alternately (`paired_values`: median of the per-pair ratios
# with min and max; target: within 3x). A run whose end marker (echoed after
# the last line) never shows is no run to time. AGENT_SHELL_PAIRS sets the
# pairs (15).
set -uo pipefail
build="${1:-build}"
dir="$(cd "$build" && pwd)"
bin="$dir/vxdiag"
pairs="${AGENT_SHELL_PAIRS:-15}"
[ -x "$bin" ] || { echo "no binary at $bin"; exit 1; }
command -v tmux >/dev/null || { echo "agent_shell_command: tmux is not installed"; exit 0; }
tmp="$(mktemp -d)"
sock="bench-shell-$$"
trap 'tmux -L "$sock" kill-server 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"

home="$tmp/home"
mkdir -p "$home/.vxdiag" "$tmp/work"
printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: 2881\n' > "$home/.vxdiag/config.yml"
# No model is asked: the address is never used.
tmux -L "$sock" new-session -d -s app -x 120 -y 40 \
  "cd '$tmp/work' && env HOME='$home' SHELL=/bin/sh OPENAI_API_KEY=unused OPENAI_BASE_URL=http://127.0.0.1:9/v1 TERM=xterm-256color '$bin' agent"
tmux -L "$sock" new-session -d -s sh -x 120 -y 40 "cd '$tmp/work' && env PS1='$ ' sh"
screen_has() { tmux -L "$sock" capture-pane -p -t "$1" | grep -q -- "$2"; }
for ((i = 0; i < 600; i++)); do screen_has app "Ready!" && break; sleep 0.05; done
screen_has app "Ready!" || { echo "agent_shell_command: the application did not start"; exit 1; }

# Seconds from Enter until the marker after the last line shows.
run_in() {
  local pane="$1" prefix="$2" t0 t1
  # A counter in a file: each run is a subshell of paired_values.
  local n=$(( $(cat "$tmp/runs" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$tmp/runs"
  local marker="end-of-run-$n"
  tmux -L "$sock" send-keys -t "$pane" -l "${prefix}seq 100000; echo $marker"
  t0=$EPOCHREALTIME
  tmux -L "$sock" send-keys -t "$pane" Enter
  local seen=""
  for ((k = 0; k < 12000; k++)); do
    tmux -L "$sock" capture-pane -p -t "$pane" | grep -Eq "^[^a-z0-9;]*$marker[^a-z0-9]*\$" && { seen=1; break; }
    sleep 0.005
  done
  t1=$EPOCHREALTIME
  [ -n "$seen" ] || { echo "$pane: $marker did not show within a minute" >&2; return 1; }
  awk -v a="${t0/./}" -v b="${t1/./}" 'BEGIN { printf "%.6f\n", (b - a) / 1e6 }'
}
in_app() { run_in app "!"; }
in_shell() { run_in sh ""; }
paired_values "!seq 100000 in the chat / seq in a shell" "$pairs" in_app in_shell
