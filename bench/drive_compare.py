#!/usr/bin/env python3
"""Runs one scan and the comparison that follows it through pm-host: adds the
source, starts the scan, waits for "analysis-done". HOME and every XDG folder
go below `home`. Prints the seconds from starting pm-host to "scan-done" and
to "analysis-done", and pm-host's peak resident memory in MiB.
Usage: drive_compare.py HOST HOME TREE"""
import json, os, resource, subprocess, sys, time

host, home, tree = sys.argv[1:4]
env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/d", XDG_STATE_HOME=f"{home}/s",
           XDG_CACHE_HOME=f"{home}/c", XDG_CONFIG_HOME=f"{home}/g")
started = time.monotonic()
p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
p.stdin.write(json.dumps({"id": 1, "cmd": "add_source", "args": {"path": tree}}) + "\n")
p.stdin.write(json.dumps({"id": 2, "cmd": "start_scan"}) + "\n")
p.stdin.flush()
scanned = None
done = None
for line in p.stdout:
    if '"scan-done"' in line:
        scanned = time.monotonic() - started
    if any(f'"{e}"' in line for e in ("analysis-done", "analysis-error", "analysis-cancelled", "scan-error")):
        done = line
        break
elapsed = time.monotonic() - started
p.stdin.close()
p.wait()
if not done or '"analysis-done"' not in done:
    sys.exit(f"comparison failed: {done}")
rss_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{scanned or 0:.3f} {elapsed:.3f} {rss_mib:.0f}")
