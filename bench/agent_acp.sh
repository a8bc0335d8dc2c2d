#!/usr/bin/env bash
# One scripted turn through `zorvane --acp` (start, initialize, a new
# session, one prompt answered by the scripted model, the client leaves)
# against the same turn through `zorvane -n`, run alternately: the median of
# the paired ratios (target: 1.2 or less). The one-shot run gets the shell
# (`-S all`), as the ACP session has it, so both agents carry the same tools
# and both look at the working directory before their first model call.
# A turn counts only when it ends: the ACP side waits for "end_turn" and
# fails without it; the one-shot side's answer must hold the model's text.
set -uo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "$build" && pwd)/zorvane"
server="$build/scripted_model_server"
pairs="${AGENT_ACP_PAIRS:-30}"
[ -x "$bin" ] || { echo "agent_acp: no zorvane at $bin"; exit 1; }
[ -x "$server" ] || { echo "agent_acp: no scripted_model_server at $server"; exit 1; }
tmp="$(mktemp -d)"
srv_pid=""
trap '[ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
source "$here/lib/common.sh"

cat > "$tmp/script.json" <<'JSON'
{"turns": [{"text": ["The cluster ", "is healthy."], "usage": {"prompt_tokens": 100, "completion_tokens": 5}}]}
JSON
"$server" --script "$tmp/script.json" --port-file "$tmp/port" > "$tmp/server.out" 2>&1 &
srv_pid=$!
for ((i = 0; i < 200; i++)); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || { echo "agent_acp: the scripted server did not start"; exit 1; }
mkdir -p "$tmp/home" "$tmp/work"

# The editor's side: a coprocess, read until each answer arrives.
cat > "$tmp/acp_turn.sh" <<'SH'
coproc Z { "$ZORVANE" -M openai:gpt-test --acp 2>/dev/null; }
printf '%s\n' '{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": 1}}' \
  "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"session/new\", \"params\": {\"cwd\": \"$PWD\", \"mcpServers\": []}}" >&"${Z[1]}"
sid=""
while IFS= read -r line <&"${Z[0]}"; do
  case $line in *'"id": 2, "result"'*) sid=$(sed -n 's/.*"sessionId": "\([^"]*\)".*/\1/p' <<<"$line"); break ;; esac
done
[ -n "$sid" ] || { echo "no session" >&2; exit 1; }
printf '%s\n' "{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"session/prompt\", \"params\": {\"sessionId\": \"$sid\", \"prompt\": [{\"type\": \"text\", \"text\": \"hi\"}]}}" >&"${Z[1]}"
ok=""
while IFS= read -r line <&"${Z[0]}"; do
  case $line in *'"id": 3, "result": {"stopReason": "end_turn"}'*) ok=1; break ;; esac
done
[ -n "$ok" ] || { echo "no end of turn" >&2; exit 1; }
pid=$Z_PID
eval "exec ${Z[1]}>&-"
wait "$pid"
SH

env_line="cd '$tmp/work' && HOME='$tmp/home' OPENAI_API_KEY=bench OPENAI_BASE_URL='http://127.0.0.1:$(cat "$tmp/port")/v1'"
paired "agent_acp: --acp turn / -n turn" "$pairs" \
  "$env_line ZORVANE='$bin' bash '$tmp/acp_turn.sh'" \
  "$env_line '$bin' -M openai:gpt-test -S all -q -n hi > '$tmp/oneshot.out'" \
  "" "grep -q 'The cluster is healthy.' '$tmp/oneshot.out' || { echo \"the -n turn printed no answer\"; false; }"
echo "agent_acp: target 1.2 or less"
