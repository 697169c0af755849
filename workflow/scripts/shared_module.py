"""Puts the project's shared Python modules (corvex_files, corvex_table) on
the import path: beside corvex-report in the source tree (scripts/), or where
an install puts them (share/corvex/python). Call put_on_path() before
importing them."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def put_on_path() -> None:
    for folder in (os.path.join(HERE, "..", "..", "scripts"), os.path.join(HERE, "..", "..", "python")):
        if os.path.exists(os.path.join(folder, "corvex_files.py")):
            sys.path.insert(0, os.path.abspath(folder))
            return
