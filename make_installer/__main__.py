"""python3 -m make_installer: the same as scripts/make-installer."""
import sys

from make_installer.build import run

sys.exit(run())
