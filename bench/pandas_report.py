#!/usr/bin/python3
"""The report's main figures from a run folder with pandas, for timing
tiklo-report side by side: the way a user would read the files by hand.
Usage: pandas_report.py DIR (needs Debian's python3-pandas)."""
import glob
import os
import sys

import numpy as np
import pandas as pd


def ms_of_day(texts):
    parts = texts.str.strip().str.extract(r"(\d\d):(\d\d):(\d\d)\.(\d\d\d)").astype(np.int64)
    return ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000 + parts[3]


def main(folder):
    times = pd.read_csv(os.path.join(folder, "times.csv"), sep=";", index_col=False)
    steady = times["steady"].to_numpy(dtype=np.int64)
    system = ms_of_day(times["sys_time"]).to_numpy()
    ntp = ms_of_day(times.iloc[:, 3]).to_numpy()
    system = system + np.round((steady - system + system[0]) / 86400000) * 86400000
    offset = (ntp - system + 43200000) % 86400000 - 43200000
    drift = np.polyfit(steady / 1000, (system - steady) / 1000, 1)[0] * 1e6
    tick = times["GetTickCount"].to_numpy(dtype=np.int64)
    tick_drift = np.polyfit(steady / 1000, (tick - steady) / 1000, 1)[0] * 1e6
    ntp_drift = np.polyfit(steady / 1000, (system + offset - steady) / 1000, 1)[0] * 1e6
    jumps = np.flatnonzero(np.abs(np.diff(system - steady)) > 10)
    print(f"offset mean {offset.mean():+.1f} ms, min {offset.min()} max {offset.max()}; "
          f"system drift {drift:+.2f} ppm, tick {tick_drift:+.2f}, time source {ntp_drift:+.2f}; "
          f"{len(jumps)} jumps")
    # Each device: its frame clock over the rows with a new frame, and its silences.
    for d in range((times.shape[1] - 4) // 2):
        frame = pd.to_numeric(times.iloc[:, 5 + 2 * d], errors="coerce").to_numpy()
        if np.isnan(frame).all():
            continue
        moved = np.concatenate(([True], np.diff(frame) != 0))
        at = ms_of_day(times.iloc[:, 4 + 2 * d]).to_numpy()[moved]
        at = at + np.round((system[moved] - at) / 86400000) * 86400000
        frame_steady = steady[moved] - (system[moved] - at)
        clock = np.polyfit(steady[moved] / 1000, (at - steady[moved]) / 1000, 1)[0] * 1e6
        gaps = np.diff(frame_steady)
        print(f"device {d}: frame clock {clock:+.2f} ppm, {int((gaps > 2000).sum())} silences, "
              f"last frame age {(steady[-1] - frame_steady[-1]) / 1000:.1f} s")
    for path in sorted(glob.glob(os.path.join(folder, "Stat_*.csv"))):
        stat = pd.read_csv(path, sep=";", comment="#", header=None,
                           names=["n", "date", "time", "ms", "cnt", "drops", "frame0",
                                  "filetime0", "avg", "min", "max", "disp", "q10", "q90"])
        frames = stat["cnt"].sum()
        drops = stat["drops"].sum()
        mean = (stat["avg"] * stat["cnt"]).sum() / frames / 1e4
        worst = stat.loc[stat["disp"].idxmax()]
        events = stat[stat["drops"] > 0]
        longest = (stat["avg"] + stat["max"]).max() / 1e4
        print(f"{len(events)} drop events, longest step {longest:.3f} ms, "
              f"{(events['avg'] + events['max']).sum() / 1e4:.1f} ms in them")
        windows = 0
        name = os.path.basename(path)[5:]
        for window_file in glob.glob(os.path.join(folder, "Time*ms_" + name)):
            with open(window_file) as f:
                windows += sum(1 for line in f if line.startswith("#"))
        print(f"{name}: {len(stat)} rows, {frames} frames, {drops} drops, mean {mean:.3f} ms, "
              f"worst disp {worst['disp'] / 1e4:.3f} ms in row {worst['n']}, "
              f"q10 {stat['q10'].min() / 1e4:+.3f}..{stat['q10'].max() / 1e4:+.3f}, "
              f"q90 {stat['q90'].min() / 1e4:+.3f}..{stat['q90'].max() / 1e4:+.3f}, "
              f"{windows} windows")


if __name__ == "__main__":
    main(sys.argv[1])
