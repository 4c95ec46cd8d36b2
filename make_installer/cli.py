"""The command line: the options, their help text, and the checks of their
values; gives the settings the build runs with."""
import argparse
import os
import re

from make_installer import REPO
from make_installer.console import PROGRAM, refuse, shown
from make_installer.keys import SIGN_PASSWORD_VARIABLE, check_signing
from make_installer.media import DEMO_MEDIA

# Marks a path in help text: it is never broken, and takes a line of its own
# when it does not fit beside the words before it.
PATH_START, PATH_END = "\ue000", "\ue001"


def unbroken(path):
    """A path for help text, as one unit of wrapping; '%' doubled for argparse."""
    text = shown(path).replace(PATH_START, "\\ue000").replace(PATH_END, "\\ue001")
    return PATH_START + text.replace("%", "%%") + PATH_END


class HelpFormatter(argparse.HelpFormatter):
    """argparse's layout, but wrapping only at spaces between words: a path,
    hyphens and spaces in it included, stays whole on one line, which may then
    be wider than the rest."""

    def _split_lines(self, text, width):
        units = re.findall(f"(?:{PATH_START}[^{PATH_END}]*{PATH_END}|[^\\s{PATH_START}])+", text)
        lines, line = [], ""
        for unit in units:
            unit = unit.replace(PATH_START, "").replace(PATH_END, "")
            if line and len(line) + 1 + len(unit) > width:
                lines.append(line)
                line = unit
            else:
                line = f"{line} {unit}" if line else unit
        return lines + [line] if line else lines

    def _fill_text(self, text, width, indent):
        return "\n".join(indent + line for line in self._split_lines(text, width - len(indent)))


def parse_arguments():
    default_build_root = os.path.join(REPO, "build", "installers")
    parser = argparse.ArgumentParser(prog=PROGRAM, formatter_class=HelpFormatter,
                                     description="Build the patch installer from a folder of patch "
                                     "files. Every option may be left out; its default is named below.")
    parser.add_argument("patch_folder", metavar="PATCH_FOLDER",
                        help="folder whose contents are unpacked into the game's folder")
    parser.add_argument("output", metavar="INSTALLER.exe", help="the installer file to write")
    parser.add_argument("--picture", metavar="PICTURE.jpg",
                        help="baseline JPEG shown in the dialog, 506 x 285 pixels "
                             f"(default: the demo picture, {DEMO_MEDIA['picture']})")
    parser.add_argument("--music", metavar="MUSIC.mp3",
                        help=f"MP3 played in a loop while the dialog is open (default: the demo music, "
                             f"{DEMO_MEDIA['music']})")
    parser.add_argument("--icon", metavar="ICON.ico",
                        help=f".ico with 16x16, 32x32, 48x48 and 256x256 images (default: the demo icon, "
                             f"{DEMO_MEDIA['icon']})")
    parser.add_argument("--audio-library", metavar="AUDIO.dll",
                        help="32-bit BASS-compatible DLL that plays the music (default: the project's own, "
                             "built from audio/)")
    parser.add_argument("--build-root", metavar="DIR", default=default_build_root,
                        help=f"where the build folders, one per set of media, are kept (default: "
                             f"{unbroken(default_build_root)})")
    signing = parser.add_argument_group("signing", "An Authenticode signature (SHA-256) on the finished "
                                        "installer, checked with osslsigncode verify (default: unsigned)")
    signing.add_argument("--sign-pkcs12", metavar="FILE.p12",
                         help="the code-signing key and certificate that osslsigncode signs with")
    signing.add_argument("--sign-password-file", metavar="FILE",
                         help=f"file whose first line is the key's password (default: ${SIGN_PASSWORD_VARIABLE}, "
                              f"else none)")
    signing.add_argument("--sign-command", metavar="'CMD {in} {out}'",
                         help="signs with your own tool instead: split like a shell's words, run without a "
                              "shell, {in} and {out} replaced by the files' paths")
    signing.add_argument("--sign-ca-file", metavar="CA.pem",
                         help="root certificate the signature must chain to (default: only the signature's "
                              "digest and structure are checked)")
    signing.add_argument("--timestamp", metavar="URL",
                         help="RFC 3161 time stamp server for --sign-pkcs12 (default: no time stamp)")
    args = parser.parse_args()
    for name, value in (("PATCH_FOLDER", args.patch_folder), ("INSTALLER.exe", args.output),
                        ("--build-root", args.build_root)):
        if value == "":
            refuse(name, "the value is empty")
    for name in ("picture", "music", "icon", "audio_library"):
        if getattr(args, name) == "":
            option = "--" + name.replace("_", "-")
            default = f"the demo {name}" if name in DEMO_MEDIA else "the project's own library"
            refuse(option, f"the value is empty; name a file, or leave the option out for {default}")
    for name in ("sign_pkcs12", "sign_password_file", "sign_command", "sign_ca_file", "timestamp"):
        if getattr(args, name) == "":
            refuse("--" + name.replace("_", "-"), "the value is empty")
    args.signing = check_signing(args)
    return args
