# OpenSSH server for the host-client tests, sourced by scripts/services.
# Listens on 127.0.0.1:2222; everything lives in $VXDIAG_SERVICES_DIR/sshd:
#   host_key             generated host key
#   client_key(.pub)     key of the current user, authorised for it
#   bench_key(.pub)      key authorised for the test user (benchmarks; its shell starts fast)
#   known_hosts          the server's host key, as an ssh client would record it
#   test_user            name of the password-login user, test_password its password (0600)
#   slow_user            name of a user whose login shell costs about 0.5 s per command, as
#                        a ~/.bashrc with a version manager's init does; bench_key logs in as
#                        it (benchmarks of host round trips)
# The two users belong to the machine, not to one set of services: their password and the
# slow shell live in /tmp/vxdiag-test-users, each set that uses a user is listed there, and
# `stop` deletes a user that `start` added once no set uses it any more (the machine's users
# are left as they were found).
#   stubs/               first directory of PATH in every session (fake node programs)
#   sshd.pid             pid of the server started here
# Tests reach it through "localhost" or 127.0.0.2; 127.0.0.1 counts as the control host.

SSHD_PORT="${VXDIAG_SSHD_PORT:-2222}"
SSHD_TEST_USER="${VXDIAG_SSHD_TEST_USER:-vxdiag_test}"
SSHD_SLOW_USER="${VXDIAG_SSHD_SLOW_USER:-vxdiag_slow}"

SSHD_SHARED_DIR="${VXDIAG_TEST_USERS_DIR:-/tmp/vxdiag-test-users}"

_sshd_dir() { echo "$VXDIAG_SERVICES_DIR/sshd"; }

# Lists this set as a user of the machine's test user $1 (once).
_sshd_user_use() {
  local list="$SSHD_SHARED_DIR/$1.sets"
  touch "$list" && { grep -qxF "$(_sshd_dir)" "$list" || echo "$(_sshd_dir)" >>"$list"; }
}

# Takes this set off user $1's list; the last set deletes a user that a start
# added, with its home, password and shell. A user that was there before stays.
_sshd_user_release() {
  local user="$1" list="$SSHD_SHARED_DIR/$1.sets"
  if [ -e "$list" ]; then
    grep -vxF "$(_sshd_dir)" "$list" >"$list.new"
    mv "$list.new" "$list"
    [ -s "$list" ] && return 0
    rm -f "$list"
  fi
  [ -e "$SSHD_SHARED_DIR/$user.added" ] || return 0
  if id "$user" >/dev/null 2>&1; then
    userdel -f -r "$user" >/dev/null 2>&1 || { id "$user" >/dev/null 2>&1 && { echo "sshd: cannot delete user $user" >&2; return 1; }; }
  fi
  rm -f "$SSHD_SHARED_DIR/$user.added" "$SSHD_SHARED_DIR/$user.password" "$SSHD_SHARED_DIR/$user.shell"
}

_sshd_running() {
  local pidf
  pidf="$(_sshd_dir)/sshd.pid"
  [ -s "$pidf" ] || return 1
  local pid
  pid="$(cat "$pidf")"
  # The pid must still be our sshd, not a recycled number.
  [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "$(_sshd_dir)/sshd_config"
}

_sshd_prepare() {
  local d
  d="$(_sshd_dir)"
  mkdir -p "$d/stubs" && chmod 711 "$d" && chmod 755 "$d/stubs" || return 1
  [ -s "$d/host_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" -C vxdiag-test-host || return 1
  [ -s "$d/client_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$d/client_key" -C vxdiag-test-client || return 1
  [ -s "$d/bench_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$d/bench_key" -C vxdiag-test-bench || return 1
  # Known-hosts lines for the names the tests use (port 2222 form).
  local hk
  hk="$(cut -d' ' -f1,2 "$d/host_key.pub")"
  printf '[localhost]:%s %s\n[127.0.0.2]:%s %s\n' "$SSHD_PORT" "$hk" "$SSHD_PORT" "$hk" >"$d/known_hosts"

  local shared="$SSHD_SHARED_DIR"
  (umask 077; mkdir -p "$shared") || return 1
  # The second user, for password logins and sudo-rule tests.
  if ! id "$SSHD_TEST_USER" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$SSHD_TEST_USER" || return 1
    : >"$shared/$SSHD_TEST_USER.added"
  fi
  _sshd_user_use "$SSHD_TEST_USER" || return 1
  # Every set shares the user's password, so starting a second set (another
  # checkout's) never locks the first one out.
  if [ ! -s "$shared/$SSHD_TEST_USER.password" ]; then
    if [ -s "$d/test_password" ]; then
      (umask 077; cp "$d/test_password" "$shared/$SSHD_TEST_USER.password") || return 1
    else
      (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$shared/$SSHD_TEST_USER.password") || return 1
    fi
  fi
  (umask 077; cp "$shared/$SSHD_TEST_USER.password" "$d/test_password") || return 1
  echo "$SSHD_TEST_USER:$(cat "$d/test_password")" | chpasswd || return 1
  echo "$SSHD_TEST_USER" >"$d/test_user"
  # The user whose every host command pays a slow shell start. Its shell is the
  # machine's too: a second set must not point it into its own directory.
  local slow_shell="$shared/$SSHD_SLOW_USER.shell"
  (umask 022; printf '#!/bin/sh\n# Stands in for a login shell whose ~/.bashrc does real work.\nsleep 0.5\nexec /bin/bash "$@"\n' \
    >"$slow_shell.new") && chmod 755 "$slow_shell.new" && mv "$slow_shell.new" "$slow_shell" || return 1
  chmod 755 "$shared" || return 1
  if ! id "$SSHD_SLOW_USER" >/dev/null 2>&1; then
    useradd -m -s "$slow_shell" "$SSHD_SLOW_USER" || return 1
    : >"$shared/$SSHD_SLOW_USER.added"
  elif [ "$(getent passwd "$SSHD_SLOW_USER" | cut -d: -f7)" != "$slow_shell" ]; then
    usermod -s "$slow_shell" "$SSHD_SLOW_USER" || return 1
  fi
  _sshd_user_use "$SSHD_SLOW_USER" || return 1
  # Key logins only; "*" (no password) rather than the locked "!", which sshd refuses.
  [ "$(getent shadow "$SSHD_SLOW_USER" | cut -d: -f2)" = "*" ] || usermod -p '*' "$SSHD_SLOW_USER" || return 1
  echo "$SSHD_SLOW_USER" >"$d/slow_user"
  # One authorised-keys file per login user.
  rm -f "$d/authorized_keys"
  cp "$d/client_key.pub" "$d/authorized_keys_$(id -un)" && chmod 644 "$d/authorized_keys_$(id -un)"
  cp "$d/bench_key.pub" "$d/authorized_keys_$SSHD_TEST_USER" && chmod 644 "$d/authorized_keys_$SSHD_TEST_USER"
  cp "$d/bench_key.pub" "$d/authorized_keys_$SSHD_SLOW_USER" && chmod 644 "$d/authorized_keys_$SSHD_SLOW_USER"

  mkdir -p /run/sshd && chmod 755 /run/sshd
  # SHLVL=1 makes bash treat the session as a nested shell, so it does not source the
  # login user's ~/.bashrc: the control host's own dotfiles (version managers that
  # rehash, PATH edits) must neither print into command output nor shadow the stubs.
  cat >"$d/sshd_config.new" <<EOF
ListenAddress 127.0.0.1:$SSHD_PORT
ListenAddress 127.0.0.2:$SSHD_PORT
HostKey $d/host_key
PidFile $d/sshd.pid
UsePAM no
PermitRootLogin yes
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
AuthorizedKeysFile $d/authorized_keys_%u
StrictModes no
Subsystem sftp internal-sftp
SetEnv PATH=$d/stubs:/usr/bin:/bin SHLVL=1
MaxSessions 64
MaxStartups 64:30:128
LogLevel ERROR
EOF
  SSHD_CONFIG_CHANGED=0
  if cmp -s "$d/sshd_config.new" "$d/sshd_config"; then
    rm -f "$d/sshd_config.new"
  else
    mv "$d/sshd_config.new" "$d/sshd_config"
    SSHD_CONFIG_CHANGED=1
  fi
}

sshd_start() {
  local d
  d="$(_sshd_dir)"
  _sshd_prepare || { echo "sshd: preparing $d failed" >&2; return 1; }
  if _sshd_running; then
    # A server started from an older configuration re-reads it on SIGHUP.
    [ "$SSHD_CONFIG_CHANGED" = 1 ] && kill -HUP "$(cat "$d/sshd.pid")"
    return 0
  fi
  /usr/sbin/sshd -f "$d/sshd_config" -E "$d/sshd.log" || { echo "sshd: start failed, see $d/sshd.log" >&2; return 1; }
  local i
  for i in $(seq 1 50); do
    _sshd_running && return 0
    sleep 0.1
  done
  echo "sshd: no pid file after start, see $d/sshd.log" >&2
  return 1
}

sshd_stop() {
  local d pid
  d="$(_sshd_dir)"
  if _sshd_running; then
    pid="$(cat "$d/sshd.pid")"
    kill "$pid" 2>/dev/null
    local i
    for i in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$d/sshd.pid"
  local rc=0
  _sshd_user_release "$SSHD_TEST_USER" || rc=1
  _sshd_user_release "$SSHD_SLOW_USER" || rc=1
  return $rc
}

sshd_status() {
  if _sshd_running; then
    echo "sshd: running on 127.0.0.1:$SSHD_PORT (pid $(cat "$(_sshd_dir)/sshd.pid"))"
  else
    echo "sshd: stopped"
    return 1
  fi
}
