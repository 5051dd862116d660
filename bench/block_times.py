#!/usr/bin/env python3
"""Summarises block_timer~ files: median, 99th and 99.9th percentiles and worst block in
microseconds, and how many blocks took longer than the period of one block.
Usage: block_times.py FILE [BLOCK_SAMPLES [SAMPLE_RATE]]"""
import sys


def summary(path, block=64, sr=44100.0):
    durs = sorted(int(line.split()[1]) / 1000.0 for line in open(path) if line.strip())
    if not durs:
        return None
    period = block / sr * 1e6
    pick = lambda q: durs[min(len(durs) - 1, int(q * (len(durs) - 1) + 0.5))]
    return {"blocks": len(durs), "median_us": pick(0.5), "p99_us": pick(0.99),
            "p999_us": pick(0.999),
            "worst_us": durs[-1], "over": sum(d > period for d in durs), "period_us": period}


if __name__ == "__main__":
    args = sys.argv[1:]
    s = summary(args[0], *(float(a) for a in args[1:]))
    if not s:
        sys.exit("no blocks in " + args[0])
    print("blocks {blocks} median {median_us:.1f} us p99 {p99_us:.1f} us p99.9 {p999_us:.1f} us worst {worst_us:.1f} us "
          "over-period {over} (period {period_us:.1f} us)".format(**s))
