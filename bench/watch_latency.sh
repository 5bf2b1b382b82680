#!/bin/bash
# Time from a save of the score to the song replaced, through the real `dovrel-tool watch` and the
# real `lame`, on the three-minute four-track song of render_cache_bench: the lead's first note
# changed (one track rendered again), then the tempo changed (every track). The figures include
# the watch's 0.1 s wait for a burst of writes to end.
#   bench/watch_latency.sh [BUILD_DIR] [ROUNDS] [EXTENSION]   (mp3, wav, flac or ogg; mp3 by default)
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
ext=${3:-mp3}
tool=$(realpath "$build/dovrel-tool")
dir=$(mktemp -d)
trap 'kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; rm -rf "$dir"' EXIT

song() {  # BPM, first note of the lead
  printf 'BPM %s\n' "$1"
  printf 'TRACK Drums { [K:e S:e K:e K,S:e] x136 }\n'
  printf 'TRACK Keys VOL 60 LPF 0.3 REVERB 0.4 { [C3,E3,G3,B3:w A2,C3,E3,G3:w F2,A2,C3,E3:w G2,B2,D3,F3:w] x17 }\n'
  printf 'TRACK Bass { [C2:h C2:h A1:h A1:h F1:h F1:h G1:h G1:h] x17 }\n'
  printf 'TRACK Lead VOL 70 REVERB 0.2 { [%s:q G5:e A5:e C6:q B5:q A5:h G5:h E5:q D5:q C5:h R:w] x17 }\n' "$2"
}

# Saves the score and waits for the song to be replaced (a new file takes its name); prints the
# seconds in between.
save_and_wait() {
  local before now start
  before=$(stat -c %i "$dir/song.$ext")
  start=$(date +%s.%N)
  song "$1" "$2" > "$dir/song.dovrel"
  while now=$(stat -c %i "$dir/song.$ext" 2>/dev/null) && [ "$now" = "$before" ]; do
    sleep 0.005
  done
  echo "$(date +%s.%N) - $start" | bc
}

song 90 E5 > "$dir/song.dovrel"
(cd "$dir" && exec "$tool" watch song.dovrel song.$ext --seed 1 > watch.out 2> watch.err) &
watcher=$!
until [ -s "$dir/song.$ext" ]; do sleep 0.05; done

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
