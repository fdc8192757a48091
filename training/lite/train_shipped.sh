#!/bin/sh
# Trains the Lite model the program ships, from scratch, in the stages it went through, and writes
# it to resources/models/lite.newdrv8:
#
#     training/lite/train_shipped.sh [WORK]        (default /work/cache/sonolve-train/lite-shipped)
#
# Needs the data cache (training/data/recipe.py all). Every stage ends at a fixed step and the
# state lives under WORK, so running the script again after any interruption goes on where it
# stopped; stages already done return at once. Seeds are fixed, but the crops drawn after a
# resume depend on the step it resumed at, so an interrupted run ends near, not on, the same
# weights. About four hours on two cores, most of it in the record phase at about 1.3 steps a
# second, then about 90 minutes for the refinement. The record phase runs on one thread: with
# its loader process beside it, two threads were slower (100 steps in 85 s against 74 s) and
# leave no core free.
set -eu
cd "$(dirname "$0")/.."
WORK=${1:-/work/cache/sonolve-train/lite-shipped}
PY=/usr/bin/python3
mkdir -p "$WORK"

$PY -m lite.train items --count 1200 --work "$WORK"

stage() {
    end=$1
    shift
    echo "stage to step $end: $*"
    $PY -m lite.train fit --work "$WORK" --hours 1000 --steps "$end" "$@"
}

# The record phase: the network learns the ideal records, first as they are, ...
stage 2000 --threads 1
# ... then milder ones, with removing too much costing more and more than removing too little,
MILD="--pretrain-steps 100000 --target-strength 0.7 --threads 1"
stage 3394 $MILD
stage 4000 $MILD --over-removal-weight 3
stage 5600 $MILD --over-removal-weight 6
stage 6284 $MILD --over-removal-weight 10
stage 8000 $MILD --over-removal-weight 10 --lr 2e-4
stage 9000 $MILD --over-removal-weight 10 --lr 5e-5
# ... then full-strength records with the bands the voice leads kept whole, each band's error
# weighed by its level.
stage 10000 --pretrain-steps 100000 --threads 1 --lr 2e-4 --over-removal-weight 3 \
    --target-strength 1.0 --target-boost 1.5 --band-importance 0.5

$PY -m lite.train export --work "$WORK" "$WORK/trained.newdrv8"
# The voice gets its level back (needs the C++ tools: cmake --build build).
[ -e "$WORK/calibrated.newdrv8" ] ||
    $PY -m lite.train calibrate --voice-level -0.5 "$WORK/trained.newdrv8" "$WORK/calibrated.newdrv8"

# Refined on the output, in mixtures of the bench's conditions: first the LSTMs and the output
# layer, then every layer with a stronger pull towards silence where the voice is absent, then
# with more weight on intelligibility. Each run goes on from its state when interrupted; what
# goes on to the next run is its model at its last step.
LISTEN="--cache $WORK/refine-conditions.pt --crops 1536 --check-crops 128 --voice-level -0.7
    --level-weight 10 --shape-weight 100"
$PY -m lite.refine "$WORK/calibrated.newdrv8" "$WORK/refine1.newdrv8" $LISTEN --steps 600 --depth recurrent \
    --absent-weight 5 --estoi-weight 100
$PY -m lite.refine "$WORK/refine1-step600.newdrv8" "$WORK/refine2.newdrv8" $LISTEN --steps 600 --depth all \
    --lr 2e-4 --absent-weight 15 --estoi-weight 100
$PY -m lite.refine "$WORK/refine2-step600.newdrv8" "$WORK/refine3.newdrv8" $LISTEN --steps 400 --depth all \
    --lr 1e-4 --absent-weight 15 --estoi-weight 200
cp "$WORK/refine3-step400.newdrv8" ../resources/models/lite.newdrv8
