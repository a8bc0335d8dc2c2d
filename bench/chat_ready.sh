#!/usr/bin/env bash
# The chat's start: from starting `zorvane` (and `vxdiag agent`) in a terminal
# to its "Ready!" line on the screen, against `vim -u NONE` to its first
# screen, each in a fresh window of the same private tmux server, run
# alternately (`paired_values`: median of the per-pair ratios with min and
# max). The screen is read every 2 ms on both sides, so the reading's cost
# and granularity are the same for both. Goal: at most 50 ms more than vim.
# CHAT_READY_PAIRS sets the pairs (21, at least 15 count).
# `--host-processes N` (or VXDIAG_BENCH_HOST_PROCESSES=N) first starts idle
# processes until the host has at least N and ends them at the end.
set -uo pipefail
build=build
host_processes="${VXDIAG_BENCH_HOST_PROCESSES:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --host-processes) host_processes="${2:-}"; shift 2 || { echo "chat_ready: --host-processes needs a count"; exit 2; } ;;
    -*) echo "chat_ready: unknown option '$1' (usage: chat_ready.sh [build-dir] [--host-processes N])"; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
dir="$(cd "$build" && pwd)"
pairs="${CHAT_READY_PAIRS:-21}"
for p in tmux vim; do
  command -v "$p" >/dev/null || { echo "chat_ready: $p is not installed; skipped"; exit 0; }
done
[ -x "$dir/zorvane" ] && [ -x "$dir/vxdiag" ] || { echo "chat_ready: no binaries under $dir"; exit 1; }
tmp="$(mktemp -d)"
sock="vxbench_ready_$$"
srv_pid=""
trap 'host_processes_end; tmux -L "$sock" kill-server 2>/dev/null; [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/screen.sh"
if [ -n "$host_processes" ]; then host_processes_at_least "$host_processes" || exit 1; fi

echo '{"turns": [{"text": ["ok"]}]}' > "$tmp/script.json"
"$dir/scripted_model_server" --script "$tmp/script.json" --port-file "$tmp/port" > "$tmp/server.out" 2>&1 &
srv_pid=$!
for ((i = 0; i < 200; i++)); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || { echo "chat_ready: the scripted server did not start"; exit 1; }
base="http://127.0.0.1:$(cat "$tmp/port")/v1"
home="$tmp/home"
mkdir -p "$home/.vxdiag" "$tmp/project"
printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: 2881\n' > "$home/.vxdiag/config.yml"
# One server for every window: its own start is paid once, outside the pairs.
tmux -L "$sock" -f /dev/null new-session -d -s keep -x 120 -y 40 "sleep 100000"
env_words="cd '$tmp/project' && HOME='$home' TERM=xterm-256color OPENAI_API_KEY=bench OPENAI_BASE_URL='$base'"

zorvane_ready() { until_shown "Ready!" "$env_words '$dir/zorvane' -M openai:gpt-5.2"; }
agent_ready() { until_shown "Ready!" "$env_words '$dir/vxdiag' agent"; }
# vim's first screen: the tildes of its empty buffer.
vim_ready() { until_shown "~" "$env_words vim -u NONE -N"; }

paired_values "zorvane chat to Ready! / vim -u NONE" "$pairs" zorvane_ready vim_ready || true
awk -v a="$PAIRED_A" -v b="$PAIRED_B" 'BEGIN { printf "%-44s difference %+.0f ms (goal 50 ms or less)\n", "", (a - b) * 1000 }'
paired_values "vxdiag agent chat to Ready! / vim -u NONE" "$pairs" agent_ready vim_ready || true
awk -v a="$PAIRED_A" -v b="$PAIRED_B" 'BEGIN { printf "%-44s difference %+.0f ms (goal 50 ms or less)\n", "", (a - b) * 1000 }'
echo "chat_ready: load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores, $(ls -d /proc/[0-9]* 2>/dev/null | wc -l) processes"
