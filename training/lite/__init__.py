"""The Lite engine in Python: its model file, per-rate tables and a PyTorch twin of its analysis."""
