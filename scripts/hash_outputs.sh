#!/bin/sh
# Hashes every file the programs write for the examples and the test corpus: the render, the
# stems, the songs in each format and with each output choice (bench/song_files_of.cpp, which
# renders with a seed as `dovrel-tool export` does not) and the MIDI files of every score. Two builds that write the same
# files print the same list, so `diff` of two runs shows any file that changed.
#
#   scripts/hash_outputs.sh BUILD_DIR > hashes.txt
#
# A score a program refuses is listed with the exit status instead of a hash.
set -u
build=${1:?usage: hash_outputs.sh BUILD_DIR}
tool="$build/dovrel-tool"
songs="$build/bench/song_files_of"  # built with DOVREL_BUILD_BENCH=ON
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The bytes of a file to compare, and for a WAV file also its samples alone (the "data" chunk).
# Two fields that change from run to run are set to zero: the stream serial number (and so the
# checksum) of each Ogg page, which is random, and the time stamp of a WAV file's PEAK chunk.
comparable() {
    python3 -c '
import sys
path, part = sys.argv[1], sys.argv[2]
data = bytearray(open(path, "rb").read())
if path.endswith(".ogg"):
    at = 0
    while data[at:at + 4] == b"OggS":
        data[at + 14:at + 18] = bytes(4)
        data[at + 22:at + 26] = bytes(4)
        count = data[at + 26]
        at += 27 + count + sum(data[at + 27:at + 27 + count])
elif data[:4] in (b"RIFF", b"RF64") and data[8:12] == b"WAVE":
    at, samples = 12, None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if chunk == b"PEAK":
            data[at + 12:at + 16] = bytes(4)
        if chunk == b"data":
            samples = data[at + 8:at + 8 + size]
            break
        at += 8 + size + (size & 1)
    if part == "samples":
        data = samples if samples is not None else b""
elif part == "samples":
    data = b""
sys.stdout.buffer.write(data)' "$1" "$2"
}

# hash NAME FILE...: one line per file, named after the score and the output (and one for the
# samples of each WAV file).
hash() {
    name=$1
    shift
    for f in "$@"; do
        [ -f "$f" ] || continue
        printf '%s %s/%s\n' "$(comparable "$f" file | sha256sum | cut -d' ' -f1)" "$name" "${f#"$work"/}"
        case $f in
        *.wav) printf '%s %s/%s samples\n' "$(comparable "$f" samples | sha256sum | cut -d' ' -f1)" "$name" "${f#"$work"/}" ;;
        esac
    done
}

# run NAME COMMAND...: the command's outputs land in $work/out; its status is listed too.
run() {
    name=$1
    shift
    rm -rf "$work/out" && mkdir "$work/out"
    "$@" > /dev/null 2>&1
    printf 'status %s %s %s\n' "$?" "$name" "$(echo "$*" | sed "s|$work/||g; s|$root/||g; s|$build/||g")"
    hash "$name" $(find "$work/out" -type f | sort)
}

for score in "$root"/examples/*.dovrel "$root"/fuzz/corpus/render/*.dovrel; do
    name=$(basename "$(dirname "$score")")/$(basename "$score" .dovrel)
    run "$name" "$tool" render --seed 7 "$score" "$work/out/render.wav"
    run "$name" "$tool" stems --seed 7 "$score" "$work/out"
    run "$name" "$tool" midi "$score" "$work/out/score.mid"
    run "$name" "$tool" midi --humanize --seed 7 "$score" "$work/out/human.mid"
    run "$name" "$songs" "$score" "$work/out"
done
