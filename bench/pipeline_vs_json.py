#!/usr/bin/env python3
"""Times velk-pipeline against a plain JSON round trip in Python.

Generates requests of two shapes:
- "chat": about 500, 5,000 and 20,000 messages (--sizes): a system prompt,
  turns with tool calls, tool results from 200 B to 270 KB, some Chinese text,
  some block-list contents, an expired prompt cache and a model that gets
  cache markers;
- "agent": a long agent run of 13,200 messages (--agent-mb gives the sizes in
  MB): short turns, many small tool results (plain text, JSON texts, some
  block lists), and as many results of 2 to 6 MB as it takes to reach the size;
then runs, alternating, `velk-pipeline` (with no processors and
with the default pipeline) and `python3 -c 'json.load + json.dump'` on each,
and prints the median wall time of each, the ratios against the Python round
trip (median of the per-pair ratios) and each command's peak memory; then the
same ratios for processor time (user + system), which a busy shared machine
disturbs less than wall time.

    python3 bench/pipeline_vs_json.py [--exe build/examples/velk-pipeline] [--pairs 5]
        [--shapes chat,agent] [--sizes 500,5000,20000] [--agent-mb 2,20,80] [--keep DIR]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CHINESE = "数据导入任务在夜间变慢，原因可能是索引重建与批量写入同时进行。"
WORDS = ("batch worker import rows index latency query table shard retry commit "
         "timeout cache merge flush compaction region replica").split()


def text(rng, size):
    out, n = [], 0
    while n < size:
        if rng.random() < 0.08:
            piece = CHINESE
        else:
            piece = " ".join(rng.choice(WORDS) for _ in range(12)) + "\n"
        out.append(piece)
        n += len(piece.encode())
    return "".join(out)[: max(1, size // 2)] if size < 64 else "".join(out)


def tool_result_size(rng):
    # Mostly small and medium results, with a tail of large ones.
    r = rng.random()
    if r < 0.55:
        return rng.randint(200, 2_000)
    if r < 0.92:
        return rng.randint(2_000, 12_000)
    return rng.randint(40_000, 270_000)


def envelope(chat_id, query, turn, messages):
    """One model call's context around `messages`, as velk-pipeline reads it."""
    return {
        "chat_id": chat_id, "user_id": "bench", "user_query": query,
        "is_resume": False,
        "metadata": {"model_name": "claude-sonnet-4", "base_url": "https://api.anthropic.com",
                     "turn_count": turn, "last_activity_time": 1_700_000_000.0},
        "merged_context": {}, "messages": messages, "tokens_saved": 0, "operations": [],
    }


def make_request(n_messages, seed):
    rng = random.Random(seed)
    messages = [{"type": "system", "content": "You are an operations assistant.\n" + text(rng, 3_000)}]
    turn = 0
    while len(messages) < n_messages:
        turn += 1
        query = text(rng, rng.randint(80, 400))
        if rng.random() < 0.15:
            messages.append({"type": "human", "content": [
                {"type": "text", "text": query},
                {"type": "text", "text": "附加说明：" + text(rng, 120)}]})
        else:
            messages.append({"type": "human", "content": query})
        call_id = f"call_{turn}"
        tool = rng.choice(["read_log", "run_query", "list_files", "grep"])
        messages.append({"type": "ai", "content": "", "tool_calls": [
            {"name": tool, "args": {"path": f"logs/{turn}.log", "limit": rng.randint(10, 9999)},
             "id": call_id, "type": "tool_call"}]})
        body = text(rng, tool_result_size(rng))
        if rng.random() < 0.1:
            content = [{"type": "text", "text": body[: len(body) // 2]}, {"type": "text", "text": body[len(body) // 2:]}]
        else:
            content = body
        messages.append({"type": "tool", "content": content, "name": tool, "tool_call_id": call_id})
        messages.append({"type": "ai", "content": text(rng, rng.randint(100, 900))})
    messages = messages[:n_messages]
    return envelope(f"bench-{n_messages}", "Why did the import slow down?", turn, messages)


def json_output(rng, size):
    # A tool's JSON answer, as an agent sees it: one text holding JSON.
    rows, n = [], 0
    while n < size:
        row = {"id": rng.randint(1, 10**6), "name": rng.choice(WORDS), "ok": rng.random() < 0.9,
               "latency_ms": round(rng.random() * 500, 3), "note": " ".join(rng.choice(WORDS) for _ in range(6))}
        rows.append(row)
        n += 110
    return json.dumps({"status": "ok", "rows": rows}, ensure_ascii=False)


def agent_result(rng, size):
    r = rng.random()
    if r < 0.35:
        return json_output(rng, size)
    if r < 0.45:
        half = text(rng, size // 2)
        return [{"type": "text", "text": half}, {"type": "text", "text": text(rng, size - len(half))}]
    return text(rng, size)


def make_agent_request(megabytes, seed, n_messages=13_200):
    rng = random.Random(seed)
    messages = [{"type": "system", "content": "You are a coding agent.\n" + text(rng, 6_000)}]
    tool_slots = []
    turn = 0
    while len(messages) < n_messages:
        turn += 1
        if turn % 25 == 1:
            messages.append({"type": "human", "content": text(rng, rng.randint(60, 300))})
        call_id = f"toolu_{turn:06d}"
        tool = rng.choice(["bash", "read_file", "grep", "list_dir", "http_get", "sql"])
        messages.append({"type": "ai", "content": text(rng, rng.randint(10, 120)) if rng.random() < 0.3 else "",
                         "tool_calls": [{"name": tool, "args": {"cmd": f"step {turn}", "n": turn},
                                         "id": call_id, "type": "tool_call"}]})
        tool_slots.append(len(messages))
        messages.append({"type": "tool", "content": agent_result(rng, rng.randint(40, 700)), "name": tool,
                         "tool_call_id": call_id})
    messages = messages[:n_messages]
    tool_slots = [i for i in tool_slots if i < len(messages)]
    # Large results until the request reaches its size.
    size = len(json.dumps(messages, ensure_ascii=False).encode())
    target = int(megabytes * 1e6)
    while size < target:
        slot = rng.choice(tool_slots)
        big = min(rng.randint(2_000_000, 6_000_000), max(target - size, 100_000))
        messages[slot]["content"] = agent_result(rng, big)
        size = len(json.dumps(messages, ensure_ascii=False).encode())
    return envelope(f"agent-{megabytes}", "Fix the failing build.", turn, messages)


def run(cmd, stdin_path, stdout_path):
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=fin, stdout=fout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"command failed ({status}): {' '.join(cmd)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0  # s, s, MiB


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default="build/examples/velk-pipeline")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--sizes", default="500,5000,20000", help="messages of each chat-shaped request")
    ap.add_argument("--agent-mb", default="2,20,80", help="MB of each agent-shaped request")
    ap.add_argument("--shapes", default="chat,agent")
    ap.add_argument("--keep", help="write the requests into this folder and keep them")
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)
    tmp = tempfile.mkdtemp(prefix="velk-bench-")
    try:
        py = [sys.executable, "-c",
              "import json,sys; d=json.load(sys.stdin); json.dump(d, sys.stdout, ensure_ascii=False)"]
        print(f"{'request':>22} | {'none ms':>8} | {'default ms':>10} | {'python ms':>9} | "
              f"{'none/py':>7} | {'default/py':>10} | peak MiB none/default/py")
        cpu_rows = []
        shapes = args.shapes.split(",")
        requests = [("chat", int(n)) for n in args.sizes.split(",") if "chat" in shapes]
        requests += [("agent", float(mb)) for mb in args.agent_mb.split(",") if "agent" in shapes]
        for shape, n in requests:
            folder = args.keep or tmp
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, f"{shape}-{n:g}.json")
            if not (args.keep and os.path.exists(path)):
                request = make_request(n, seed=n) if shape == "chat" else make_agent_request(n, seed=int(n * 1000))
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(request, f, ensure_ascii=False)
                del request  # a forked child would count its pages as its own
            size_mb = os.path.getsize(path) / 1e6
            label = f"{shape} {n:g}"
            out = os.path.join(tmp, "out.json")
            ws = os.path.join(tmp, "ws")
            none_cmd = [exe, "--processors", "none", "--workspace", ws]
            full_cmd = [exe, "--workspace", ws]
            times = {"none": [], "full": [], "py": []}
            cpus = {"none": [], "full": [], "py": []}
            peaks = {"none": 0.0, "full": 0.0, "py": 0.0}
            ratios = {"none": [], "full": []}
            cpu_ratios = {"none": [], "full": []}
            run(py, path, out)  # warm the page cache
            for _ in range(args.pairs):
                for key, cmd in (("py", py), ("none", none_cmd), ("py2", py), ("full", full_cmd)):
                    shutil.rmtree(ws, ignore_errors=True)
                    wall, cpu, peak = run(cmd, path, out)
                    k = "py" if key == "py2" else key
                    times[k].append(wall)
                    cpus[k].append(cpu)
                    peaks[k] = max(peaks[k], peak)
                ratios["none"].append(times["none"][-1] / times["py"][-2])
                ratios["full"].append(times["full"][-1] / times["py"][-1])
                cpu_ratios["none"].append(cpus["none"][-1] / cpus["py"][-2])
                cpu_ratios["full"].append(cpus["full"][-1] / cpus["py"][-1])
            med = {k: statistics.median(v) * 1000 for k, v in times.items()}
            print(f"{label:>11}, {size_mb:6.1f} MB | {med['none']:8.0f} | {med['full']:10.0f} | {med['py']:9.0f} | "
                  f"{statistics.median(ratios['none']):7.2f} | {statistics.median(ratios['full']):10.2f} | "
                  f"{peaks['none']:.0f} / {peaks['full']:.0f} / {peaks['py']:.0f}")
            cpu_med = {k: statistics.median(v) * 1000 for k, v in cpus.items()}
            cpu_rows.append(f"{label:>11}, {size_mb:6.1f} MB | {cpu_med['none']:8.0f} | {cpu_med['full']:10.0f} | "
                            f"{cpu_med['py']:9.0f} | {statistics.median(cpu_ratios['none']):7.2f} | "
                            f"{statistics.median(cpu_ratios['full']):10.2f}")
        print(f"\nprocessor time (user + system)\n{'request':>22} | {'none ms':>8} | {'default ms':>10} | "
              f"{'python ms':>9} | {'none/py':>7} | {'default/py':>10}")
        for row in cpu_rows:
            print(row)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
