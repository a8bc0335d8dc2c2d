#!/usr/bin/env bash
# `vxdiag agent -n` answering one scripted turn, against `curl -sN` fetching
# the same streamed reply from the same scripted model server: medians of
# interleaved runs and their difference (target: within 150 ms of curl).
set -uo pipefail
build="${1:-build}"
bin="$build/vxdiag"
server="$build/scripted_model_server"
runs="${AGENT_ONESHOT_RUNS:-30}"
[ -x "$bin" ] || { echo "no binary at $bin"; exit 1; }
[ -x "$server" ] || { echo "no scripted_model_server at $server"; exit 1; }
command -v curl >/dev/null || { echo "agent_oneshot: curl is not installed"; exit 0; }
home="$(mktemp -d)"
srv_pid=""
trap '[ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT

cat > "$home/script.json" <<'JSON'
{"turns": [{"text": ["The cluster ", "is healthy."], "usage": {"prompt_tokens": 100, "completion_tokens": 5}}]}
JSON
"$server" --script "$home/script.json" --port-file "$home/port" > "$home/server.out" 2>&1 &
srv_pid=$!
for ((i = 0; i < 200; i++)); do [ -s "$home/port" ] && break; sleep 0.05; done
[ -s "$home/port" ] || { echo "agent_oneshot: the scripted server did not start"; exit 1; }
base="http://127.0.0.1:$(cat "$home/port")/v1"
mkdir -p "$home/.vxdiag"
printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: 2881\n' > "$home/.vxdiag/config.yml"
body='{"model":"gpt-5.2","stream":true,"messages":[{"role":"user","content":"hi"}]}'

declare -a t_curl t_vx
for ((i = 0; i < runs; i++)); do
  s=$EPOCHREALTIME
  curl -sN -H 'Content-Type: application/json' -d "$body" "$base/chat/completions" > /dev/null
  e=$EPOCHREALTIME
  t_curl+=("$(( ${e/./} - ${s/./} ))")
  s=$EPOCHREALTIME
  HOME="$home" OPENAI_API_KEY=bench OPENAI_BASE_URL="$base" "$bin" agent -n hi -q > /dev/null 2>&1
  e=$EPOCHREALTIME
  t_vx+=("$(( ${e/./} - ${s/./} ))")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mc=$(median "${t_curl[@]}")
mv=$(median "${t_vx[@]}")
awk -v c="$mc" -v v="$mv" -v n="$runs" 'BEGIN {
  printf "agent_oneshot: curl median %.1f ms, vxdiag agent -n median %.1f ms, difference %.1f ms (target 150 ms or less), %d runs\n",
    c / 1000, v / 1000, (v - c) / 1000, n }'
