# MariaDB standing in for a cluster's sys tenant: sourced by scripts/services.
# A throw-away datadir under $VXDIAG_SERVICES_DIR/mariadb, the server on
# 127.0.0.1:$VXDIAG_TEST_DB_PORT with its own socket and pid file, the user
# 'root@sys' and the fixture schema `vexora` from tests/fixtures/sys_tenant.
# Tests read the same variables with the same defaults.
export VXDIAG_TEST_DB_HOST="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
export VXDIAG_TEST_DB_PORT="${VXDIAG_TEST_DB_PORT:-2881}"
export VXDIAG_TEST_DB_USER="${VXDIAG_TEST_DB_USER:-root@sys}"
export VXDIAG_TEST_DB_PASSWORD="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
# The version text a Vexora server reports through version().
export VXDIAG_TEST_DB_VERSION="${VXDIAG_TEST_DB_VERSION:-5.7.25-Vexora-v4.2.1.0}"

# VXDIAG_MARIADB_DIR lets a second server (another port) run beside the shared one.
_mariadb_dir() { echo "${VXDIAG_MARIADB_DIR:-$VXDIAG_SERVICES_DIR/mariadb}"; }
_mariadb_sock() { echo "$(_mariadb_dir)/mariadbd.sock"; }
_mariadb_pidfile() { echo "$(_mariadb_dir)/mariadbd.pid"; }

# Pid of the server this script started, when it is still alive.
_mariadb_pid() {
  local pidfile pid
  pidfile="$(_mariadb_pidfile)"
  [ -s "$pidfile" ] || return 1
  pid="$(cat "$pidfile")"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  # The pid must still be our mariadbd, not a recycled number.
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "mariadbd" ] || return 1
  echo "$pid"
}

# SQL as the server's own root account, over the private socket.
_mariadb_admin_sql() {
  mariadb --no-defaults --protocol=socket -S "$(_mariadb_sock)" -u root "$@"
}

_mariadb_sql_literal() {
  local s="${1//\\/\\\\}"
  printf "'%s'" "${s//\'/\'\'}"
}

mariadb_status() {
  local pid
  if pid="$(_mariadb_pid)"; then
    echo "mariadb: running (pid $pid, $VXDIAG_TEST_DB_HOST:$VXDIAG_TEST_DB_PORT)"
  else
    echo "mariadb: stopped"
  fi
  return 0
}

mariadb_start() {
  local dir data sock pidfile log user_opt=() pid i tool
  if pid="$(_mariadb_pid)"; then
    echo "mariadb: already running (pid $pid)"
    return 0
  fi
  for tool in mariadbd mariadb-install-db mariadb; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "mariadb: $tool not found (run scripts/install-deps)" >&2
      return 1
    fi
  done
  dir="$(_mariadb_dir)"
  data="$dir/data"
  sock="$(_mariadb_sock)"
  pidfile="$(_mariadb_pidfile)"
  log="$dir/mariadbd.err"
  # mariadbd refuses to run as root unless told to.
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)

  # A fresh datadir every start: the fixture is the only state.
  rm -rf "$data" "$pidfile" "$sock"
  mkdir -p "$data" "$dir/tmp"
  if ! mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$data" --skip-test-db \
      --auth-root-authentication-method=socket --lower-case-table-names=1 \
      >"$dir/install.log" 2>&1; then
    echo "mariadb: mariadb-install-db failed, see $dir/install.log" >&2
    tail -n 20 "$dir/install.log" >&2
    return 1
  fi

  # setsid: the server keeps running after this shell ends and gets no
  # terminal signals meant for the caller.
  setsid mariadbd --no-defaults "${user_opt[@]}" --datadir="$data" --tmpdir="$dir/tmp" \
    --socket="$sock" --pid-file="$pidfile" --log-error="$log" \
    --port="$VXDIAG_TEST_DB_PORT" --bind-address="$VXDIAG_TEST_DB_HOST" --skip-name-resolve \
    --lower-case-table-names=1 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --version="$VXDIAG_TEST_DB_VERSION" \
    --general-log=1 --log-output=TABLE \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --max-connections=300 \
    </dev/null >/dev/null 2>&1 &

  # Ready when the server answers on its socket and has written its pid file.
  for ((i = 0; i < 120; i++)); do
    if _mariadb_admin_sql -e 'select 1' >/dev/null 2>&1 && _mariadb_pid >/dev/null; then
      break
    fi
    if ! kill -0 $! 2>/dev/null; then
      echo "mariadb: mariadbd exited during start-up, see $log" >&2
      tail -n 20 "$log" >&2
      return 1
    fi
    sleep 0.5
  done
  if ! _mariadb_pid >/dev/null; then
    echo "mariadb: mariadbd not ready after 60 s, see $log" >&2
    tail -n 20 "$log" >&2
    return 1
  fi

  local pw
  pw="$(_mariadb_sql_literal "$VXDIAG_TEST_DB_PASSWORD")"
  local user
  user="$(_mariadb_sql_literal "$VXDIAG_TEST_DB_USER")"
  if ! {
    cat <<SQL
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE USER $user@'%' IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON *.* TO $user@'%' WITH GRANT OPTION;
CREATE DATABASE vexora;
USE vexora;
SQL
    for f in "$VXDIAG_ROOT"/tests/fixtures/sys_tenant/*.sql; do
      [ -e "$f" ] && cat "$f"
    done
  } | _mariadb_admin_sql >"$dir/fixture.log" 2>&1; then
    echo "mariadb: loading the fixture failed, see $dir/fixture.log" >&2
    tail -n 20 "$dir/fixture.log" >&2
    mariadb_stop
    return 1
  fi
  echo "mariadb: started (pid $(_mariadb_pid), $VXDIAG_TEST_DB_HOST:$VXDIAG_TEST_DB_PORT)"
}

mariadb_stop() {
  local pid i
  if ! pid="$(_mariadb_pid)"; then
    echo "mariadb: not running"
    rm -rf "$(_mariadb_dir)/data"
    return 0
  fi
  kill -TERM "$pid"
  for ((i = 0; i < 120; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "mariadb: pid $pid still running after 60 s, killing it" >&2
    kill -KILL "$pid"
  fi
  rm -rf "$(_mariadb_dir)/data" "$(_mariadb_pidfile)"
  echo "mariadb: stopped"
}
