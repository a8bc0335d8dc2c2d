# Screens of programs started in windows of a private tmux server: the
# caller sets `sock` to the server's socket name and keeps a session "keep".
# The screen is read every 2 ms, so the reading costs both sides of a pair
# the same.

# until_shown <marker> <command>: seconds from starting the command in a new
# window to the marker on its screen.
until_shown() {
  local marker="$1" cmd="$2" t0 t1 w i
  w="w$RANDOM$RANDOM"
  t0=$EPOCHREALTIME
  tmux -L "$sock" new-window -d -n "$w" -t keep "$cmd" || return 1
  for ((i = 0; i < 5000; i++)); do
    tmux -L "$sock" capture-pane -p -t "keep:$w" 2>/dev/null | grep -qF -- "$marker" && break
    sleep 0.002
  done
  t1=$EPOCHREALTIME
  tmux -L "$sock" kill-window -t "keep:$w" 2>/dev/null
  ((i < 5000)) || { echo "never showed '$marker'" >&2; return 1; }
  awk -v a="${t0/./}" -v b="${t1/./}" 'BEGIN { printf "%.6f\n", (b - a) / 1e6 }'
}
