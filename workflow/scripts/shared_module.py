"""Puts the project's shared Python modules (corvex_files) on the import path:
beside corvex-report in the source tree (scripts/), or where an install puts
them (share/corvex/python). Import it before them."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for _d in (os.path.join(HERE, "..", "..", "scripts"), os.path.join(HERE, "..", "..", "python")):
    if os.path.exists(os.path.join(_d, "corvex_files.py")):
        sys.path.insert(0, os.path.abspath(_d))
        break
