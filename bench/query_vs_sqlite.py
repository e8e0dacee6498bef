#!/usr/bin/env python3
# Times one of our benchmark binaries against the sqlite3 tool running the
# same statement on the same database, with its rows thrown away, in one run:
# interleaved runs so drift hits both alike, medians, and the ratio.
# Our binary prints "<label>: <ms> ms" for the work measured inside it.
# Usage: query_vs_sqlite.py BIN VERB DB SQL_FILE RUNS LABEL TARGET
import re, statistics, subprocess, sys, time

bin_, verb, db, sql_file, runs, label, target = sys.argv[1:8]
runs = int(runs)
sql = open(sql_file).read()
cmds = {
    "ours": [bin_, verb, db],
    "sqlite3": ["sqlite3", "-readonly", db, sql],
}
pattern = re.compile(re.escape(label) + r": ([0-9.]+) ms")
wall = {k: [] for k in cmds}
inner = []
last = ""
for cmd in cmds.values():  # warm the page cache
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
for _ in range(runs):  # interleaved so drift hits both alike
    for name, cmd in cmds.items():
        t0 = time.perf_counter()
        out = subprocess.run(cmd, stdout=subprocess.PIPE if name == "ours" else subprocess.DEVNULL, check=True).stdout
        wall[name].append(time.perf_counter() - t0)
        if name == "ours":
            last = out.decode()
            inner.append(float(pattern.search(last).group(1)) / 1000)
med = {k: statistics.median(v) for k, v in wall.items()}
alone = statistics.median(inner)
print(last.rstrip())
print(f"ours, whole process    median {med['ours']*1000:8.1f} ms")
print(f"ours, {label} alone median {alone*1000:8.1f} ms")
print(f"sqlite3, whole process median {med['sqlite3']*1000:8.1f} ms")
print(f"ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x ({label} alone {alone / med['sqlite3']:.2f}x; target <= {target}x)")
