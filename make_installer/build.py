"""One build, from the command line down: the checks, the payload, the
installer program, the packer and the signature, in that order."""
import os
import shutil
import signal
import tempfile

from make_installer import program
from make_installer.cli import parse_arguments
from make_installer.console import PROGRAM, note, plural, say, shown, step, step_done, warn
from make_installer.keys import trial_signature
from make_installer.limits import WIN32_BLOCK_BYTES
from make_installer.media import DEMO_MEDIA, check_audio_library, check_icon, check_music, check_picture
from make_installer.names import scan_patch_folder
from make_installer.output import check_build_root, check_cmake_paths, check_elevation, check_output
from make_installer.payload import make_payload
from make_installer.program import finish_stub_build, pack_installer, start_stub_build
from make_installer.run import stop_children
from make_installer.signing import sign_installer

LAUNCHER_NAME = "PernoctaliumCHS.exe"


def main():
    args = parse_arguments()
    root = os.path.abspath(args.patch_folder)
    output = args.output
    build_root = os.path.abspath(args.build_root)
    check_output(output, root, build_root)
    files, directories = scan_patch_folder(root)
    if not any(name == LAUNCHER_NAME for name, _ in files):
        near = [name for name, _ in files if "/" not in name and name.upper() == LAUNCHER_NAME.upper()]
        hint = f" (found '{shown(near[0])}')" if near else ""
        warn(f"{shown(root)}: no {LAUNCHER_NAME} at the top level{hint}; the success message and the "
             f"desktop shortcut name that file")
    largest_name, largest_size = max(files, key=lambda item: item[1])
    if largest_size > WIN32_BLOCK_BYTES:
        warn(f"{shown(os.path.join(root, largest_name))}: {largest_size} bytes, unpacked in one piece; 32-bit "
             f"Windows holds at most {WIN32_BLOCK_BYTES >> 20} MiB in one piece, so the patch needs 64-bit "
             f"Windows (on 32-bit Windows the install stops with result code 2)")
    if args.picture:
        check_picture(args.picture)
    if args.music:
        check_music(args.music)
    if args.icon:
        check_icon(args.icon)
    if args.audio_library:
        check_audio_library(args.audio_library)
    check_cmake_paths(build_root, (args.picture, args.music, args.icon, args.audio_library))
    check_build_root(build_root)
    media = [("INSTALLER_PICTURE", args.picture), ("INSTALLER_MUSIC", args.music),
             ("INSTALLER_ICON", args.icon), ("INSTALLER_AUDIO_LIBRARY", args.audio_library)]
    # Last: a trial signature may ask for a token's PIN.
    trial_signature(args.signing)
    for name in DEMO_MEDIA:
        if not getattr(args, name):
            note(f"using the demo {name}; pass --{name} FILE for your own")
    # Once every check has passed: a refused run says only why.
    check_elevation(output)

    work = tempfile.mkdtemp(prefix="make-installer.")
    try:
        size = sum(size for _, size in files)
        folders = f" and {plural(len(directories), 'folder')}" if directories else ""
        build = start_stub_build(build_root, media)
        step(f"packing {plural(len(files), 'file')}{folders}, {size} bytes, with 7-Zip")
        archive, executables = make_payload(root, files, directories, work)
        step_done(f"payload: {plural(len(files), 'file')} ({plural(executables, 'executable')}), "
                  f"{plural(len(directories), 'folder')}, {os.path.getsize(archive)} bytes packed")
        # Built beside the packing; what is left of it is waited for here.
        step("building the installer program")
        stub, packer = finish_stub_build(build)
        step_done("installer program built")
        step("checking the payload with the installer's decoder")
        published = pack_installer(packer, stub, archive, output, root)
        step_done("every item unpacks")
        published = sign_installer(args.signing, output, published)
        # The packer gives the file a fixed mode; the user's umask decides.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(output, 0o777 & ~umask)
        print(shown(os.path.abspath(output)))
        print("\n".join(published[1:]), flush=True)
    except KeyboardInterrupt:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise
    finally:
        stop_children()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def run():
    """main() with the two endings no check foresees: an interrupt, and a
    file that fails in a way no refusal names; each ends in one line."""
    try:
        return main()
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stop_children()
        if program.g_partial:
            try:
                os.remove(program.g_partial)
            except FileNotFoundError:
                pass
        say(f"{PROGRAM}: interrupted")
        return 130
    except OSError as e:
        stop_children()
        say(f"{PROGRAM}: {shown(e.filename or e.filename2 or '-')}: {e.strerror or e}")
        return 1
