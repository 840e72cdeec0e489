"""Puts the repository root on sys.path so that tests import the slow references
(the `slow` package beside tests/ and benchmarks/) without installing them."""

import pathlib
import sys

ROOT = str(pathlib.Path(__file__).resolve().parent.parent)
if ROOT not in sys.path:
    sys.path.append(ROOT)
