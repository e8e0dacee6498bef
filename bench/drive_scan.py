#!/usr/bin/env python3
"""Runs one scan through pm-host: adds the source, starts the scan, waits for
"scan-done". HOME and every XDG folder go below `home`. With a fourth
argument, pm-host runs under /usr/bin/time -v writing to that file.
Prints the seconds from starting pm-host to "scan-done" (the interpreter's
own start is not counted: it can take longer than a rescan).
Usage: drive_scan.py HOST HOME TREE [TIME_OUTPUT]"""
import json, os, subprocess, sys, time

host, home, tree = sys.argv[1:4]
env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/d", XDG_STATE_HOME=f"{home}/s",
           XDG_CACHE_HOME=f"{home}/c", XDG_CONFIG_HOME=f"{home}/g")
cmd = [host] if len(sys.argv) < 5 else ["/usr/bin/time", "-v", "-o", sys.argv[4], host]
started = time.monotonic()
p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
p.stdin.write(json.dumps({"id": 1, "cmd": "add_source", "args": {"path": tree}}) + "\n")
p.stdin.write(json.dumps({"id": 2, "cmd": "start_scan"}) + "\n")
p.stdin.flush()
done = None
for line in p.stdout:
    if '"scan-done"' in line or '"scan-error"' in line:
        done = line
        break
elapsed = time.monotonic() - started
p.stdin.close()
p.wait()
if not done or '"scan-error"' in done:
    sys.exit(f"scan failed: {done}")
print(f"{elapsed:.3f}")
