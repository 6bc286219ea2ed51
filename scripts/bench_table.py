#!/usr/bin/env python3
"""The benchmark table.

  bench_table.py --merge DIR       one JSON of DIR/{inprocess,broker,fleet,fleet_bridged}.json
  bench_table.py RUN.json          the table (Markdown)
  bench_table.py OLD.json NEW.json the two runs side by side, as ratios to their floors
  bench_table.py OLD.json... -- NEW.json...
                                   several runs of each side by side: the median of each
                                   figure and of its ratio to the floor, with [min–max]
  bench_table.py --runs RUN.json...
                                   several runs of one tree: the median [min–max] of each
                                   figure, of its floor and of their ratio, and the goal
"""
import json
import os
import sys


def merge(d):
    rows = []
    with open(os.path.join(d, "inprocess.json")) as f:
        gb = json.load(f)
    for b in gb["benchmarks"]:
        # With repetitions only the median counts; a single run has no aggregate.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        name = name.replace("BM_", "")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
        rows.append({"section": "in-process", "name": name + " time", "unit": "ns",
                     "value": b["real_time"] * scale, "floor": None, "goal": ""})
        rows.append({"section": "in-process", "name": name + " allocations", "unit": "count",
                     "value": b.get("allocs"), "floor": None, "goal": ""})
    for part in ("broker", "fleet", "fleet_bridged"):
        if part == "fleet_bridged" and not os.path.exists(os.path.join(d, part + ".json")):
            continue  # a run from before the bridged form
        with open(os.path.join(d, part + ".json")) as f:
            rows += json.load(f)
    ctx = gb.get("context", {})
    return {"date": ctx.get("date"), "host": ctx.get("host_name"), "cpus": ctx.get("num_cpus"),
            "load_avg": ctx.get("load_avg"), "rows": rows}


def ratio(r):
    v, fl = r.get("value"), r.get("floor")
    if v is None or fl in (None, 0):
        return None
    return v / fl


def met(r):
    goal = r.get("goal") or ""
    if not goal:
        return ""
    subject, rest = goal.split(">=") if ">=" in goal else goal.split("<=") if "<=" in goal else goal.split("<")
    x = ratio(r) if subject == "ratio" else r.get("value")
    if x is None:
        return "?"
    limit = float(rest)
    ok = x >= limit if ">=" in goal else x <= limit if "<=" in goal else x < limit
    return "yes" if ok else "**no**"


def fmt(x, digits=4):
    if x is None:
        return ""
    if isinstance(x, float) and abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:.{digits}g}"


def table(run):
    out = [f"{run.get('date')} on {run.get('cpus')} CPUs, load {run.get('load_avg')}", "",
           "| part | figure | unit | rcnode | floor | ratio | goal | met |",
           "|---|---|---|---:|---:|---:|---|---|"]
    for r in run["rows"]:
        out.append(f"| {r['section']} | {r['name']} | {r['unit']} | {fmt(r.get('value'))} | {fmt(r.get('floor'))} "
                   f"| {fmt(ratio(r), 3)} | {r.get('goal', '')} | {met(r)} |")
    return "\n".join(out)


def compare(old, new):
    out = ["| part | figure | unit | before | after | before/floor | after/floor |", "|---|---|---|---:|---:|---:|---:|"]
    before = {(r["section"], r["name"]): r for r in old["rows"]}
    for r in new["rows"]:
        b = before.get((r["section"], r["name"]), {})
        out.append(f"| {r['section']} | {r['name']} | {r['unit']} | {fmt(b.get('value'))} | {fmt(r.get('value'))} "
                   f"| {fmt(ratio(b), 3) if b else ''} | {fmt(ratio(r), 3)} |")
    return "\n".join(out)


def spread(xs, digits=4):
    xs = sorted(x for x in xs if x is not None)
    if not xs:
        return ""
    mid = xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2
    if len(xs) == 1:
        return fmt(mid, digits)
    return f"{fmt(mid, digits)} [{fmt(xs[0], digits)}–{fmt(xs[-1], digits)}]"


def compare_runs(olds, news):
    out = [f"{len(olds)} runs before, {len(news)} after; median [min–max]; loads before: "
           + ", ".join(str(r.get("load_avg")) for r in olds) + "; after: "
           + ", ".join(str(r.get("load_avg")) for r in news), "",
           "| part | figure | unit | before | after | before/floor | after/floor | goal |",
           "|---|---|---|---:|---:|---:|---:|---|"]
    keys = [(r["section"], r["name"]) for r in news[0]["rows"]]

    def rows_of(runs, key):
        return [r for run in runs for r in run["rows"] if (r["section"], r["name"]) == key]

    for key in keys:
        b, a = rows_of(olds, key), rows_of(news, key)
        goal = a[0].get("goal", "") if a else ""
        out.append(f"| {key[0]} | {key[1]} | {a[0]['unit'] if a else ''} "
                   f"| {spread([r.get('value') for r in b])} | {spread([r.get('value') for r in a])} "
                   f"| {spread([ratio(r) for r in b], 3)} | {spread([ratio(r) for r in a], 3)} | {goal} |")
    return "\n".join(out)


def summary_runs(runs):
    out = [f"{len(runs)} runs; median [min–max]; loads: " + ", ".join(str(r.get("load_avg")) for r in runs), "",
           "| part | figure | unit | rcnode | floor | ratio | goal |",
           "|---|---|---|---:|---:|---:|---|"]
    for key in [(r["section"], r["name"]) for r in runs[0]["rows"]]:
        rows = [r for run in runs for r in run["rows"] if (r["section"], r["name"]) == key]
        out.append(f"| {key[0]} | {key[1]} | {rows[0]['unit']} | {spread([r.get('value') for r in rows])} "
                   f"| {spread([r.get('floor') for r in rows])} | {spread([ratio(r) for r in rows], 3)} "
                   f"| {rows[0].get('goal', '')} |")
    return "\n".join(out)


def main(argv):
    if len(argv) >= 3 and argv[1] == "--runs":
        print(summary_runs([json.load(open(p)) for p in argv[2:]]))
        return 0
    if "--" in argv:
        at = argv.index("--")
        olds, news = argv[1:at], argv[at + 1:]
        if not olds or not news:
            print(__doc__, file=sys.stderr)
            return 2
        print(compare_runs([json.load(open(p)) for p in olds], [json.load(open(p)) for p in news]))
        return 0
    if len(argv) == 3 and argv[1] == "--merge":
        json.dump(merge(argv[2]), sys.stdout, indent=1)
        print()
    elif len(argv) == 2:
        print(table(json.load(open(argv[1]))))
    elif len(argv) == 3:
        print(compare(json.load(open(argv[1])), json.load(open(argv[2]))))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
