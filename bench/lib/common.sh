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
