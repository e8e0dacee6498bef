# Sourced by the scripts that time one of our generated-database benchmarks
# against the sqlite3 tool on the same database; not run on its own.

# vs_sqlite_start TARGET TAG: checks that the release build of TARGET under
# $BUILD and the sqlite3 tool are there, and makes the scratch folder $WORK
# (removed on exit). Sets BIN and WORK.
vs_sqlite_start() {
  BIN="$BUILD/bench/$1"
  [ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target $1" >&2; exit 1; }
  command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-$2-XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
}

# whole_process_vs_sqlite DB SQL_FILE RUNS [TARGET [ARG...]]: times
# `$BIN run DB ARG...` against sqlite3 reading SQL_FILE on DB (its rows thrown
# away), both as whole processes, and prints our last output, the medians and
# the ratio against TARGET (default 3). With ARGs, the lines are headed by
# the first.
whole_process_vs_sqlite() {
  python3 - "$BIN" "$1" "$2" "$3" "${4:-3}" "${@:5}" <<'PY'
import statistics, subprocess, sys, time
bin_, db, floor_sql, runs, target = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
args = sys.argv[6:]
head = f"{args[0]}: " if args else ""
floor = open(floor_sql).read()
cmds = {"ours": ([bin_, "run", db, *args], None), "sqlite3": (["sqlite3", db], floor)}
wall = {k: [] for k in cmds}
last = ""
for cmd, stdin in cmds.values():  # warm the page cache
    subprocess.run(cmd, input=stdin, text=True, stdout=subprocess.DEVNULL, check=True)
for _ in range(runs):  # interleaved so drift hits both alike
    for name, (cmd, stdin) in cmds.items():
        t0 = time.perf_counter()
        out = subprocess.run(cmd, input=stdin, text=True,
                             stdout=subprocess.PIPE if name == "ours" else subprocess.DEVNULL, check=True).stdout
        wall[name].append(time.perf_counter() - t0)
        if name == "ours":
            last = out
med = {k: statistics.median(v) for k, v in wall.items()}
print(last.rstrip())
print(f"{head}ours, whole process    median {med['ours']*1000:8.1f} ms")
print(f"{head}sqlite3, whole process median {med['sqlite3']*1000:8.1f} ms")
print(f"{head}ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x (target <= {target}x)")
PY
}
