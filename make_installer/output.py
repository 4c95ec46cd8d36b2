"""Where the installer and the build folders go, checked before minutes of
packing and building."""
import os
import tempfile

from make_installer.console import note, refuse, shown, warn

# What CMake takes apart in a path it is given: ';' and the nested build's ':'
# split it into a list, and a backslash turns into a slash, naming another
# file. In the path of the folder it builds in, a quote breaks its checks of
# the compilers as well.
CMAKE_PATH_BREAKERS = ("\\", ";", ":")
BUILD_PATH_BREAKERS = ('"', *CMAKE_PATH_BREAKERS)
# The words Microsoft documents for Windows' installer detection, which asks
# for elevation at start for a 32-bit program without an execution level
# (ours has none) whose file name holds one, in any case. "patch" is said to
# count as well but is not documented, so a name with it alone is told that
# it runs unelevated.
INSTALLER_DETECTION_WORDS = ("install", "setup", "update")


def check_output(output, root, build_root):
    """Where the installer and the build go, checked before minutes of packing
    and building. Paths are compared resolved, so no link puts the installer
    inside the patch folder, where the next build would ship it."""
    real_root = os.path.realpath(root)
    folder = os.path.dirname(os.path.abspath(output))
    real_output = os.path.join(os.path.realpath(folder), os.path.basename(output))
    if os.path.commonpath([real_root, real_output]) == real_root:
        refuse(output, "the installer must not be written inside the patch folder")
    if os.path.isdir(output):
        refuse(output, "is a folder; give the name of the installer file to write")
    if os.path.exists(output) and not os.path.isfile(output):
        refuse(output, "exists and is not a regular file")
    if not os.path.isdir(folder):
        refuse(output, "the folder to write the installer into does not exist")
    try:
        probe, probe_path = tempfile.mkstemp(prefix=".make-installer-", dir=folder)
        os.close(probe)
        os.remove(probe_path)
    except OSError as e:
        refuse(output, f"the folder to write the installer into cannot be written: {e.strerror}")
    if not output.lower().endswith(".exe"):
        warn(f"{shown(output)}: the name does not end in .exe; Windows starts a downloaded file as a program "
             f"only by that ending")
    real_build_root = os.path.realpath(build_root)
    if os.path.commonpath([real_root, real_build_root]) == real_root:
        refuse(build_root, "the build folders must not be kept inside the patch folder")


def check_elevation(output):
    """One line when Windows will start the installer unelevated: then a game
    folder under Program Files refuses its files (and the outcome box says to
    run it as administrator)."""
    name = os.path.basename(output).lower()
    if not any(word in name for word in INSTALLER_DETECTION_WORDS):
        note(f"{shown(output)}: the name holds none of the words Windows' installer detection looks for "
             f"({', '.join(INSTALLER_DETECTION_WORDS)}), so the installer runs unelevated: a game under Program "
             f"Files needs \"Run as administrator\"")


def check_cmake_paths(build_root, media_paths):
    """Refuses, before anything is built, a build root or a medium whose
    path CMake would take apart."""
    for path, breakers in ((build_root, BUILD_PATH_BREAKERS),
                           *((os.path.abspath(path), CMAKE_PATH_BREAKERS) for path in media_paths if path)):
        held = [c for c in breakers if c in path]
        if held:
            refuse(path, f"the path holds '{held[0]}', which the installer program's build (CMake) cannot "
                         f"take in a path; use one without any of {' '.join(breakers)}")


def check_build_root(build_root):
    if os.path.exists(build_root) and not os.path.isdir(build_root):
        refuse(build_root, "the build root is not a folder")
    try:
        os.makedirs(build_root, exist_ok=True)
        probe, probe_path = tempfile.mkstemp(prefix=".make-installer-", dir=build_root)
        os.close(probe)
        os.remove(probe_path)
    except OSError as e:
        refuse(e.filename or build_root, f"the build root cannot be written: {e.strerror}")
