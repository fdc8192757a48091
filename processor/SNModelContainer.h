#pragma once

#include "DereverbModel.h"
#include "SNDereverbEngine.h"

/** Loads the model compiled into the program for the variant into the engine, and resets the
    engine afterwards whatever happened. True when the engine accepted the model. Message thread,
    before the engine is reachable from the audio thread.
*/
bool loadEmbeddedModel (pse::SNDereverbEngine& engine, DereverbModel model);
