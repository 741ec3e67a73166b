"""Runs the Python package's tests with pytest; exits 77 (which ctest counts as skipped) where
pytest, numpy or the built package cannot be imported. Usage: run.py [PYTEST ARGUMENTS]."""

import importlib
import os
import sys

for module in ("pytest", "numpy", "zuv"):
    try:
        importlib.import_module(module)
    except ImportError as missing:
        print(f"skipped: {module} cannot be imported ({missing}); scripts/install-deps.sh installs "
              "python3-pytest and python3-numpy", flush=True)
        sys.exit(77)

import pytest  # noqa: E402

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__)), *sys.argv[1:]]))
