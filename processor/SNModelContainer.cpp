#include "SNModelContainer.h"

bool loadEmbeddedModel (pse::SNDereverbEngine& engine, DereverbModel)
{
    // No model container is compiled into the program yet: the engine stays unloaded and
    // passes audio through untouched.
    engine.reset();
    return false;
}
