#pragma once

#include "DereverbModel.h"
#include "SNDereverbEngine.h"

#include <cstddef>
#include <cstdint>

/** Loads the model compiled into the program for the variant into the engine. True when the
    engine accepted the model. Message thread, before the engine is reachable from the audio
    thread; it decrypts about 3 MB, and checks the tag of the variant's container the first time.
*/
bool loadEmbeddedModel (pse::SNDereverbEngine& engine, DereverbModel model);

/** Opens a model container of the variant (checks its magic and tag, decrypts it, checks the
    model's magic) and hands the model to the engine; the plaintext is wiped afterwards. The
    engine is reset last, whatever happened. True when the engine accepted the model.
*/
bool loadModelFromContainer (pse::SNDereverbEngine& engine, const std::uint8_t* container,
                             std::size_t containerSize, DereverbModel model);
