"""How much of a model's ceiling a causal estimator could reach: the ideal records, delayed.

The ideal record that takes effect around sample (k + 2)H is measured over a 4H window centred
there, so it knows the voice up to four hops past the frame the engine has analysed when it
must choose that record. Delayed by d hops, the same records know d hops less of the future;
at d = 4 their window lies wholly inside the analysed frame's past. A network that judged that
past perfectly, and predicted nothing, would reach the d = 4 figures.

    cd training && /usr/bin/python3 -m bench.causal [--items 3] [--model lite] [--strengths 1,0.7,0.5]
"""

import argparse

import numpy as np

from bench import ideal, metrics, mixture, render
from bench.report import DEFAULT_CACHE, RATE

DELAYS = (0, 1, 2, 4, 8)
STRENGTHS = (1.0, 0.7, 0.5)


def delayed(records, hops):
    """The records hops later: record k becomes record k + hops; the first one fills the start."""
    if hops == 0:
        return records
    return np.concatenate([np.repeat(records[:1], hops, axis=0), records[:len(records) - hops]])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=DEFAULT_CACHE)
    parser.add_argument("--items", type=int, default=3, help="items per condition")
    parser.add_argument("--model", default="lite", choices=("lite", "full"))
    parser.add_argument("--strengths", type=lambda text: [float(s) for s in text.split(",")], default=STRENGTHS,
                        help="mask strengths of the ideal records (comma-separated)")
    args = parser.parse_args(argv)

    sources = mixture.Sources.from_cache(args.cache, split="bench")
    gains = {}
    for condition in "abcd":
        for index in range(args.items):
            item = mixture.make_item(mixture.item_seed(condition, index), mixture.CONDITIONS[condition], sources)
            x, v = item["mixture"], item["voice"]
            base = metrics.si_sdr(x, v)
            for strength in args.strengths:
                records = ideal.ideal_records(args.model, v.astype(np.float64), x.astype(np.float64), RATE, strength)
                for hops in DELAYS:
                    y, _ = render.bench_render(args.model, x, RATE, 100.0, records_in=delayed(records, hops))
                    gains.setdefault((strength, hops), {}).setdefault(condition, []).append(metrics.si_sdr(y, v) - base)
        print(f"condition {condition} done", flush=True)

    print("SI-SDRi of the ideal records delayed by d hops (a/b/c/d/all, dB):")
    for (strength, hops), by in sorted(gains.items()):
        means = [float(np.mean(by[c])) for c in "abcd"]
        print(f"  strength {strength:.1f}, d = {hops}: " + " / ".join(f"{m:+.1f}" for m in means)
              + f" / {np.mean(means):+.2f}")


if __name__ == "__main__":
    main()
