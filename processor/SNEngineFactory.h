#pragma once

#include "DereverbModel.h"
#include "SNDereverbEngine.h"

#include <functional>
#include <memory>

/** Builds an engine of a variant with its model loaded (or, when loading failed, unloaded and
    passing audio through). Never returns null. Message thread.
*/
using EngineFactory = std::function<std::unique_ptr<pse::SNDereverbEngine> (DereverbModel)>;

/** The device block whose timing reproducible runs follow unless told otherwise. 32 samples
    divide both variants' hops at 48 kHz (384 and 480 samples), so there each result takes
    effect at the sample right after its frame, as in a live run whose worker answers within a
    device block. The models are trained for that timing.
*/
inline constexpr int kReproducibleDeviceBlock = 32;

/** The timing every engine of the program runs with: each result takes effect as soon as the
    audio thread sees it (the start of the next device block) and the filter bank glides to it
    as fast as the variant allows. Offline (a bounce) results follow kReproducibleDeviceBlock.
*/
void applyProgramTiming (pse::SNDereverbEngine& engine, DereverbModel model);

/** The factory the program uses: a new engine that asks for a worker thread, loaded with the
    model compiled into the program for its variant, with the program's timing.
*/
std::unique_ptr<pse::SNDereverbEngine> createEngineWithEmbeddedModel (DereverbModel model);

/** The factory of reproducible runs (sonolve-render, tests): a new engine loaded with the
    compiled-in model that analyses on the calling thread and applies each result as a live run
    with device blocks of deviceBlock samples whose worker keeps up would, the same every time:
    from the first sample of the next block after its frame's.
*/
std::unique_ptr<pse::SNDereverbEngine> createReproducibleEngine (DereverbModel model,
                                                                 int deviceBlock = kReproducibleDeviceBlock);
