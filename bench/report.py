#!/usr/bin/env python3
"""Prints the benchmark table: medians from Google Benchmark's JSON and the
Pd runs, with the ratios that matter, as Markdown."""
import json
import sys


def medians(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/min_time")[0]
        out[name] = b
    return out


def main():
    gb = medians(sys.argv[1])
    pd = {}
    for line in open(sys.argv[2]):
        name, wall, speed = line.split()
        pd[name] = (float(wall), float(speed))
    seconds = sys.argv[3]

    def ps(name):  # ns per partial-sample
        return gb["BM_InFrame/" + name]["per_partial_sample"] * 1e9

    rows = []
    plain = ps("plain_dense")
    for kind in ("dense", "silent50", "silent90"):
        for path in ("plain", "sse2", "avx2"):
            key = "BM_InFrame/%s_%s" % (path, kind)
            if key not in gb:
                continue
            v = ps("%s_%s" % (path, kind))
            note = "%.1f× plain dense" % (plain / v)
            if kind != "dense" and path != "plain":
                note += ", %.1f× %s dense" % (ps(path + "_dense") / v, path)
            rows.append(("%s, %s: ns per partial-sample" % (path, kind), "%.3f" % v, note))

    fscanf = gb["BM_ReadFrame/fscanf"]["per_number"] * 1e9
    buffered = gb["BM_ReadFrame/buffered"]["per_number"] * 1e9
    rows.append(("reader, fscanf: ns per number", "%.1f" % fscanf, ""))
    rows.append(("reader, buffered: ns per number", "%.1f" % buffered,
                 "%.1f× fscanf" % (fscanf / buffered)))
    for path in ("plain", "avx2"):
        avg = gb["BM_Block/%s_average" % path]["real_time"] / 1e3
        worst = gb["BM_Block/%s_frame_start" % path]["real_time"] / 1e3
        rows.append(("%s: average block / frame-start block, µs" % path,
                     "%.1f / %.1f" % (avg, worst), "%.1f× the average" % (worst / avg)))
    # One frame is four blocks of 64: its rendering plus reading its 1022 numbers.
    render = ps("avx2_dense") * 511 * 256 / 1e3
    read = buffered * 1022 / 1e3
    rows.append(("avx2: reading in the work of a frame (µs read / µs total)",
                 "%.1f / %.1f" % (read, read + render), "%.0f %%" % (100 * read / (read + render))))

    for name, label in (("fast", "kestrin~"), ("plain", "kestrin~, KESTRIN_KERNEL=plain"),
                        ("vanilla", "511 [tabosc4~] × [line~] in [clone]")):
        wall, speed = pd[name]
        note = "%.0f× real time" % speed
        if name != "fast":
            note += "; kestrin~ is %.1f× faster" % (wall / pd["fast"][0])
        rows.append(("Pd, %s s at N 511: %s, wall s" % (seconds, label), "%.2f" % wall, note))

    print("| measure | median | ratio |")
    print("|---|---|---|")
    for r in rows:
        print("| %s | %s | %s |" % r)


main()
