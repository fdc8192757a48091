"""The Full engine's twin: network, model file and per-rate tables, as the engine computes them."""
