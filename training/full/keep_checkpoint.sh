#!/bin/sh
# Keeps the record phase's progress of a Full run in the repository, for when its work folder
# will not survive (a machine's cache that goes with the machine):
#
#     training/full/keep_checkpoint.sh [WORK]      (default /work/cache/sonolve-train/full-shipped)
#
# writes the weights of WORK's saved state, as a model file, to
# full/checkpoints/full-timing-stepNNNNN.simplv7.gz, from which train_shipped.sh starts a work
# folder that holds no state, in place of any earlier step kept. The optimiser's state is not
# kept: it would add about 6 MB per checkpoint for the few steps its moments take to rebuild.
set -eu
cd "$(dirname "$0")/.."
WORK=${1:-/work/cache/sonolve-train/full-shipped}
step=$(/usr/bin/python3 -c 'import sys, torch; print(torch.load(sys.argv[1])["step"])' "$WORK/state.pt")
kept=full/checkpoints/full-timing-step$(printf %05d "$step").simplv7
/usr/bin/python3 -m full.train export --work "$WORK" "$kept"
gzip -9 -f "$kept"
# An earlier step of the same run is no longer needed.
for earlier in full/checkpoints/full-timing-step*.simplv7.gz; do
    [ "$earlier" = "$kept.gz" ] || rm -f "$earlier"
done
echo "kept $kept.gz"
