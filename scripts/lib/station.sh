# zarpelt-station in the background for a script (sourced).  The script sets
# station_program, plant and work (a scratch directory) first, and calls
# stop_station on its way out.
#   start_station LINE [OPTION...]   a fresh station on LINE (pty, tcp:HOST:PORT);
#                                    sets station_line to what it listens on
#   stop_station                     SIGTERM, and wait for it
station_pid=""

stop_station() {
  if [ -n "$station_pid" ]; then
    kill -TERM "$station_pid" 2>/dev/null || true
    wait "$station_pid" 2>/dev/null || true
    station_pid=""
  fi
}

start_station() {
  local line=$1
  shift
  stop_station
  # The files are there before the station is: under set -e, reading one
  # that the background station had not yet opened ended the script.
  : >"$work/station.out"
  : >"$work/station.err"
  "$station_program" --plant "$plant" "$@" "$line" >>"$work/station.out" 2>>"$work/station.err" &
  station_pid=$!
  station_line=""
  for _ in $(seq 1200); do  # up to a minute, for a loaded machine
    station_line=$(sed -n 's/^zarpelt-station: listening on //p' "$work/station.out" 2>/dev/null || true)
    [ -n "$station_line" ] && return 0
    kill -0 "$station_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$(basename "$0"): the station did not start:" >&2
  cat "$work/station.err" >&2
  exit 1
}
