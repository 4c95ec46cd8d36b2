# wine-session.bash: what scripts/demo and scripts/try-installer share, sourced
# by both: a fresh Wine prefix copied from the set-up's template, the game
# folder with its marker file and the registry entry that names it, and the
# installer's windows found, shown and photographed on the user's display or
# on a private Xvfb. The sourcing script sets `say` and `log` first.

. "$(dirname "${BASH_SOURCE[0]}")/private-xvfb.bash"

cache=${INSTALLER_CACHE:-$HOME/.cache/patch-installer}
# The game's folder as the installer sees it, and its registry entry.
game_windows='C:\Games\Pernoctalium'
game_key='HKLM\SOFTWARE\ZELKOVANTIS\ぬかろめひすな'
# The dialog's and the message boxes' captions, as xdotool matches them.
dialog_title='V1\.2013\.12\.23'
box_title='^苇岚钟 汉化补丁安装程序$'
shortcut_name='《苇岚钟》简体中文版.lnk'
# How long a window of the installer is waited for, in seconds: a fresh
# prefix's first start on a busy machine takes a while.
window_seconds=120

# use_prefix PREFIX: the Wine settings for every wine command that follows.
use_prefix() {
  export WINEPREFIX=$1 WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # A Chinese ANSI code page for the shortcut's paths (see wine-testing notes).
  wine_env=(LANG=C.UTF-8)
  if [ -d "$cache/locale/zh_CN.UTF-8" ]; then
    # LOCPATH separates its folders with ':'.
    case $cache in
      *:*) say "$cache/locale: the path holds ':', which LOCPATH cannot hold; set INSTALLER_CACHE to a folder" \
             "without one" >&2; exit 1 ;;
    esac
    wine_env=(LOCPATH="$cache/locale" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8)
  fi
  game=$WINEPREFIX/drive_c/Games/Pernoctalium
}

# reg prints its answer in the ANSI code page of its locale, which a UTF-8
# log would show garbled; its arguments reach it as Unicode either way.
reg_() { LANG=C.UTF-8 wine reg "$@" >>"$log" 2>&1; }

# fresh_prefix: the prefix made anew from the template, with the demo game
# folder (it holds the marker file) and the registry entry naming it, so the
# installer proposes that folder and Install succeeds there.
fresh_prefix() {
  if [ ! -f "$cache/wineprefix/system.reg" ]; then
    say "no Wine prefix template in $cache/wineprefix; run scripts/bootstrap first"
    exit 1
  fi
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  cp -a --reflink=auto "$cache/wineprefix" "$WINEPREFIX"
  "$here/demo/stage" --game "$game"
  [ -f "$game/nukarome.ico" ] || { say "the game folder $game has no marker file"; exit 1; }
  game_before=$(cd "$game" && find . -mindepth 1 | sort)
  : > "$log"
  reg_ add "$game_key" /v exe_dir /t REG_SZ /d "$game_windows" /f ||
    { say "the game's registry entry could not be written (see $log)"; exit 1; }
}

# find_window REGEX SECONDS [EXCEPT]: the first X window whose name matches.
find_window() {
  local deadline=$((SECONDS + $2)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --name "$1" 2>/dev/null | grep -vx "${3:-none}" | head -n1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}

have_display() { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }

# start_xvfb: a private X server for as long as the script runs; the script's
# own programs and its prefix's wineserver end with it.
xvfb_pid= running_pid=
cleanup() {
  [ -n "$running_pid" ] && kill "$running_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  true
}
start_xvfb() {
  local display_file answer ok
  display_file=$(mktemp "${TMPDIR:-/tmp}/xvfb-display.XXXXXX")
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 </dev/null &
  xvfb_pid=$!
  trap cleanup EXIT
  answer=$(xvfb_display "$xvfb_pid" "$display_file" 120 2>&1) && ok=1 || ok=
  rm -f "$display_file"
  [ -n "$ok" ] || { say "$answer"; exit 1; }
  export DISPLAY=:$answer
  say "no display: running under Xvfb $DISPLAY"
}

# shot FILE [WINDOW]: the screen (or one window) once two pictures in a row
# agree (the dialog has painted its picture).
shot() {
  local previous='' now
  for _ in $(seq 50); do
    import -window "${2:-root}" "$1.new.png" 2>/dev/null || return 1
    now=$(md5sum < "$1.new.png")
    [ "$now" = "$previous" ] && break
    previous=$now
    sleep 0.2
  done
  mv "$1.new.png" "$1"
}

# report_game: what the installer added to the game folder, and the shortcut.
report_game() {
  local added
  added=$(cd "$game" && find . -mindepth 1 | sort | comm -13 <(echo "$game_before") - | sed 's|^\./|  |')
  if [ -n "$added" ]; then
    say "installed into $game_windows ($game):"
    echo "$added"
  else
    say "nothing was installed into $game_windows"
  fi
  local link
  link=$(find "$WINEPREFIX/drive_c/users" -path '*/Desktop/*' -name "$shortcut_name" 2>/dev/null | head -n1)
  [ -n "$link" ] && say "desktop shortcut: $link"
  true
}

# install_headless INSTALLER SHOT AFTER_SHOT: under the private Xvfb, starts
# the installer, photographs its dialog, presses Install (Alt+S) as a user
# would, photographs the message that follows and answers it, then presses
# Exit (Esc) until the installer ends. Sets `status` to its exit status.
install_headless() {
  local dialog box pid
  env "${wine_env[@]}" wine "$1" >>"$log" 2>&1 &
  pid=$!
  running_pid=$pid
  dialog=$(find_window "$dialog_title" "$window_seconds") || { say "the dialog did not appear (see $log)"; exit 1; }
  shot "$2"
  say "screenshot of the dialog: $2"
  xdotool windowfocus --sync "$dialog" key alt+s
  if box=$(find_window "$box_title" "$window_seconds" "$dialog"); then
    shot "$3"
    say "screenshot of the message after Install: $3"
    xdotool windowfocus --sync "$box" key Return
  else
    say "no message box appeared after Install (see $log)"
  fi
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    xdotool windowfocus --sync "$dialog" key Escape 2>/dev/null || true
    sleep 0.2
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "the installer did not end on Exit; stopping it (see $log)"
    kill "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null && status=0 || status=$?
  running_pid=
  say "the installer ended with exit status $status"
}

# run_on_display INSTALLER SHOT: on the user's display, framed by their window
# manager; the dialog photographed once it has painted, then the user's to
# drive until the installer ends. Sets `status` to its exit status and
# `dialog_seen` when the dialog came up.
dialog_seen=
run_on_display() {
  local id pid
  reg_ add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d Y /f
  env "${wine_env[@]}" wine "$1" >>"$log" 2>&1 &
  pid=$!
  if id=$(find_window "$dialog_title" "$window_seconds"); then
    dialog_seen=1
    shot "$2" "$id" && say "screenshot of the dialog: $2"
  else
    say "the dialog did not appear (see $log)"
  fi
  wait "$pid" && status=0 || status=$?
  say "the installer ended with exit status $status"
}
