"""Running Windows programs of the build under the test run's Wine prefix."""
import os
import shlex
import subprocess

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


def pack(stub, archive, output, size_check=True):
    args = [PACKER, stub, archive, output] + ([] if size_check else ["--no-size-check"])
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


def run_mounted(setup, exe, args=(), timeout=120, extra_env=None, plain_user=False, after=""):
    """exe under Wine, after the shell commands setup (mounts), in a mount
    namespace and with a wineserver of its own; the mounts end with it, so
    the shell commands after look at them first. With plain_user, root too
    runs exe as a plain user."""
    command = ["wine", exe, *args]
    if after:
        command = ["bash", "-c", 'wine "$@"; status=$?; %s; exit $status' % after, "bash", exe, *args]
    return subprocess.run([NAMESPACE, *(["--plain-user"] if plain_user else []), setup, *command],
                          env=environment(extra_env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def run_as_plain_user(exe, args=(), timeout=120, extra_env=None):
    """exe under Wine as a user without root's rights over files: the caller
    itself, or for root a plain user in a namespace of its own."""
    if os.geteuid() != 0:
        return run(exe, args, timeout, extra_env)
    return run_mounted("", exe, args, timeout, extra_env, plain_user=True)
