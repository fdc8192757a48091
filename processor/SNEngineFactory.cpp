#include "SNEngineFactory.h"

#include "SNFullDereverbEngine.h"
#include "SNLiteDereverbEngine.h"
#include "SNModelContainer.h"

std::unique_ptr<pse::SNDereverbEngine> createEngine (DereverbModel model)
{
    if (model == DereverbModel::Lite)
        return std::make_unique<pse::SNLiteDereverbEngine>();

    return std::make_unique<pse::SNFullDereverbEngine>();
}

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
