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

# paired <label> <pairs> <command A> <command B>: runs the two shell command
# lines alternately (A then B, then B then A, ...) <pairs> times, so both see the
# same machine load, and prints the median of the per-pair ratios A/B with
# their min and max, and the median wall time of each side. A side that fails
# ends the comparison with its error text.
paired() {
  local label="$1" pairs="$2" cmd_a="$3" cmd_b="$4" i ta tb
  local -a ratios=() times_a=() times_b=()
  _paired_time() {
    local t0 t1
    t0=$(date +%s%N)
    bash -c "$1" >/dev/null 2>"$tmp/paired_err" || return 1
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  }
  for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
      ta=$(_paired_time "$cmd_a") || { echo "$label: A failed: $(head -c 300 "$tmp/paired_err")"; return; }
      tb=$(_paired_time "$cmd_b") || { echo "$label: B failed: $(head -c 300 "$tmp/paired_err")"; return; }
    else
      tb=$(_paired_time "$cmd_b") || { echo "$label: B failed: $(head -c 300 "$tmp/paired_err")"; return; }
      ta=$(_paired_time "$cmd_a") || { echo "$label: A failed: $(head -c 300 "$tmp/paired_err")"; return; }
    fi
    times_a+=("$ta"); times_b+=("$tb")
    ratios+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')")
  done
  local med_r min_r max_r med_a med_b
  med_r=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}')
  min_r=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
  max_r=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
  med_a=$(printf '%s\n' "${times_a[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)] / 1e6}')
  med_b=$(printf '%s\n' "${times_b[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)] / 1e6}')
  printf '%-44s ratio %6.2fx (min %.2f, max %.2f over %d pairs)  A %.3f s  B %.3f s\n' \
    "$label" "$med_r" "$min_r" "$max_r" "$pairs" "$med_a" "$med_b"
}
