"""Set-up steps that a test takes (a mount, chmod, chattr, a registry write,
a program run to make a fixture), each of which fails the test with its own
message when it fails, and checks that the condition it makes holds; and the
test's own processes, read as the system gives them."""
import os
import subprocess
import uuid


class SetUpError(Exception):
    """A set-up step failed: the test cannot rely on what it was to make."""


def run(args, what=None, **options):
    """Runs args (a list) and returns the finished process; raises SetUpError
    with the command's exit status and its own message when it fails."""
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
    if done.returncode != 0:
        raise SetUpError("%s: exit status %d: %s" % (what or " ".join(map(str, args)), done.returncode,
                                                     _text(done.stderr or done.stdout).strip()[-2000:]))
    return done


def checked(done, what):
    """done (a finished process) as it is; SetUpError with its message when
    it failed. For steps run through a helper that returns the process."""
    if done.returncode != 0:
        raise SetUpError("%s: exit status %d: %s" % (what, done.returncode,
                                                     _text(done.stderr or done.stdout).strip()[-2000:]))
    return done


def write_error(folder):
    """None when a new file can be made in folder (it is removed again), else
    the error that making one gave."""
    probe = os.path.join(folder, ".write-probe-%s" % uuid.uuid4().hex)
    try:
        with open(probe, "wb"):
            pass
    except OSError as error:
        return error
    os.remove(probe)
    return None


def require_unwritable(folder, how):
    """Checks that how (a step just taken) made folder refuse a new file."""
    if write_error(folder) is None:
        raise SetUpError("%s: a new file can still be made in %s" % (how, folder))


def require_writable(folder, how):
    error = write_error(folder)
    if error is not None:
        raise SetUpError("%s: still no new file in %s: %s" % (how, folder, error))


def _text(data):
    return data.decode("utf-8", "replace") if isinstance(data, bytes) else (data or "")


def children_table():
    """{parent pid: [child pid, ...]} of the processes this user may see, from
    /proc/PID/stat read as bytes: another user's process may name itself in
    any bytes, and only its pid and parent are read here."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        # "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses.
        fields = stat[stat.rindex(b")") + 2:].split()
        table.setdefault(int(fields[1]), []).append(int(entry))
    return table


def descendants(pid):
    """{pid: command name (bytes)} of the processes below pid, which are the
    test's own; the names are read only for them."""
    table = children_table()
    found, pending = {}, [pid]
    while pending:
        for child in table.get(pending.pop(), []):
            if child in found:
                continue
            name = process_name(child)
            if name is not None:
                found[child] = name
                pending.append(child)
    return found


def process_name(pid):
    """The command name of pid as bytes (at most 15 of them, as the kernel
    keeps it), or None once it has ended."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.index(b"(") + 1:stat.rindex(b")")]


def process_state(pid):
    """The state letter of pid as bytes (b"Z" for a zombie), or None once it
    has been reaped."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(b")") + 2:][:1]


def still_running(started):
    """Those of started ({pid: name}) that still run as the same program (a
    pid taken by a new process of another name does not count, nor does a
    zombie: a container's first process may never reap the orphans it gets)."""
    return {pid: name for pid, name in started.items()
            if process_name(pid) == name and process_state(pid) not in (None, b"Z")}


def command_line(pid):
    """The command line of pid as bytes (its arguments joined by NULs), or
    None once it has ended."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return None
