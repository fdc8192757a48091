#!/bin/sh
# The pilot that decides between the mixture stream and the fixed items for the Lite record
# phase: both runs start from the same network (make_network's seeded start), learn the same
# record term (the ideal records at full strength) and measure their error on the same unseen
# mixtures every 250 steps (validation.tsv in each run's folder). Only what they learn from
# differs:
#   fixed   today's recipe: 1200 items of 10 s, 6 s crops from a reset, batch 8, a constant rate;
#   stream  fresh sequences of 20 s, never repeated, in 4 s chunks with the state carried, two
#           chunks of 8 to a step, a warm-up and a decaying rate (over the long run's 60000 steps).
#
#     training/lite/pilot.sh [WORK] [HOURS]     (default /work/cache/sonolve-train/pilot, 3 hours each)
#
# Each run stops after HOURS of its own training (counted per session: a resumed run gets HOURS
# again, so give the rest) and goes on where it stopped when started again. The two run one
# after the other, the fixed one first; PILOT_ONLY=fixed|stream runs one.
set -eu
cd "$(dirname "$0")/.."
WORK=${1:-/work/cache/sonolve-train/pilot}
HOURS=${2:-3}
PY=/usr/bin/python3
mkdir -p "$WORK"

if [ "${PILOT_ONLY:-fixed}" = fixed ]; then
    $PY -m lite.train items --count 1200 --work "$WORK/fixed"
    $PY -m lite.train fit --work "$WORK/fixed" --hours "$HOURS" --pretrain-steps 1000000 --threads 1 \
        --validate-every 250
fi
if [ "${PILOT_ONLY:-stream}" = stream ]; then
    $PY -m lite.stream fit --work "$WORK/stream" --hours "$HOURS" --steps 60000 --warmup 500 --lr 1e-3 \
        --accumulate 2 --batch 8 --workers 2 --threads 1 --validate-every 250
fi
