"""make-installer PATCH_FOLDER INSTALLER.exe [--picture FILE] [--music FILE] [--icon FILE]
                 [--audio-library FILE] [--build-root DIR]

Turns a folder of patch files into the finished installer: checks the folder
and the media, packs the folder with 7-Zip (executables in BCJ2 blocks, data
that does not compress stored in Copy blocks, the rest in LZMA2 blocks, each
block at most 128 MiB unless one file is larger),
builds the installer program with the media embedded,
appends the payload and prints the lines to publish beside the download: the
path, the size in bytes, MD5 and SHA-256.

Every refusal is one line, "make-installer: FILE: reason", exit status 1, and
no installer file is written; an interrupt (Ctrl-C) prints "make-installer:
interrupted", exits with 130 and leaves no file either. The same inputs give
the same bytes: the file order is sorted, 7-Zip's output does not depend on
its number of threads, and the times and attributes are the patch files' own.
"""
import os

# The repository the package belongs to: its sources, its set-up script,
# its default build root.
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
