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
    print(f"offset mean {offset.mean():+.1f} ms, min {offset.min()} max {offset.max()}; "
          f"system drift {drift:+.2f} ppm")
    for path in sorted(glob.glob(os.path.join(folder, "Stat_*.csv"))):
        stat = pd.read_csv(path, sep=";", comment="#", header=None,
                           names=["n", "date", "time", "ms", "cnt", "drops", "frame0",
                                  "filetime0", "avg", "min", "max", "disp", "q10", "q90"])
        frames = stat["cnt"].sum()
        drops = stat["drops"].sum()
        mean = (stat["avg"] * stat["cnt"]).sum() / frames / 1e4
        worst = stat.loc[stat["disp"].idxmax()]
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
