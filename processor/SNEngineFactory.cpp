#include "SNEngineFactory.h"

#include "SNModelContainer.h"

std::unique_ptr<pse::SNDereverbEngine> createEngineWithEmbeddedModel (DereverbModel model)
{
    auto engine = createEngine (model);
    engine->useWorkerThread = true;
    loadEmbeddedModel (*engine, model);
    return engine;
}

std::unique_ptr<pse::SNDereverbEngine> createReproducibleEngine (DereverbModel model, int deviceBlock)
{
    auto engine = createEngine (model);
    engine->applyResultsOneHopLate = true;
    engine->lateResultsBlockSize = deviceBlock;
    loadEmbeddedModel (*engine, model);
    return engine;
}
