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
# weights. About five hours on two cores, most of it in the record phase at about 0.75 steps a
# second.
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
stage 2000 --threads 2
# ... then milder ones, with removing too much costing more and more than removing too little,
MILD="--pretrain-steps 100000 --target-strength 0.7 --threads 2"
stage 3394 $MILD
stage 4000 $MILD --over-removal-weight 3
stage 5600 $MILD --over-removal-weight 6
stage 6284 $MILD --over-removal-weight 10
stage 8000 $MILD --over-removal-weight 10 --lr 2e-4
stage 9000 $MILD --over-removal-weight 10 --lr 5e-5
# ... then full-strength records with the bands the voice leads kept whole, each band's error
# weighed by its level.
stage 10000 --pretrain-steps 100000 --threads 2 --lr 2e-4 --over-removal-weight 3 \
    --target-strength 1.0 --target-boost 1.5 --band-importance 0.5

$PY -m lite.train export --work "$WORK" "$WORK/trained.newdrv8"
# The voice gets its level back (needs the C++ tools: cmake --build build).
$PY -m lite.train calibrate --voice-level -0.5 "$WORK/trained.newdrv8" ../resources/models/lite.newdrv8
