"""Running a program with files of our own laid over system files (a hosts
file, the trusted certificate bundle), inside a mount namespace of its own so
that nothing else on the machine sees them. Needs root and unshare(1)."""

import contextlib
import os
import shlex
import shutil
import subprocess
from unittest import mock

import harness


def over(binds):
    """An argv prefix that runs the rest of the argv with each (file, target)
    of `binds` bind-mounted over its target. unshare execs the shell and the
    shell execs the program, so the process id is the program's own."""
    mounts = " && ".join(f"mount --bind {shlex.quote(src)} {shlex.quote(dst)}" for src, dst in binds)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", mounts + ' && exec "$@"', "sh"]


def unavailable(binds):
    """Why `over(binds)` cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "a private mount namespace needs root"
    if not shutil.which("unshare"):
        return "unshare is not installed"
    for _, target in binds:
        if not os.path.exists(target):
            return f"{target} does not exist here"
    r = subprocess.run(over(binds) + ["true"], capture_output=True, text=True)
    if r.returncode != 0:
        return "no private mount namespace here: " + (r.stderr.strip() or f"exit status {r.returncode}")
    return None


@contextlib.contextmanager
def nodes_over(binds):
    """Nodes (harness.Node) started inside the block see `binds` in place."""
    prefix = over(binds)
    original = harness.program
    with mock.patch.object(harness, "program", lambda name="reward-node": prefix + original(name)):
        yield
