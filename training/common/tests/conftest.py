import sys
from pathlib import Path

TRAINING = Path(__file__).resolve().parents[2]
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))
