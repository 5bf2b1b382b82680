#!/bin/bash
# Time from a save of the score to the song replaced, through the real `dovrel-tool watch` and the
# real `lame`, on the three-minute four-track song of render_cache_bench: the lead's first note
# changed (one track rendered again), then the tempo changed (every track). The figures include
# the watch's reading of the score (it renders once the score is closed after writing). With
# `play`, the watch plays (--play, on ALSA's null device) and the time from the save to the edit
# heard is given too: to the watch's line that the edit's window plays, or that the new render
# plays when no window went before it.
#   bench/watch_latency.sh [BUILD_DIR] [ROUNDS] [EXTENSION] [play]
#   (EXTENSION: mp3, wav, flac or ogg; mp3 by default)
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
ext=${3:-mp3}
play=${4:-}
tool=$(realpath "$build/dovrel-tool")
dir=$(mktemp -d)
watcher='' monitor=''
trap 'kill $watcher $monitor 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

song() {  # BPM, first note of the lead
  printf 'BPM %s\n' "$1"
  printf 'TRACK Drums { [K:e S:e K:e K,S:e] x136 }\n'
  printf 'TRACK Keys VOL 60 LPF 0.3 REVERB 0.4 { [C3,E3,G3,B3:w A2,C3,E3,G3:w F2,A2,C3,E3:w G2,B2,D3,F3:w] x17 }\n'
  printf 'TRACK Bass { [C2:h C2:h A1:h A1:h F1:h F1:h G1:h G1:h] x17 }\n'
  printf 'TRACK Lead VOL 70 REVERB 0.2 { [%s:q G5:e A5:e C6:q B5:q A5:h G5:h E5:q D5:q C5:h R:w] x17 }\n' "$2"
}

# The names renamed into the folder, one a line, as inotify tells them: the watch puts each song
# in place by a rename. Waiting on them costs no processor time, unlike a polling loop, which
# would slow what it measures.
coproc EVENTS { exec inotifywait -m -q -e moved_to --format %f "$dir"; }
monitor=$EVENTS_PID

# Waits until a file named $1 is renamed into the folder.
wait_for_rename() {
  local name
  while read -r -u "${EVENTS[0]}" name; do
    [ "$name" = "$1" ] && return 0
  done
  echo "the folder's monitor ended" >&2
  exit 1
}

# The monitor is ready once it hears a rename made after it started.
until { : > "$dir/.probe" && mv "$dir/.probe" "$dir/.ready"; } && read -r -t 0.2 -u "${EVENTS[0]}" n &&
  [ "$n" = .ready ]; do :; done

# Playing, the watch's error lines come through a pipe the script holds open (read and write,
# so that neither end waits for the other), one copy kept in watch.err.
flags=()
if [ "$play" = play ]; then
  printf 'pcm.!default { type null }\n' > "$dir/null-alsa.conf"
  export ALSA_CONFIG_PATH="$dir/null-alsa.conf"
  mkfifo "$dir/err.fifo"
  exec {lines}<> "$dir/err.fifo"
  flags=(--play)
fi

# Waits for a line of the watch that starts with one of the texts given; prints that text.
wait_for_line() {
  local line text
  while read -r -u "$lines" line; do
    echo "$line" >> "$dir/watch.err"
    for text in "$@"; do
      [ "${line#"$text"}" != "$line" ] && { echo "$text"; return 0; }
    done
  done
  echo "the watch's error lines ended" >&2
  exit 1
}

WINDOW='watch: the edit plays from' WHOLE='watch: now playing the new render'

# Saves the score and waits for the song to be replaced; prints the seconds in between, and
# playing, first the seconds to the edit heard.
save_and_wait() {
  local start heard=''
  start=$(date +%s.%N)
  song "$1" "$2" > "$dir/song.dovrel"
  if [ "$play" = play ]; then
    [ "$(wait_for_line "$WINDOW" "$WHOLE")" = "$WINDOW" ] && heard=$(date +%s.%N) &&
      wait_for_line "$WHOLE" > /dev/null || heard=$(date +%s.%N)
    echo "$heard - $start" | bc
  fi
  wait_for_rename "song.$ext"
  echo "$(date +%s.%N) - $start" | bc
}

song 90 E5 > "$dir/song.dovrel"
if [ "$play" = play ]; then
  (cd "$dir" && exec "$tool" watch song.dovrel song.$ext --seed 1 --play > watch.out 2> err.fifo) &
else
  (cd "$dir" && exec "$tool" watch song.dovrel song.$ext --seed 1 > watch.out 2> watch.err) &
fi
watcher=$!
wait_for_rename "song.$ext"

report() {  # label, then the BPM and lead note pairs to alternate between
  local label=$1 total=0 heard_total=0 t times
  shift
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then times=$(save_and_wait "$1" "$2"); else times=$(save_and_wait "$3" "$4"); fi
    t=$(echo "$times" | tail -n 1)
    total=$(echo "$total + $t" | bc)
    if [ "$play" = play ]; then
      h=$(echo "$times" | head -n 1)
      heard_total=$(echo "$heard_total + $h" | bc)
      printf '%-28s heard %6.3f s, replaced %6.3f s\n' "$label" "$h" "$t"
    else
      printf '%-28s %6.3f s\n' "$label" "$t"
    fi
  done
  if [ "$play" = play ]; then
    printf '%-28s heard %6.3f s, replaced %6.3f s, means of %d\n' "$label" \
      "$(echo "$heard_total / $rounds" | bc -l)" "$(echo "$total / $rounds" | bc -l)" "$rounds"
  else
    printf '%-28s %6.3f s mean of %d\n' "$label" "$(echo "$total / $rounds" | bc -l)" "$rounds"
  fi
}

report "one track changed" 90 F5 90 E5
report "every track changed" 91 E5 90 E5
echo "the watch's own lines:"
sed 's/^/  /' "$dir/watch.out"
