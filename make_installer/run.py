"""Every program started: in a process group of its own, waited for, and
stopped with what it started when the build ends early."""
import os
import signal
import subprocess
import sys
import tempfile
import threading

from make_installer.console import end_step_line, shown

# Bytes passed on at a time from a program whose output is shown as it comes.
RELAY_BYTES = 4096

# Programs started and not yet waited for; each leads a process group of its
# own, which an interrupt stops as a whole.
g_children = []
# Set when the build is stopped: from then on no program starts, so the
# installer program's build, which runs on a thread of its own beside the
# packing, cannot start its next step after the stop.
g_stopping = False
# Guards both between the threads.
g_children_lock = threading.Lock()


def start(command, own_group=True, **options):
    """Starts a program in a process group of its own, so that an interrupt
    stops it with everything it started (make's compilers, say)."""
    with g_children_lock:
        if g_stopping:
            raise RuntimeError("the build is being stopped")
        process = subprocess.Popen(command, process_group=0 if own_group else None, **options)
        process.own_group = own_group
        g_children.append(process)
    return process


def finish(process):
    """Waits for a program started with start(); gives its exit status."""
    process.wait()
    with g_children_lock:
        if process in g_children:
            g_children.remove(process)
    return process.returncode


def stop_children():
    """Stops what is still running, group by group (a program that shares
    ours, by itself). A leader not yet waited for keeps its process id, so
    its group cannot be someone else's."""
    global g_stopping
    with g_children_lock:
        g_stopping = True
        running = list(g_children)
        g_children.clear()
    for process in running:
        if process.returncode is None:
            for sig in (signal.SIGTERM, signal.SIGCONT):
                try:
                    (os.killpg if process.own_group else os.kill)(process.pid, sig)
                except ProcessLookupError:
                    pass
    for process in running:
        process.wait()


def run_captured(command, own_group=True, stdin=subprocess.DEVNULL, pass_fds=(), input_text=None):
    """Runs a program to its end; gives its exit status and what it printed
    on both streams. A password travels in a pipe given in pass_fds, which
    this closes once the program has its copy."""
    with tempfile.TemporaryFile() as output:
        process = start(command, own_group, stdin=subprocess.PIPE if input_text is not None else stdin,
                        stdout=output, stderr=subprocess.STDOUT, pass_fds=pass_fds)
        for descriptor in pass_fds:
            os.close(descriptor)
        if input_text is not None:
            process.stdin.write(input_text.encode("utf-8"))
            process.stdin.close()
        status = finish(process)
        output.seek(0)
        return status, output.read().decode("utf-8", "replace")


def run_shown(command, own_group=True, stdin=None):
    """Runs a program to its end with what it prints on both streams passed
    on to our standard error as it comes, a prompt that ends no line (a
    token's "PIN:") included; gives its exit status and that output."""
    read_end, write_end = os.pipe()
    try:
        process = start(command, own_group, stdin=stdin, stdout=write_end, stderr=write_end)
    finally:
        os.close(write_end)
    chunks = []
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while True:
            chunk = pipe.read(RELAY_BYTES)
            if not chunk:
                break
            if not chunks:
                end_step_line()
            chunks.append(chunk)
            sys.stderr.buffer.write(chunk)
            sys.stderr.flush()
    status = finish(process)
    return status, b"".join(chunks).decode("utf-8", "replace")


def reason_line(text, fallback, noise=None):
    """The first line of a program's output that says why it failed."""
    for line in text.splitlines():
        line = line.strip()
        if line and not (noise and noise.match(line)):
            return shown(line)
    return fallback


def password_pipe(password):
    """A pipe holding the password, for a program to read as /dev/fd/N or
    fd:N: it never appears in an argument, a file or the environment."""
    read_end, write_end = os.pipe()
    os.write(write_end, password.encode("utf-8"))
    os.close(write_end)
    return read_end
