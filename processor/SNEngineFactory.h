#pragma once

#include "DereverbModel.h"
#include "SNDereverbEngine.h"

#include <functional>
#include <memory>

/** Builds an engine of a variant with its model loaded (or, when loading failed, unloaded and
    passing audio through). Never returns null. Message thread.
*/
using EngineFactory = std::function<std::unique_ptr<pse::SNDereverbEngine> (DereverbModel)>;

/** A new, empty engine of the variant, with its defaults. */
std::unique_ptr<pse::SNDereverbEngine> createEngine (DereverbModel model);

/** The factory the program uses: a new engine that asks for a worker thread, loaded with the
    model compiled into the program for its variant.
*/
std::unique_ptr<pse::SNDereverbEngine> createEngineWithEmbeddedModel (DereverbModel model);
