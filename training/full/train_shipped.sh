#!/bin/sh
# Trains the Full model the program ships and writes it to resources/models/full.simplv7:
#
#     training/full/train_shipped.sh [WORK]        (default /work/cache/sonolve-train/full-shipped)
#
# Needs the data cache (training/data/recipe.py all) and the C++ tools for the calibration
# (cmake --build build). Every stage ends at a fixed step and keeps its state under WORK, so
# running the script again after any interruption goes on where it stopped; stages already done
# return at once. Seeds are fixed, but the crops drawn after a resume depend on the step it
# resumed at, so an interrupted run ends near, not on, the same weights. The record phase goes
# on from the first Full model's kept weights at step 8500 (SONOLVE_FULL_FROM_SCRATCH=1 runs its
# stages from scratch first: about seven hours more). The first model was trained in branches
# that took more items as they came (1200, then 2384, then 3584): here all 3584 are there, with
# 800 more that are partly synthetic speech, and the targets and the output path follow the
# program's timing (each record in force from right after its frame, gliding 4 ms), for which
# the first model was not trained. The record phase runs at 8 ms hops, the grid of the cached
# ideal records; the refinement and the model it writes at 10 ms. About half an hour for the
# items on two cores (two processes), 100 minutes of record phase (4 s a step), then about four
# hours of refinement. A work folder that may be lost (a machine's cache) keeps its progress in
# git: training/full/keep_checkpoint.sh WORK keeps the record phase's weights at any point, and
# the script keeps them at the phase's end and each refinement's last model as it ends (commit
# them: a work folder without them takes them back from there instead of running again).
set -eu
cd "$(dirname "$0")/.."
WORK=${1:-/work/cache/sonolve-train/full-shipped}
ITEMS=$WORK/items
PY=/usr/bin/python3
RATES=32000,44100,48000,88200,96000
# Two threads are 1.5 times as fast as one in the record phase on idle cores. Beside other work
# they wait on each other, where one thread keeps about 55 % of their idle speed
# (SONOLVE_FULL_THREADS=1).
THREADS=${SONOLVE_FULL_THREADS:-2}
mkdir -p "$WORK"

# The record phase, with its items, ends by keeping its last weights in full/checkpoints; the
# refinement starts from them (records.simplv7), and a work folder that lost them takes them
# back from there instead of running the phase again.
END=10000
KEPT_RECORDS=full/checkpoints/full-timing-step$END.simplv7.gz
# Written aside and renamed, so that an interrupted copy leaves no half file taken as done.
unpack() { gunzip -c "$1" > "$2.partial" && mv "$2.partial" "$2"; }
pack() { gzip -9 -c "$1" > "$2.partial" && mv "$2.partial" "$2"; }

stage() {
    end=$1
    shift
    echo "stage to step $end: $*"
    $PY -m full.train fit --work "$WORK" --items "$ITEMS" --hours 1000 --steps "$end" --threads "$THREADS" "$@"
}

record_phase() {
    # The training items, 0-1199 and 1216-3599 (1200-1215 stay out: a run's unseen items when
    # built elsewhere with lite.train items --first 1200 --count 1216), with their Full ideal
    # records.
    $PY -m full.train items --count 1200 --items "$ITEMS" --work "$WORK"
    $PY -m full.train items --first 1216 --count 3600 --items "$ITEMS" --work "$WORK"
    # Extra items, 3600-4399, with half their phrases synthetic speech (recipe.py synth): more
    # sentences, speakers and speaking rates than the recorded prompts have, beside all of the
    # recorded speech.
    $PY -m full.train items --first 3600 --count 4400 --synthetic-share 0.5 --items "$ITEMS" --work "$WORK"

    # The network learns the ideal records at half strength, the bands the voice leads kept
    # whole; then at a lower rate; then with each band's error weighed by the mixture's
    # amplitude there, and at last by its power, so that the loud bands that carry the voice
    # count most.
    RECORDS="--target-strength 0.5 --target-boost 1.5 --pretrain-steps 100000"
    LAST="$RECORDS --lr 3e-4 --band-importance 1.0"
    if [ "${SONOLVE_FULL_FROM_SCRATCH:-0}" = 1 ]; then
        stage 5280 $RECORDS
        stage 6000 $RECORDS --lr 3e-4
        stage 7000 $RECORDS --lr 3e-4 --band-importance 0.5
        stage 8500 $LAST
        START=""
    else
        # The shipped model goes on from the first Full model's weights at step 8500, which
        # went through the stages above with targets of the earlier timing (each record in
        # force a hop later), and from there learns the program's timing in the last stage's
        # settings: the whole record phase from scratch takes eight hours of the cores, this a
        # fifth of that. When a later step of this run is kept beside it (keep_checkpoint.sh),
        # a work folder that holds no state starts from the newest such step instead, with a
        # fresh optimiser.
        kept=$(ls full/checkpoints/full-timing-step*.simplv7.gz 2>/dev/null | sort | tail -n 1)
        kept=${kept:-full/checkpoints/full-s19e1-step8500.simplv7.gz}
        step=$(basename "$kept" .simplv7.gz | sed 's/.*-step0*//')
        unpack "$kept" "$WORK/start.simplv7"
        START="--start-from $WORK/start.simplv7 --start-step $step"
    fi
    stage $END $LAST $START
    full/keep_checkpoint.sh "$WORK"
}
# (Called from an if, not after ||, so that a failing step inside still stops the script.)
if [ ! -e "$WORK/records.simplv7" ]; then
    if [ ! -e "$KEPT_RECORDS" ]; then
        record_phase
    fi
    unpack "$KEPT_RECORDS" "$WORK/records.simplv7"
fi

# From here on the network runs at 10 ms hops, the framing it ships with: a fifth less analysis
# than 8 ms, which keeps an instance within its share of a core in the program. The first Full
# model, moved to 10 ms with nothing retrained, lost 0.1 dB; the refinement learns the new pace.
export SONOLVE_FULL_HOP_MS=10

# Refined on the output, in mixtures of the bench's conditions: the GRUs and the output layer
# with the voice's level, its shape and a stand-in for ESTOI in the loss; then with a stronger pull
# towards silence where the voice is absent, then at every rate; then the encoder's last layers
# too, at two rates of learning. Each run goes on from its last check when interrupted. Each
# run's last model is also kept in full/checkpoints (full-timing-NAME-stepN.simplv7.gz, to be
# committed), from where a work folder that lost it takes it back instead of running it again.
LISTEN="--data conditions --crops 1536 --check-crops 128 --check-every 100 --voice-level -0.7
    --shape-weight 100 --estoi-weight 100"
refine() {
    from=$1 name=$2 steps=$3
    shift 3
    last="$WORK/$name-step$steps.simplv7"
    kept="full/checkpoints/full-timing-$name-step$steps.simplv7.gz"
    [ -e "$last" ] || [ ! -e "$kept" ] || unpack "$kept" "$last"
    if [ ! -e "$last" ]; then
        $PY -m full.refine "$from" "$WORK/$name.simplv7" $LISTEN --steps "$steps" "$@"
    fi
    [ -e "$kept" ] || pack "$last" "$kept"
}
refine "$WORK/records.simplv7" refine1 500 --depth recurrent --level-weight 10 --absent-weight 5
refine "$WORK/refine1-step500.simplv7" refine2 400 --depth recurrent --level-weight 20 --absent-weight 15
refine "$WORK/refine2-step400.simplv7" refine3 600 --depth recurrent --level-weight 20 --absent-weight 15 \
    --rates $RATES
refine "$WORK/refine3-step600.simplv7" refine4 600 --depth encoder --level-weight 20 --absent-weight 15 \
    --rates $RATES --cache "$WORK/encoder-maps.pt"
refine "$WORK/refine4-step600.simplv7" refine5 500 --depth encoder --level-weight 20 --absent-weight 15 \
    --rates $RATES --cache "$WORK/encoder-maps.pt" --lr 3e-4

# The mean of the third run's last model and the fifth's, raised to the voice's level.
$PY -m full.train average "$WORK/mean.simplv7" "$WORK/refine3-step600.simplv7" "$WORK/refine5-step500.simplv7"
[ -e "$WORK/calibrated.simplv7" ] ||
    $PY -m full.train calibrate "$WORK/mean.simplv7" "$WORK/calibrated.simplv7" --voice-level -0.72 --max-db 3 --rounds 6
cp "$WORK/calibrated.simplv7" ../resources/models/full.simplv7
# The model ships; what was kept of this run in git is no longer needed.
rm -f full/checkpoints/full-timing-*.simplv7.gz
