#!/bin/bash
# Retry-safe batches on a real scheduler: starts a one-node Slurm cluster (munged, slurmctld,
# slurmd) in a temporary folder, submits the README's job-array recipe with --array=0-7,
# cancels one running task and requeues it, and checks the folder: 8 x N songs, each exactly
# once, all whole, none pending, and `dovrel-tool index` lists them. Then the same with GNU
# parallel and --retries, one task stopped. Every daemon is stopped at the end.
#
#   slurm_test.sh BIN_DIR README
#
# A cluster that cannot start fails the test with the reason; it is never skipped.

set -u -o pipefail
BIN=$(cd "$1" && pwd)
README=$2
N=2                 # songs per task
TASKS=8
SEED=1000           # the recipe's --seed
EXTRA=(--minutes 0.1)   # the shortest songs, so the test stays short

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ "$(id -u)" = 0 ] || fail "the one-node cluster runs its daemons as root; run this test as root"
for prog in munged slurmctld slurmd sbatch squeue scancel scontrol parallel lame; do
    command -v "$prog" > /dev/null ||
        fail "$prog is missing: install slurm-wlm, munge and parallel (bash scripts/setup.sh test)"
done
[ -x "$BIN/dovrel-tool" ] || fail "no dovrel-tool in $BIN"
REAL_LAME=$(command -v lame)
export REAL_LAME

D=$(mktemp -d /tmp/dovrel-slurm.XXXXXX)
chmod 755 "$D"
# The encoder every batch finds first: the real `lame`, except once the file DOVREL_HOLD (the
# claim of the song a task is stopped in) exists, when every encode waits for the file
# DOVREL_GATE, after marking DOVREL_GATE.held. So the stopped task cannot finish that song
# before it is stopped, on any machine, however fast it renders.
mkdir -p "$D/hold"
cat > "$D/hold/lame" << 'HOLD'
#!/bin/sh
if [ -n "${DOVREL_HOLD:-}" ] && [ -e "$DOVREL_HOLD" ] && [ ! -e "$DOVREL_GATE" ]; then
    : > "$DOVREL_GATE.held"
    while [ ! -e "$DOVREL_GATE" ]; do sleep 0.05; done
fi
exec "$REAL_LAME" "$@"
HOLD
chmod 755 "$D/hold/lame"
export PATH="$D/hold:$BIN:$PATH"
export SLURM_CONF=$D/slurm.conf
started=$(date +%s)

# Whether the process is gone: killed daemons may stay zombies here, as nothing reaps them.
gone() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2> /dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

stop_pid_file() {
    local pid
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    kill "$pid" 2> /dev/null || return 0
    for _ in $(seq 100); do gone "$pid" && return 0; sleep 0.1; done
    kill -KILL "$pid" 2> /dev/null
}

cleanup() {
    local status=$?
    if [ -s "$D/slurmctld.pid" ]; then
        scancel --quiet --full --signal=KILL --user=root 2> /dev/null
    fi
    [ -n "${PARALLEL_PID:-}" ] && kill "$PARALLEL_PID" 2> /dev/null
    stop_pid_file "$D/slurmd.pid"
    stop_pid_file "$D/slurmctld.pid"
    stop_pid_file "$D/munge/munged.pid"
    if [ "$status" != 0 ]; then
        for log in "$D"/log/*.log "$D"/munge/munged.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; } >&2
        done
    fi
    rm -rf "$D"
    echo "slurm_test: $(($(date +%s) - started)) s in all" >&2
}
trap cleanup EXIT

# A free TCP port: one nothing on this machine answers on.
free_port() {
    local p
    for _ in $(seq 200); do
        p=$((20000 + RANDOM % 30000))
        if ! (: > "/dev/tcp/127.0.0.1/$p") 2> /dev/null; then
            echo "$p"
            return 0
        fi
    done
    fail "no free TCP port found"
}

# ---- the cluster ----
mkdir -p "$D/state" "$D/spool" "$D/log" "$D/munge" "$D/out" "$D/songs" "$D/psongs" "$D/plog"
chmod 755 "$D/munge"
dd if=/dev/urandom of="$D/munge/munge.key" bs=1024 count=1 status=none ||
    fail "no munge key could be made in $D/munge"
chmod 600 "$D/munge/munge.key"
munged --key-file="$D/munge/munge.key" --socket="$D/munge/munge.sock" \
    --pid-file="$D/munge/munged.pid" --log-file="$D/munge/munged.log" \
    --seed-file="$D/munge/seed" ||
    fail "munged did not start: $(tail -n 3 "$D/munge/munged.log" 2> /dev/null)"

H=$(hostname -s)
CTLD_PORT=$(free_port)
SLURMD_PORT=$(free_port)
while [ "$SLURMD_PORT" = "$CTLD_PORT" ]; do SLURMD_PORT=$(free_port); done
cat > "$SLURM_CONF" << CONF
ClusterName=dovrel
SlurmctldHost=$H(127.0.0.1)
AuthType=auth/munge
AuthInfo=socket=$D/munge/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$D/state
SlurmdSpoolDir=$D/spool
SlurmctldPidFile=$D/slurmctld.pid
SlurmdPidFile=$D/slurmd.pid
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
SlurmctldLogFile=$D/log/ctld.log
SlurmdLogFile=$D/log/d.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
NodeName=$H NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=main Nodes=$H Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start: $(tail -n 3 "$D/log/ctld.log" 2> /dev/null)"
slurmd -f "$SLURM_CONF" || fail "slurmd did not start: $(tail -n 3 "$D/log/d.log" 2> /dev/null)"
up=
for _ in $(seq 300); do
    if sinfo -h -N -o '%t' 2> /dev/null | grep -qE '^(idle|mix|alloc)'; then up=1; break; fi
    sleep 0.2
done
[ -n "$up" ] || fail "the node did not come up: $(sinfo -h -N 2>&1 | head -n 3)"
echo "cluster up after $(($(date +%s) - started)) s" >&2

# ---- the README's recipe ----
# The script block of the README's Slurm array, taken as it is printed there.
awk '/^    #!\/bin\/bash$/ {on = 1} on && !/^    / {exit} on {sub(/^    /, ""); print}' \
    "$README" > "$D/songs.sh"
grep -q -- '--seed-from-env SLURM_ARRAY_TASK_ID' "$D/songs.sh" ||
    fail "the README's Slurm recipe was not found in $README"

# Songs of task I are those of seed SEED + I; every name the folder must hold in the end.
expected_names() {
    local first=$1 i k stem
    for i in $(seq 0 $((TASKS - 1))); do
        for k in $(seq 1 "$N"); do
            stem=$(printf 'lofi_s%d_%03d' $((first + i)) "$k")
            echo "$stem.dovrel"
            echo "$stem.mp3"
        done
    done | LC_ALL=C sort
}

# The folder holds exactly the songs of one clean run of every task: each once, whole, with
# its score, nothing pending, and the catalogue lists them all as rendering.
check_folder() {
    local dir=$1 first=$2 what=$3 f
    diff <(expected_names "$first") <(LC_ALL=C ls -A "$dir" | LC_ALL=C sort) > "$D/diff" ||
        fail "$what: the folder does not hold exactly $TASKS x $N songs: $(cat "$D/diff")"
    for f in "$dir"/*.mp3; do
        cmp -s <(dovrel-tool extract "$f") "${f%.mp3}.dovrel" ||
            fail "$what: ${f##*/} does not carry the score beside it"
    done
    # Every song is a different one: no score twice.
    [ "$(cat "$dir"/*.dovrel | md5sum)" != "" ] &&
        [ "$(for f in "$dir"/*.dovrel; do md5sum < "$f"; done | sort -u | wc -l)" = $((TASKS * N)) ] ||
        fail "$what: two songs are the same"
    # index reports a song cut short (shorter than its encoder's header says) as damaged.
    dovrel-tool index "$dir" --json > "$D/index.json" ||
        fail "$what: index found songs that are not whole: $(grep damaged "$D/index.json")"
    [ "$(grep -c '"renders":true' "$D/index.json")" = $((TASKS * N)) ] ||
        fail "$what: index does not list $((TASKS * N)) rendering songs: $(cat "$D/index.json")"
    for i in $(seq 0 $((TASKS - 1))); do
        [ "$(grep -c "\"seed\":$((first + i)),\"song\":" "$D/index.json")" = "$N" ] ||
            fail "$what: index does not list $N songs of seed $((first + i))"
    done
}

# Waits until `test` succeeds, at most 10 minutes; fails with `what` otherwise.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 3000); do "$@" && return 0; sleep 0.2; done
    fail "gave up waiting: $what"
}

VICTIM=3
victim_stem=$(printf 'lofi_s%d' $((SEED + VICTIM)))
export DOVREL_HOLD=$D/songs/${victim_stem}_002.dovrel DOVREL_GATE=$D/slurm-gate
submitted=$(date +%s%3N)
job=$(cd "$D" && sbatch --parsable --array=0-$((TASKS - 1)) --open-mode=append \
    --output="$D/out/%A_%a.log" songs.sh "$D/songs" "$N" "${EXTRA[@]}") ||
    fail "sbatch refused the job: $job"
job=${job%%;*}

# Task VICTIM is cancelled once its first song is saved and its second claimed, before it can
# save the second, then requeued.
wait_for "task $VICTIM's second song" test -e "$DOVREL_GATE.held"
scancel "${job}_${VICTIM}" || fail "scancel of task $VICTIM failed"
task_state() { squeue -h -j "${job}_${VICTIM}" -o '%T' 2> /dev/null; }
not_running() { [ "$(task_state)" != RUNNING ] && [ "$(task_state)" != COMPLETING ]; }
wait_for "task $VICTIM to end" not_running
: > "$DOVREL_GATE"
scontrol requeue "${job}_${VICTIM}" || fail "task $VICTIM could not be requeued"
# Slurm holds a requeued task for two minutes before it may start again; it may start now.
scontrol update JobId="${job}_${VICTIM}" StartTime=now ||
    fail "the requeued task $VICTIM could not be made eligible at once"
echo "task $VICTIM cancelled and requeued after $((($(date +%s%3N) - submitted) / 1000)) s" >&2
finished() { [ -z "$(squeue -h -j "$job" 2> /dev/null)" ]; }
wait_for "the array to finish" finished
slurm_ms=$(($(date +%s%3N) - submitted))

check_folder "$D/songs" "$SEED" "Slurm"
grep -q "${victim_stem}_001.mp3 (already made)" "$D/out/${job}_${VICTIM}.log" ||
    fail "task $VICTIM ran once only, or made its first song again: $(cat "$D/out/${job}_${VICTIM}.log")"
for i in $(seq 0 $((TASKS - 1))); do
    [ "$i" = "$VICTIM" ] && continue
    grep -q "already made" "$D/out/${job}_$i.log" && fail "task $i ran twice"
done
echo "Slurm: $((TASKS * N)) songs in $((slurm_ms / 1000)).$(printf %03d $((slurm_ms % 1000))) s (array of $TASKS tasks, one cancelled and requeued)"

# ---- GNU parallel with --retries ----
PSEED=2000
victim_stem=$(printf 'lofi_s%d' $((PSEED + VICTIM)))
export DOVREL_HOLD=$D/psongs/${victim_stem}_002.dovrel DOVREL_GATE=$D/parallel-gate
seq $PSEED $((PSEED + TASKS - 1)) | parallel --jobs "$(nproc)" --retries 3 \
    "dovrel-tool batch $D/psongs --names seed --count $N ${EXTRA[*]} --seed {} >> $D/plog/{}.log 2>&1" &
PARALLEL_PID=$!
wait_for "job $VICTIM's second song" test -e "$DOVREL_GATE.held"
# The batch of that job, found by its own seed and this test's folder, is stopped (TERM, as a
# preempted node's jobs are) and fails, so parallel runs it again.
victim_pid=
for p in /proc/[0-9]*; do
    if { tr '\0' ' ' < "$p/cmdline"; } 2> /dev/null |
        grep -q "^dovrel-tool batch $D/psongs .*--seed $((PSEED + VICTIM)) $"; then
        victim_pid=${p#/proc/}
    fi
done
[ -n "$victim_pid" ] || fail "the batch of job $VICTIM was not found running"
kill -TERM "$victim_pid"
wait_for "job $VICTIM's batch to end" gone "$victim_pid"
: > "$DOVREL_GATE"
wait "$PARALLEL_PID" || fail "parallel failed although every job could be retried"
PARALLEL_PID=
check_folder "$D/psongs" "$PSEED" "parallel"
grep -q "${victim_stem}_001.mp3 (already made)" "$D/plog/$((PSEED + VICTIM)).log" ||
    fail "job $VICTIM was not retried: $(cat "$D/plog/$((PSEED + VICTIM)).log")"
echo "parallel: $((TASKS * N)) songs, job $VICTIM stopped and retried"
