"""The Full engine's twin: network, model file and per-rate tables, as the engine computes them.

- layout: shapes and file order of every tensor and table in a "SIMPLV7" model.
- twin: FullTwin (network input, network, gain curve, fade-in; batched, differentiable) and
  FullState (level tracker, frame counter, block histories, GRU states); analysis_frames gives
  the DC-blocked frames the engine analyses.
- simplv7: write_model / read_model.
- tables: per-rate framing and bell-bank tables; `python3 -m full.tables` prints their errors.
- write_neutral: the model the program carries until a trained one exists.
- make_golden: parity data for the engine tests.
- fused: single-pass C++ kernels of the encoder's temporal blocks and two-slope units, for
  training (FullTwin(fused_kernels=True); compiled on first use).
- train: items / fit / export of the trained model; the listening loss runs through OutputPath,
  a differentiable copy of the engine's bell cascade (its phase included), broadband gain and
  record timing.
- refine: trains the layers after the encoder on the output (SI-SDR, ESTOI stand-in) at a held
  voice level; the shipped model is refined so.

What the Lite training shares (items, loss terms, the training run, calibration, the refinement
loop) is in common/.

Run with PYTHONPATH=training and Debian's /usr/bin/python3 (the one with torch).
"""
