"""Running Windows programs of the build under the test run's Wine prefix."""
import os
import shlex
import subprocess

import steps

BUILD = os.environ.get("INSTALLER_BUILD", "")
WIN32 = os.environ.get("INSTALLER_WIN32_BUILD", os.path.join(BUILD, "win32"))
SOURCE = os.environ.get("INSTALLER_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACKER = os.path.join(BUILD, "tools", "installer-pack")
# The prefix the test runs in: "win32", or "win64" (the installer under WOW64).
KIND = os.environ.get("INSTALLER_PREFIX_KIND", "win32")
ENV_FILE = os.path.join(BUILD, "wine-test.env" if KIND == "win32" else "wine-test-%s.env" % KIND)


def read_env_file(path):
    """The NAME='VALUE' assignments tests/wine/setup writes, read as bash
    reads them (shlex's POSIX rules: quotes joined, '\\'' a quote), so a
    value holding spaces or quotes comes out whole."""
    with open(path, encoding="utf-8") as f:
        words = shlex.split(f.read(), comments=True)
    values = {}
    for word in words:
        key, equals, value = word.partition("=")
        if not equals or not key.isidentifier():
            raise ValueError("%s: %r is no NAME=VALUE assignment" % (path, word))
        values[key] = value
    return values


def environment(extra=None):
    env = dict(os.environ)
    env.update(read_env_file(ENV_FILE))
    if extra:
        env.update(extra)
    return env


def prefix():
    return environment()["WINEPREFIX"]


_profile = []


def user_profile():
    """The Wine user's profile folder (drive_c/users/NAME) as a Unix path,
    asked of Wine: the name is the Unix user's, whoever runs the tests."""
    if not _profile:
        done = run("cmd", ["/c", "echo %USERPROFILE%"], check=True)
        windows = done.stdout.decode("utf-8", "replace").strip()
        if not windows.lower().startswith("c:\\"):
            raise RuntimeError("unexpected %%USERPROFILE%%: %r" % windows)
        _profile.append(os.path.join(prefix(), "drive_c", *windows[3:].split("\\")))
    return _profile[0]


def windows_path(unix_path):
    """The Z: drive maps the Unix root."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def run(exe, args=(), timeout=120, extra_env=None, cwd=None, check=False):
    return subprocess.run(["wine", exe, *args], env=environment(extra_env), cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=check)


def pack(stub, archive, output, size_check=True, wrapper=()):
    args = [*wrapper, PACKER, stub, archive, output] + ([] if size_check else ["--no-size-check"])
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def seven_zip(*args, cwd=None):
    return subprocess.run(["7zz", *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


NAMESPACE = os.path.join(SOURCE, "tests", "wine", "in-mount-namespace")


def quoted(*paths):
    """Each path as one word of a shell command, whatever it holds."""
    return tuple(shlex.quote(path) for path in paths)


def mounts_unavailable(plain_user=False):
    """None when a test may mount in a namespace of its own (any user, where
    Linux allows user namespaces), else the reason why not."""
    probe = subprocess.run([NAMESPACE, *(["--plain-user"] if plain_user else []), "--probe"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return None if probe.returncode == 0 else probe.stdout.strip()


# The exit status of in-mount-namespace when the set-up commands failed.
SETUP_FAILED_STATUS = 125


def read_only_bind_mount(real, target):
    """Shell commands for a namespace's set-up: real seen read-only at
    target; they fail, saying so, when target still takes a new file."""
    return ("mount --bind {0} {1} && mount -o remount,bind,ro {1} && {2}"
            .format(*quoted(real, target), refuses_new_files(target)))


def writable_again(target):
    """Shell commands that make the read-only bind mount at target writable
    and fail, saying so, when it still refuses a new file."""
    probe = quoted(os.path.join(target, ".write-probe"))[0]
    return ("mount -o remount,bind,rw {0} && {{ : > {1} || {{ printf '%s still refuses a new file\\n' {0} >&2; false; }}; }}"
            " && rm {1}".format(quoted(target)[0], probe))


def refuses_new_files(target):
    """Shell commands that fail, saying so, when a new file can be made in target."""
    probe = quoted(os.path.join(target, ".write-probe"))[0]
    return ("{{ ! {{ : > {1}; }} 2>/dev/null || {{ rm -f {1}; printf '%s still takes a new file\\n' {0} >&2; false; }}; }}"
            .format(quoted(target)[0], probe))


def small_tmpfs(folder, size):
    """Shell commands for a namespace's set-up: a tmpfs of size (as mount's
    size= option takes it) on folder; they fail when folder is no tmpfs then."""
    return ('mount -t tmpfs -o size={1} tmpfs {0} && [ "$(stat -f -c %T {0})" = tmpfs ] || '
            '{{ printf "no tmpfs on %s\\n" {0} >&2; false; }}'.format(quoted(folder)[0], size))


def run_mounted(setup, exe, args=(), timeout=120, extra_env=None, plain_user=False, after=""):
    """exe under Wine, after the shell commands setup (mounts), in a mount
    namespace and with a wineserver of its own; the mounts end with it, so
    the shell commands after look at them first. With plain_user, root too
    runs exe as a plain user. A set-up that failed raises SetUpError with
    its commands' own message: exe did not run."""
    command = ["wine", exe, *args]
    if after:
        command = ["bash", "-c", 'wine "$@"; status=$?; %s || exit %d; exit $status' % (after, SETUP_FAILED_STATUS),
                   "bash", exe, *args]
    done = subprocess.run([NAMESPACE, *(["--plain-user"] if plain_user else []), setup, *command],
                          env=environment(extra_env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if done.returncode == SETUP_FAILED_STATUS:
        raise steps.SetUpError("in a mount namespace, set-up %r or after %r failed: %s"
                               % (setup, after, done.stderr.decode("utf-8", "replace").strip()[-2000:]))
    return done


def run_as_plain_user(exe, args=(), timeout=120, extra_env=None):
    """exe under Wine as a user without root's rights over files: the caller
    itself, or for root a plain user in a namespace of its own."""
    if os.geteuid() != 0:
        return run(exe, args, timeout, extra_env)
    return run_mounted("", exe, args, timeout, extra_env, plain_user=True)
