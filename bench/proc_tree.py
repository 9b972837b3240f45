"""A process and everything below it, from /proc: what the benchmarks sample for peak memory."""

import os

PAGE = os.sysconf("SC_PAGE_SIZE")


def process_tree(root):
    """`root` and the pids of every process below it, now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def rss(pid):
    """Resident memory of one process in bytes; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except OSError:
        return 0


def tree_rss(root):
    """Resident memory (bytes) of `root` and every process below it, now."""
    return sum(rss(pid) for pid in process_tree(root))
