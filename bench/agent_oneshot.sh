#!/usr/bin/env bash
# The assistant's first answer: `vxdiag agent -n` answering one scripted turn,
# and `zorvane -q -n` answering the same, each against `curl -sN` fetching the
# same streamed reply from the same scripted model server, run alternately
# (`paired`: median of the per-pair ratios with min and max, and the
# difference of the medians; targets: agent within 150 ms of curl, also with a
# version manager's shims first on PATH; zorvane within 1.5x). The shims are a
# stand-in laid out as pyenv lays them out, whose manager costs half a second
# per start, as a real one can. The commands run in the source tree (a git
# work tree with a Makefile, as a user's project), where the local-context
# detection has its full work. AGENT_ONESHOT_PAIRS sets the pairs (21).
set -uo pipefail
build="${1:-build}"
dir="$(cd "$build" && pwd)"
bin="$dir/vxdiag"
zorvane="$dir/zorvane"
server="$dir/scripted_model_server"
pairs="${AGENT_ONESHOT_PAIRS:-21}"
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

agent() {  # agent <PATH>
  echo "cd '$work' && HOME='$home' PATH='$1' OPENAI_API_KEY=bench OPENAI_BASE_URL='$base' '$bin' agent -n hi -q"
}
# Subshells: the lines change directory.
paired "vxdiag agent -n / curl -sN" "$pairs" "( $(agent "$plain_path") )" "( $curl_cmd )"
printf '%-44s difference %+.0f ms (target 150 ms or less)\n' "" "$(awk -v a="$PAIRED_A" -v b="$PAIRED_B" 'BEGIN { print (a - b) * 1000 }')"
if [ -n "$real_py" ]; then
  paired "vxdiag agent -n, shims on PATH / curl -sN" "$pairs" "( $(agent "$shim_path") )" "( $curl_cmd )"
  printf '%-44s difference %+.0f ms (target 150 ms or less)\n' "" "$(awk -v a="$PAIRED_A" -v b="$PAIRED_B" 'BEGIN { print (a - b) * 1000 }')"
else
  echo "agent_oneshot: no python3 outside version managers; the run with shims is skipped"
fi
if [ -x "$zorvane" ]; then
  paired "zorvane -q -n / curl -sN" "$pairs" \
    "( cd '$work' && HOME='$home' PATH='$plain_path' OPENAI_API_KEY=bench OPENAI_BASE_URL='$base' '$zorvane' -M openai:gpt-5.2 -q -n hi )" \
    "( $curl_cmd )"
fi
