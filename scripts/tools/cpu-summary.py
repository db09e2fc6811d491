#!/usr/bin/env python3
"""Sums the log of scripts/tools/timed-step per target: steps, user+sys seconds, the longest step."""
import collections
import os
import re
import sys

TARGET = re.compile(r"/CMakeFiles/([^/]+)\.dir/")


def main(path, top):
    per = collections.defaultdict(lambda: [0, 0.0, 0.0, ""])
    compile_total = link_total = 0.0
    with open(path) as log:
        for line in log:
            parts = line.rstrip("\n").split(" ", 3)
            if len(parts) != 4:
                continue
            try:
                cpu = float(parts[0]) + float(parts[1])
            except ValueError:
                continue
            out = parts[3]
            match = TARGET.search(out)
            if match:
                name = match.group(1)
                compile_total += cpu
            else:
                name = "link " + os.path.basename(out)
                link_total += cpu
            entry = per[name]
            entry[0] += 1
            entry[1] += cpu
            if cpu > entry[2]:
                entry[2] = cpu
                entry[3] = os.path.basename(out)
    rows = sorted(per.items(), key=lambda item: -item[1][1])
    print(f"{'target':40} {'steps':>5} {'cpu s':>8} {'longest s':>9}  longest step")
    for name, (steps, cpu, longest, what) in rows[:top]:
        print(f"{name:40} {steps:5d} {cpu:8.1f} {longest:9.1f}  {what}")
    if len(rows) > top:
        rest = rows[top:]
        print(f"{'(' + str(len(rest)) + ' more)':40} {sum(r[1][0] for r in rest):5d} {sum(r[1][1] for r in rest):8.1f}")
    print(f"compile cpu {compile_total:.1f} s, link cpu {link_total:.1f} s, "
          f"total {compile_total + link_total:.1f} s ({(compile_total + link_total) / 120:.1f} min on 2 cores)")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
