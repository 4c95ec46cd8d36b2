# private-xvfb.bash: the wait for an X server of one's own, sourced by the
# Wine tests' set-up and by wine-session.bash. Start Xvfb with -displayfd 3
# writing to a file made beforehand; the server picks a display number that
# nobody holds (binding its sockets is what claims the number, so two servers
# started at once get two) and writes it once it takes connections.

# xvfb_display PID FILE SECONDS: prints the display number the Xvfb with
# process id PID wrote to FILE, once it is there and the display's sockets
# are that server's own (clients of :N reach the abstract socket first, and
# another user's server may hold it); else says why on standard error and
# returns 1. SECONDS is a limit for a loaded machine only: the server answers
# within a second or two.
xvfb_display() {
  local pid=$1 file=$2 seconds=$3 tenths n ours socket inode
  for ((tenths = 0; ; tenths++)); do
    n=$(sed -n '1{/^[0-9][0-9]*$/p}' "$file")
    [ -n "$n" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "Xvfb (pid $pid) ended without giving a display" >&2
      return 1
    fi
    if [ "$tenths" -ge $((seconds * 10)) ]; then
      echo "Xvfb (pid $pid) gave no display within $seconds s" >&2
      return 1
    fi
    sleep 0.1
  done
  # A descriptor the server closes meanwhile is no socket of the display's.
  ours=" $(for fd in /proc/"$pid"/fd/*; do readlink "$fd" || true; done 2>/dev/null |
    sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')"
  for socket in "@/tmp/.X11-unix/X$n" "/tmp/.X11-unix/X$n"; do
    inode=$(awk -v path="$socket" '$8 == path && $4 == "00010000" { print $7; exit }' /proc/net/unix)
    if [ -z "$inode" ] || [[ "$ours" != *" $inode "* ]]; then
      echo "display :$n is not our Xvfb's (pid $pid): its listening socket $socket is ${inode:+inode $inode, }not the server's" >&2
      return 1
    fi
  done
  echo "$n"
}
