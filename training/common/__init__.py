"""What the Lite and the Full training share; neither model's package imports the other's.

- precision: the multiplied matrices rounded to half precision, as every model file stores them.
- files: files written aside and renamed into place (models, cached per-item arrays).
- items: the simulated training items both models train on, and the data cache they come from.
- losses: the listening-loss terms on signals (compressed spectra, SI-SDR, voice loss, absence).
- run: a training run's saved state, periodic exports and log; the allocator setting for steps.
- calibration: the voice level through the engine and the bisection that gives the voice back.
- refinement: the loop, crops, loss and checks of a refinement on what the listener hears.
"""
