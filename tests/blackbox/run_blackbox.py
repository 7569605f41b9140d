#!/usr/bin/env python3
"""Black-box cases for the real orvane binary. Usage:

  run_blackbox.py --orvane build/orvane --build-dir build GROUP

GROUP "cli" runs the binary directly; the "setup-*" groups run it on its real
fixed paths inside private mount and UTS namespaces against the stand-ins.
Prints one line per case and "N passed, N skipped, N failed". Exits 125 when
this machine cannot make a namespace or every case skipped (a tool or
platform missing); under CI=true both fail instead. --only names that match
no case are an error.
The groups' cases are in cases/, one module per group.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases.runner import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
