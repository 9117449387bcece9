#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_logger into fuzz/corpus/logger/: scripted
servers like the logger's tests use (the simulator's default devices, a
240 fps source with a stall, more frame sources than the device list holds;
a camera whose server gives capture times),
encoded as fuzz_logger.cpp reads its input. FuzzedDataProvider takes
integers from the end of the input, most significant byte first, so the
values are written in the order they are read and the bytes reversed.
Keep in step with fuzz_logger.cpp; run after changing how it reads."""
import os
import struct

FILETIME_BASE = 133541209210000000  # 2024-03-05 14:02:01 UTC


class Input:
    def __init__(self):
        self.read = bytearray()

    def ranged(self, value, low, high):
        span = high - low
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        offset = value - low
        assert 0 <= offset <= span
        self.read += offset.to_bytes(count, "big") if count else b""

    def boolean(self, value):
        self.read.append(1 if value else 0)

    def int64(self, value):
        self.ranged(value, -(1 << 63), (1 << 63) - 1)

    def uint32(self, value):
        self.ranged(value, 0, (1 << 32) - 1)

    def name(self, text):
        self.ranged(len(text), 0, 130)
        for ch in text:
            code = ord(ch)
            if code < 0xF0:
                self.read.append(code)
            else:
                self.read.append(0xF0)
                self.ranged(code, 0, 0xFFFF)

    def bytes(self):
        return bytes(reversed(self.read))


RATES = {240: 4, 29.97: 5, 25: 6}
TYPES = {"Camera": 0, "QVNTP": 1, "QVNETKEY": 2}


def script(data, count, time, period, frame=None, frame_step=1):
    """A new answer of `count` stamps; time (and frame) moved when given."""
    data.boolean(True)
    data.ranged(count, 0, 300)
    mode = 8 | (4 if frame is not None else 0) | (0 if frame_step != 1 else 1)
    data.ranged(mode, 0, 255)
    if frame_step != 1:
        data.ranged(frame_step, -3, 5)
    if frame is not None:
        data.ranged(frame, 0, (1 << 64) - 1)
    data.ranged(time, 0, (1 << 64) - 1)
    data.ranged(period, 0, 10_000_000)
    data.ranged(0, 0, 300)  # holds: all


def run(time_sources, frame_sources, ticks, tick_ms, period_index, armed_ms=None,
        stall_at=None, capture_times=()):
    """frame_sources: (name, rate, type); ticks of tick_ms each, every frame
    source answering with the frames of that tick; a stall at tick
    `stall_at` gives no frames for that tick and then all of them, those
    after it 50 ms late. The sources named in capture_times carry capture
    times."""
    data = Input()
    data.ranged(len(time_sources), 0, 2)
    for name in time_sources:
        data.name(name)
        data.ranged(TYPES["QVNTP"], 0, 3)
        data.boolean(False)
        data.boolean(False)
    data.ranged(len(frame_sources), 0, 36)
    for name, rate, kind in frame_sources:
        data.name(name)
        data.ranged(RATES[rate], 0, 7)
        data.ranged(TYPES[kind], 0, 3)
        data.ranged(8 if name in capture_times else 0, 0, 255)  # faults; 8: capture times
    data.ranged(3, 0, 7)  # enumeration as it should be
    data.ranged(1, 0, 15)  # IFrameHistory given
    data.int64(FILETIME_BASE + 250_000)
    for _ in frame_sources:
        data.boolean(False)
    data.uint32(5000)
    data.ranged(7_000_000_000, 0, 1 << 50)
    data.ranged(4_570_000, -(1 << 40), 1 << 40)
    data.ranged(period_index, 0, 5)
    data.ranged(len(ticks := list(range(ticks))), 0, 64)
    frames = [0 for _ in frame_sources]
    owed = [0 for _ in frame_sources]
    for tick in ticks:
        for k, (_, rate, _) in enumerate(frame_sources):
            owed[k] += rate * tick_ms / 1000
            count = int(owed[k]) if tick != stall_at else 0
            if count == 0:
                data.boolean(False)
                continue
            owed[k] -= count
            period = int(10_000_000 / rate)
            start = FILETIME_BASE + frames[k] * period
            if stall_at is not None and tick > stall_at:
                start += 500_000
            script(data, min(count, 300), start, period, frame=frames[k] + 1)
            frames[k] += count
        between = 1 | (2 if tick == 0 and armed_ms else 0)
        data.ranged(between, 0, 255)
        data.int64(FILETIME_BASE + 250_000 + tick * tick_ms * 10_000)
        if between & 2:
            data.boolean(True)
            data.ranged([1, 2, 3, 5, 10, 20, 40].index(armed_ms), 0, 6)
        data.ranged(tick_ms, 0, 70000)
    data.boolean(True)  # stopped as the window stops it
    return data.bytes()


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "logger")
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "simulator-defaults": run(
            ["QVNTP"],
            [("Cam A", 25, "Camera"), ("Cam B", 29.97, "Camera"), ("NetKey", 25, "QVNETKEY"),
             ("Input 2", 29.97, "Camera")],
            ticks=12, tick_ms=500, period_index=0, armed_ms=5, capture_times=("Cam A",)),
        "fast-with-stall": run(
            [], [("Fast 240", 240, "Camera")], ticks=10, tick_ms=250, period_index=0,
            armed_ms=1, stall_at=4),
        "full-device-list": run(
            ["QVNTP"], [("Cam %02d" % k, 25, "Camera") for k in range(34)], ticks=3,
            tick_ms=1000, period_index=0),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
