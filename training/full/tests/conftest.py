import sys
from pathlib import Path

TRAINING = Path(__file__).resolve().parents[2]
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))

from bench.tests.conftest import fake_cache  # noqa: E402,F401  (the tiny cache the bench's tests build)
