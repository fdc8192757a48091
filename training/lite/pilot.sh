#!/bin/sh
# The pilot that decides between the mixture stream and the fixed items for the Lite record
# phase: both runs start from the same network (make_network's seeded start), learn the same
# record term (the ideal records at full strength) and measure their error on the same unseen
# mixtures every 250 steps (validation.tsv in each run's folder). Only what they learn from
# differs:
#   fixed   today's recipe: 1200 items of 10 s, 6 s crops from a reset, batch 8, a constant rate;
#   stream  fresh sequences of 20 s, never repeated, in 4 s chunks with the state carried, two
#           chunks of 8 to a step, a warm-up and a decaying rate (over the long run's 60000 steps);
#           the sequences are mixed from the stem bank (common.stems), whose first 200 voices and
#           bleeds are built here: let `python3 -m common.stems build` run beside it to grow it.
#
#     training/lite/pilot.sh [WORK] [HOURS]     (default /work/cache/sonolve-train/pilot, 3 hours each)
#     training/lite/pilot.sh keep [WORK]        keeps both runs' states and curves in lite/checkpoints
#     training/lite/pilot.sh bench [WORK] [ITEMS]  both runs' newest exported models on the bench
#                                               (ITEMS a condition, 4 by default; the sung conditions too):
#                                               the unseen error above is drawn as the fixed items are,
#                                               the bench is independent of both runs' material;
#                                               then the held sung vowels (bench.held_notes)
#
# Each run stops after HOURS of its own training (counted per start: a resumed run gets HOURS
# again, so give the rest) and goes on where it stopped when started again; a work folder
# without a run's state takes it back from lite/checkpoints (commit what `keep` writes there,
# so that a run outlives its machine). PILOT_ONLY=fixed|stream runs one of the two.
set -eu
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
KEPT=lite/checkpoints

if [ "${1:-}" = keep ]; then
    WORK=${2:-/work/cache/sonolve-train/pilot}
    mkdir -p "$KEPT"
    for run in fixed stream; do
        [ -e "$WORK/$run/state.pt" ] || continue
        gzip -9 -c "$WORK/$run/state.pt" > "$KEPT/pilot-$run.state.pt.gz.partial"
        mv "$KEPT/pilot-$run.state.pt.gz.partial" "$KEPT/pilot-$run.state.pt.gz"
        cp "$WORK/$run/validation.tsv" "$KEPT/pilot-$run.validation.tsv"
        echo "kept $run at $(tail -n 1 "$KEPT/pilot-$run.validation.tsv" | cut -f1)"
    done
    exit 0
fi

if [ "${1:-}" = bench ]; then
    WORK=${2:-/work/cache/sonolve-train/pilot}
    for run in fixed stream; do
        model=$(ls "$WORK/$run/exports/"step*.newdrv8 2>/dev/null | sort | tail -n 1)
        [ -n "$model" ] || continue
        label="$run-$(basename "$model" .newdrv8)"
        $PY -m bench.report --models lite --model-file "lite=$model" --no-ceiling --no-speex --no-plots \
            --items "${3:-4}" --conditions abcdesh --label "$label" --out "$WORK/bench-$label" 2>&1 | grep '^lite:'
        $PY -m bench.held_notes --models lite --model-file "lite=$model" | sed "s/^lite:/$label:/"
    done
    exit 0
fi

WORK=${1:-/work/cache/sonolve-train/pilot}
HOURS=${2:-3}

# A run whose folder lost its state (a new machine) goes on from the kept one.
take_back() {
    if [ ! -e "$WORK/$1/state.pt" ] && [ -e "$KEPT/pilot-$1.state.pt.gz" ]; then
        mkdir -p "$WORK/$1"
        gunzip -c "$KEPT/pilot-$1.state.pt.gz" > "$WORK/$1/state.pt.partial" && mv "$WORK/$1/state.pt.partial" "$WORK/$1/state.pt"
        cp "$KEPT/pilot-$1.validation.tsv" "$WORK/$1/validation.tsv"
    fi
}

if [ "${PILOT_ONLY:-fixed}" = fixed ]; then
    take_back fixed
    $PY -m lite.train items --count 1200 --work "$WORK/fixed"
    $PY -m lite.train fit --work "$WORK/fixed" --hours "$HOURS" --pretrain-steps 1000000 --threads 1 \
        --validate-every 250
fi
if [ "${PILOT_ONLY:-stream}" = stream ]; then
    take_back stream
    $PY -m common.stems build --voices 200 --bleeds 200
    $PY -m lite.stream fit --work "$WORK/stream" --hours "$HOURS" --steps 60000 --warmup 500 --lr 1e-3 \
        --accumulate 2 --batch 8 --workers 2 --threads 1 --validate-every 250 --bank "${SONOLVE_STEMS:-/work/cache/sonolve-stems}"
fi
