#pragma once

#include "DereverbModel.h"
#include "SNDereverbEngine.h"

#include <functional>
#include <memory>

/** Builds an engine of a variant with its model loaded (or, when loading failed, unloaded and
    passing audio through). Never returns null. Message thread.
*/
using EngineFactory = std::function<std::unique_ptr<pse::SNDereverbEngine> (DereverbModel)>;

/** The factory the program uses: a new engine that asks for a worker thread, loaded with the
    model compiled into the program for its variant.
*/
std::unique_ptr<pse::SNDereverbEngine> createEngineWithEmbeddedModel (DereverbModel model);

/** The factory of reproducible runs (sonolve-render, a plugin told to analyse inline, tests): a
    new engine loaded with the compiled-in model that analyses on the calling thread and applies
    each result as a live run whose worker keeps up would, the same every time: one hop after its
    frame, or with deviceBlock above 0 from the first hop boundary of a later device block of that
    many samples.
*/
std::unique_ptr<pse::SNDereverbEngine> createReproducibleEngine (DereverbModel model, int deviceBlock = 0);
