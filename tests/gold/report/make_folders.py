#!/usr/bin/env python3
"""Writes the hand-made run folders of the report tests, one per behaviour.

Run from this folder: python3 make_folders.py. The expected JSON of each
folder (expected.json) is rewritten by the test itself: see tests/unit/test_report.cpp.
"""
import datetime
import os

STEP = 400_000  # 25 fps, in 100 ns units
DAY = 86_400_000
EPOCH = datetime.datetime(1601, 1, 1)
DATE = datetime.datetime(2024, 3, 30)


def hms(ms):
    ms %= DAY
    return "%02d:%02d:%02d.%03d" % (ms // 3_600_000, ms // 60_000 % 60, ms // 1000 % 60, ms % 1000)


def times_run(rows, start_ms, ntp=True, zone=lambda i: 0, system=lambda i: 0, stop_at=None,
              steady0=0, devices=("Cam",)):
    """One run: a row a second; `zone(i)` and `system(i)` ms added to row i's times."""
    out = ["GetTickCount;steady;sys_time; " + (" NTP;" if ntp else "") +
           "".join(" %s;#;" % d for d in devices)]
    for i in range(rows):
        true_ms = start_ms + i * 1000
        shown = true_ms + zone(i) + system(i)
        line = "%d;%d;%s;" % (steady0 + i * 1000, steady0 + i * 1000, hms(shown))
        if ntp:
            line += " %s;" % hms(true_ms + 25 + zone(i))
        for _ in devices:
            t = min(i * 1000, stop_at) if stop_at is not None else i * 1000
            frame = t // 40
            line += " %s;%d;" % (hms(start_ms + frame * 40 + zone(i) + system(i)), frame + 1)
        out.append(line)
    return out


def stat_rows(rows, start, drops=None):
    out = ["#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;"
           "min10q;max10q; ----------------------"]
    frame = 1
    for i in range(rows):
        at = start + datetime.timedelta(seconds=i)
        ticks = (at - EPOCH) // datetime.timedelta(microseconds=1) * 10
        lost = (drops or {}).get(i, 0)
        longest = STEP * (lost + 1) - STEP
        out.append("%d;%04d-%02d-%02d;%02d:%02d:%02d;%03d; %d;%d; %d;%d; %d;%d;%d;%d;%d;%d" % (
            i + 1, at.year, at.month, at.day, at.hour, at.minute, at.second,
            at.microsecond // 1000, 25 - lost, lost, frame, ticks, STEP, 0, longest, 0, 0, 0))
        frame += 25
    return out


def write(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, lines in files.items():
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write("".join(l + "\r\n" for l in lines))


start = 10 * 3_600_000
at10 = DATE + datetime.timedelta(hours=10)
# A device that stops after 40 s of a 120 s run; two of its rows lost frames.
write("device-stops", {"times.csv": times_run(120, start, stop_at=40_000),
                       "Stat_Cam.csv": stat_rows(40, at10, {5: 1, 20: 18})})
# Daylight saving: clocks an hour on at row 60, and an hour back.
for name, size in (("zone-forward", 3_600_000), ("zone-back", -3_600_000)):
    write(name, {"times.csv": times_run(120, start, zone=lambda i, s=size: s if i >= 60 else 0),
                 "Stat_Cam.csv": stat_rows(120, at10)})
# The system time stepped 1 s ahead at row 60; the time source not.
write("system-step", {"times.csv": times_run(120, start, system=lambda i: 1000 if i >= 60 else 0),
                      "Stat_Cam.csv": stat_rows(120, at10)})
# Two runs appended to one file, an hour apart.
write("two-runs", {"times.csv": times_run(90, start) + times_run(90, start + 3_600_000),
                   "Stat_Cam.csv": stat_rows(90, at10) +
                   stat_rows(90, at10 + datetime.timedelta(hours=1))})
# Rows past midnight, without a time source.
write("midnight", {"times.csv": times_run(120, DAY - 60_000, ntp=False),
                   "Stat_Cam.csv": stat_rows(120, DATE + datetime.timedelta(seconds=DAY // 1000 - 60))})
# Figures no run can hold, and rows out of order.
times = times_run(5, start)
times[3] = "2000;9300000000000;10:00:02.000; 10:00:02.025; 10:00:02.000;51;"
times.insert(5, "2000;2000;10:00:02.000; 10:00:02.025; 10:00:02.000;51;")
stat = stat_rows(4, at10)
stat[2] = stat[2].replace("; 400000;", "; 9223372036854775807;")
stat[3] = "5" + stat[3][1:]
write("overflow", {"times.csv": times, "Stat_Cam.csv": stat})
