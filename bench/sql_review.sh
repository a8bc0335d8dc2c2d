#!/usr/bin/env bash
# `analyze sql_review --output json` on generated scripts of 10,000 to 50,000
# statements (SELECT, INSERT, UPDATE, DELETE, one in ten with a 201-element IN
# list), against splitting the same 50,000-statement script alone (run
# alternately, `paired_values`: median of the per-pair ratios with min and max;
# SQL_REVIEW_PAIRS pairs, 15). Before any pair counts, the command's report
# must hold the 50,000 statements and the in-process runs must not fail.
# Then peak memory at two script sizes ten times apart (INSERT scripts of
# about 9 and 90 MiB), against the script's size.
#   bench/sql_review.sh [build dir]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
bin="$build/vxdiag"
work="$(mktemp -d /tmp/vxdiag-bench-sqlreview-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# A closed loopback port: the review reads nothing from the database.
mkdir -p "$work/home/.vxdiag"
cat >"$work/home/.vxdiag/config.yml" <<'EOF'
vxcluster:
  db_host: 127.0.0.1
  db_port: 1
  tenant_sys:
    user: root@sys
    password: ""
  servers:
    nodes:
      - ip: 127.0.0.1
EOF

generate() {  # count file
  awk -v n="$1" 'BEGIN {
    in_list = "1000"; for (i = 1; i < 201; i++) in_list = in_list ", " (1000 + i)
    for (i = 0; i < n; i++) {
      k = i % 10
      if (k == 0) print "select id, name from users" i " where id in (" in_list ");"
      else if (k == 1) print "SELECT a.id, b.name FROM orders" i " a JOIN customers b ON a.cid = b.id WHERE a.created > '\''2024-01-01'\'' ORDER BY a.id LIMIT 100;"
      else if (k == 2) print "insert into audit" i " (id, ts, msg) values (" i ", now(), '\''login; from web'\'');"
      else if (k == 3) print "update stock" i " set qty = qty - 1 where sku = '\''A-" i "'\'';"
      else if (k == 4) print "delete from sessions" i " where expire_at < '\''2024-01-01'\'';"
      else if (k == 5) print "select * from t" i " where note like '\''%x%'\'';"
      else if (k == 6) print "-- statement " i "\nselect count(*) from t" i " where a = null or b <> 2;"
      else if (k == 7) print "update t" i " set a = 1;"
      else if (k == 8) print "select x.a from (select a, k from t1 where k > " i ") x, t2 y where x.k = y.k;"
      else print "delete from t" i " where 1 = 1;"
    }
  }' >"$2"
}

now() { date +%s.%N; }

echo "statements  seconds  us/statement"
for n in 10000 20000 30000 40000 50000; do
  generate "$n" "$work/s$n.sql"
  start=$(now)
  HOME="$work/home" "$bin" analyze sql_review --files "$work/s$n.sql" --output json --store_dir "$work/out" \
    --inner_config vxdiag.logger.silent=true >/dev/null
  end=$(now)
  awk -v n="$n" -v s="$start" -v e="$end" 'BEGIN { printf "%10d  %7.2f  %12.1f\n", n, e - s, (e - s) * 1e6 / n }'
  [ "$n" = 50000 ] && last=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
done

# The command on 50,000 statements against splitting the same script alone,
# and the review in-process against the split, run alternately.
tmp="$work"
. "$(dirname "$0")/lib/common.sh"
command_cost() {
  rm -rf "$work/out50"
  seconds_of env HOME="$work/home" "$bin" analyze sql_review --files "$work/s50000.sql" --output json \
    --store_dir "$work/out50" --inner_config vxdiag.logger.silent=true
}
split_cost() { VXDIAG_SQL_REVIEW_FILE="$work/s50000.sql" bench_seconds "$build/bench/sql_review_bench" BM_SplitFile; }
review_cost() { VXDIAG_SQL_REVIEW_FILE="$work/s50000.sql" bench_seconds "$build/bench/sql_review_bench" BM_ReviewFile; }
pairs="${SQL_REVIEW_PAIRS:-15}"
ran_ok() {  # <benchmark filter>
  local v
  v=$(VXDIAG_SQL_REVIEW_FILE="$work/s50000.sql" bench_counter "$build/bench/sql_review_bench" "$1" iterations)
  [[ "$v" != error* ]] || { echo "$1: $v"; return 1; }
}
check_report() {
  jq -e '.statementCounts.total == 50000 and .statementCounts.reviewed == 50000' "$work"/out50/*/result.json >/dev/null 2>&1 ||
    { echo "the report does not hold the 50000 statements reviewed"; return 1; }
}
paired_values "sql_review, 50,000 statements / split alone" "$pairs" command_cost split_cost check_report "ran_ok BM_SplitFile"
paired_values "review in-process / split alone" "$pairs" review_cost split_cost "ran_ok BM_ReviewFile" "ran_ok BM_SplitFile"

# Peak memory against the input's size: scripts of INSERT statements of about
# 9 MiB and 90 MiB, each statement reviewed once and written out as it is
# reviewed, so the peak follows the script (goal: within twice its size, plus
# the program's own) and grows about tenfold.
. "$(dirname "$0")/lib/growth.sh"
inserts() {  # inserts <count> <file>
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++)
    printf "insert into audit_log (id, ts, user_name, msg) values (%d, now(), '"'"'user%d'"'"', '"'"'login from web %d'"'"');\n", i, i % 1000, i }' >"$2"
}
declare -A ins_peak ins_mib
for n in 90000 900000; do
  inserts "$n" "$work/ins$n.sql"
  ins_mib[$n]=$(awk -v b="$(stat -c %s "$work/ins$n.sql")" 'BEGIN { printf "%.1f", b / 1048576 }')
  for out in json html; do
    rm -rf "$work/outi"
    peak=$(peak_mib "HOME='$work/home' '$bin' analyze sql_review --files '$work/ins$n.sql' --output $out --store_dir '$work/outi' --inner_config vxdiag.logger.silent=true") || exit 1
    echo "sql_review $out, $n INSERTs (${ins_mib[$n]} MiB): peak ${peak} MiB, $(awk -v p="$peak" -v m="${ins_mib[$n]}" 'BEGIN { printf "%.2f", p / m }')x the script"
    [ "$out" = json ] && ins_peak[$n]=$peak
  done
done
rm -rf "$work/outi"
growth "sql_review json: peak memory (MiB)" "${ins_peak[90000]}" "${ins_peak[900000]}" MiB
