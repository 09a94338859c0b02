import os
import subprocess
import sys

import ralo_sdk

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "quickstart.py")


def test_quickstart_runs_a_real_session(tmp_path):
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=package)
    done = subprocess.run([sys.executable, EXAMPLE], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert 'tool read {"path": "notes.txt"}' in lines
    assert "tool result (ok): 'ship on Friday'" in lines
    assert lines[-2:] == ["answer: The notes say: ship on Friday.", "model calls served: 2"]
