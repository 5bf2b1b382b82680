#!/bin/bash
# Time from a save of the score to the song replaced, through the real `dovrel-tool watch` and the
# real `lame`, on the three-minute four-track song of render_cache_bench: the lead's first note
# changed (one track rendered again), then the tempo changed (every track). The figures include
# the watch's reading of the score (it renders once the score is closed after writing).
#   bench/watch_latency.sh [BUILD_DIR] [ROUNDS] [EXTENSION]   (mp3, wav, flac or ogg; mp3 by default)
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
ext=${3:-mp3}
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

# Saves the score and waits for the song to be replaced; prints the seconds in between.
save_and_wait() {
  local start
  start=$(date +%s.%N)
  song "$1" "$2" > "$dir/song.dovrel"
  wait_for_rename "song.$ext"
  echo "$(date +%s.%N) - $start" | bc
}

song 90 E5 > "$dir/song.dovrel"
(cd "$dir" && exec "$tool" watch song.dovrel song.$ext --seed 1 > watch.out 2> watch.err) &
watcher=$!
wait_for_rename "song.$ext"

report() {  # label, then the BPM and lead note pairs to alternate between
  local label=$1 total=0 t
  shift
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then t=$(save_and_wait "$1" "$2"); else t=$(save_and_wait "$3" "$4"); fi
    total=$(echo "$total + $t" | bc)
    printf '%-28s %6.3f s\n' "$label" "$t"
  done
  printf '%-28s %6.3f s mean of %d\n' "$label" "$(echo "$total / $rounds" | bc -l)" "$rounds"
}

report "one track changed" 90 F5 90 E5
report "every track changed" 91 E5 90 E5
echo "the watch's own lines:"
sed 's/^/  /' "$dir/watch.out"
