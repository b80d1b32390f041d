#!/usr/bin/env bash
# Runs the dessary of an installation under an X display (DISPLAY must be set,
# with a window manager) and drives it as a user: Start, the backup question,
# the password question; then watches it, with a screenshot a second, until it
# ends or TIMEOUT seconds pass.
#   drive.sh DIR OUT [--backup yes|no] [--password default|TEXT] [--timeout S]
#            [--keep]
# OUT: folder for shot-N.png, windows.txt and status (exit status or
# "running"). --keep leaves the program running at the end (its pid is in
# OUT/pid); otherwise a program still running is left too, and reported.
set -uo pipefail
dir="$(cd "$1" && pwd)"; mkdir -p "$2"; out="$(cd "$2" && pwd)"; shift 2
backup=yes password=default timeout=60
while [ $# -gt 0 ]; do
  case "$1" in
    --backup) backup="$2"; shift 2 ;;
    --password) password="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --keep) shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"; rm -f "$out"/shot-*.png "$out/status"
export FIREBIRD_LOCK="$dir/firebird-lock" FIREBIRD_TMP="$dir/firebird-tmp"
( cd "$dir" && ./dessary >"$out/stdout" 2>&1; echo $? >"$out/status" ) &
sleep 0.5
pid=$(pgrep -n -f "^./dessary$" -P $! 2>/dev/null || true)
echo "${pid:-?}" >"$out/pid"

wait_window() { # name, seconds
  local i w
  for i in $(seq 1 $((${2} * 10))); do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    [ -f "$out/status" ] && return 1
    sleep 0.1
  done
  return 1
}
shot() { import -window root "$out/shot-$1.png" 2>/dev/null; }
windows() {
  for w in $(xdotool search --onlyvisible --name '.+' 2>/dev/null); do
    echo "$(date +%T) $w $(xdotool getwindowname "$w")"
  done >>"$out/windows.txt"
}

main=$(wait_window "DB_Dessary update utility" 20) || { echo "no main window"; shot nowindow; exit 1; }
sleep 0.5; shot 0-window
xdotool mousemove --window "$main" 377 179 click 1
q=$(wait_window "^Confirmation$" 10) || { echo "no backup question"; shot noquestion; exit 1; }
sleep 0.3; shot 1-backup
answer() { # window, yes|no
  xdotool windowactivate --sync "$1" >/dev/null 2>&1; sleep 0.2
  if [ "$2" = yes ]; then xdotool key Return; else xdotool key Tab; sleep 0.2; xdotool key Return; fi
  for i in $(seq 1 50); do xdotool search --onlyvisible --name "^Confirmation$" 2>/dev/null | grep -qx "$1" || return 0; sleep 0.1; done
}
answer "$q" "$backup"
if [ "$backup" = yes ]; then
  if q2=$(wait_window "^Confirmation$" 10); then
    sleep 0.3; shot 2-password
    if [ "$password" = default ]; then answer "$q2" yes; else
      answer "$q2" no
      if p=$(wait_window "^Password$" 10); then
        sleep 0.3; xdotool windowactivate --sync "$p" >/dev/null 2>&1; xdotool type "$password"; shot 3-typed; xdotool key Return
      else echo "no password box"; fi
    fi
  else
    echo "no password question"
  fi
fi
for s in $(seq 1 "$timeout"); do
  sleep 1; windows; shot "t$(printf %03d "$s")"
  [ -f "$out/status" ] && break
done
if [ -f "$out/status" ]; then echo "ended, status $(cat "$out/status")"; else echo "running after ${timeout}s"; echo running >"$out/status.now"; fi
