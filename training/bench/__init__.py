"""Measurement bench: mixtures of live-stage conditions, quality metrics, renders and reports."""
