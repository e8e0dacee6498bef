#!/usr/bin/env python3
"""Scores near-duplicate detection against the truth of a variant tree
(compare_tree_bench make): per variant kind, how many files ended up grouped
with their original (directly or through other files of the tree), the
classes our comparison gave them, and the precision of the claims "this file
is a copy of that one". Our claims are the members of groups of the classes
duplicate, same_photo, resaved and smaller_copy against their keeper; burst,
lookalike and screenshot groups only ask a person to look. A findimagedupes
set claims every pair in it. A claim is right when both files show the same
picture: an original and its variants do; a burst shot or a look-alike is a
picture of its own.
Usage: compare_score.py TRUTH TREE DB [FINDIMAGEDUPES_OUTPUT]"""
import collections, os, sqlite3, sys

COPY_CLASSES = {"duplicate", "same_photo", "resaved", "smaller_copy"}
AUTOMATIC = {"duplicate", "same_photo"}
OWN_PICTURE = {"burst", "lookalike"}

truth_path, tree, db_path = sys.argv[1:4]
fid_path = sys.argv[4] if len(sys.argv) > 4 else None
tree = os.path.realpath(tree)

kind, original = {}, {}
for line in open(truth_path):
    path, k, orig = line.rstrip("\n").split("\t")
    kind[path], original[path] = k, orig


def picture(path):
    return path if kind[path] in OWN_PICTURE else original[path]


class Sets:
    def __init__(self):
        self.up = {}

    def find(self, a):
        self.up.setdefault(a, a)
        while self.up[a] != a:
            self.up[a] = self.up[self.up[a]]
            a = self.up[a]
        return a

    def join(self, a, b):
        self.up[self.find(a)] = self.find(b)


def rel(path):
    r = os.path.relpath(os.path.realpath(path), tree)
    return r if r in kind else None


# Ours, from the job database.
db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
path_of = {}
for fid, root, rel_path, entry in db.execute(
        "SELECT f.id, s.path, f.rel_path, f.zip_entry FROM files f JOIN sources s ON s.id = f.source_id"):
    if not entry:
        path_of[fid] = rel(os.path.join(root, rel_path))
ours_sets, ours_class, ours_claims = Sets(), {}, []
groups = collections.defaultdict(list)
for gid, cls, keeper, member, is_keeper, verdict in db.execute(
        "SELECT g.id, g.class, g.keeper_file_id, m.file_id, m.is_keeper, m.verdict "
        "FROM analysis_groups g JOIN analysis_members m ON m.group_id = g.id ORDER BY g.id"):
    keeper_path, member_path = path_of.get(keeper), path_of.get(member)
    if member_path is None:
        continue
    if keeper_path is not None:
        ours_sets.join(member_path, keeper_path)
    groups[gid].append(member_path)
    if is_keeper or member == keeper:
        ours_class.setdefault(member_path, "keeper")
        continue
    word = verdict or cls
    ours_class[member_path] = word
    if word in COPY_CLASSES and keeper_path is not None:
        ours_claims.append((member_path, keeper_path, word))
for members in groups.values():
    for m in members[1:]:
        ours_sets.join(members[0], m)

# findimagedupes: one set a line, paths separated by spaces (the tree has none in its names).
fid_sets, fid_claims, fid_grouped = Sets(), [], set()
if fid_path:
    for line in open(fid_path):
        members = [p for p in (rel(w) for w in line.split()) if p]
        fid_grouped.update(members)
        for i, a in enumerate(members):
            fid_sets.join(a, members[0])
            for b in members[i + 1:]:
                fid_claims.append((a, b, "similar"))


def pct(part, whole):
    return f"{100.0 * part / whole:5.1f}%" if whole else "    - "


def claim_precision(claims, files):
    mine = [(a, b) for a, b, _ in claims if a in files or b in files]
    right = sum(picture(a) == picture(b) for a, b in mine)
    return right, len(mine)


kinds = [k for k in dict.fromkeys(kind.values()) if k != "original"]
print(f"{'kind':<11}{'files':>6} | {'ours: with original':>19} {'precision':>9}  {'classes':<36}"
      f"| {'findimagedupes: with original':>29} {'precision':>9}")
totals = collections.Counter()
for k in kinds + ["original"]:
    files = {p for p, pk in kind.items() if pk == k}
    ours_with = sum(ours_sets.find(p) == ours_sets.find(original[p]) for p in files if p != original[p])
    fid_with = sum(fid_sets.find(p) == fid_sets.find(original[p]) for p in files if p != original[p])
    linked = len([p for p in files if p != original[p]])
    classes = collections.Counter(ours_class.get(p, "none") for p in files)
    auto = sum(classes[c] for c in AUTOMATIC)
    o_right, o_all = claim_precision(ours_claims, files)
    f_right, f_all = claim_precision(fid_claims, files)
    text = ", ".join(f"{c} {n}" for c, n in classes.most_common())
    print(f"{k:<11}{len(files):>6} | {pct(ours_with, linked):>19} {pct(o_right, o_all):>9}  {text:<36}"
          f"| {pct(fid_with, linked):>29} {pct(f_right, f_all):>9}")
    if k not in OWN_PICTURE and k != "original":
        totals["variants"] += linked
        totals["ours"] += ours_with
        totals["fid"] += fid_with
    if k in OWN_PICTURE:
        totals["own"] += len(files)
        totals["own_auto"] += auto
        totals["own_ours_claimed"] += sum(1 for a, _, _ in ours_claims if a in files)
        totals["own_fid"] += sum(1 for p in files if p in fid_grouped)


def overall(claims):
    right = sum(picture(a) == picture(b) for a, b, _ in claims)
    return pct(right, len(claims)), len(claims)


op, on = overall(ours_claims)
fp, fn = overall(fid_claims)
print(f"variants of one picture grouped with their original: ours {pct(totals['ours'], totals['variants'])}, "
      f"findimagedupes {pct(totals['fid'], totals['variants'])} (of {totals['variants']})")
print(f"precision of copy claims: ours {op} of {on} pairs, findimagedupes {fp} of {fn} pairs")
print(f"burst shots and look-alikes ({totals['own']}): in an automatic class {totals['own_auto']}, "
      f"claimed as copies by ours {totals['own_ours_claimed']}, in a findimagedupes set {totals['own_fid']}")
