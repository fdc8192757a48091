#include "SNEngineFactory.h"

#include "SNModelContainer.h"
#include "SNPlaceholderEngine.h"

std::unique_ptr<pse::SNDereverbEngine> createEngine (DereverbModel model)
{
    // Until the trained engines are in, both variants run the shared framework with an
    // analysis that leaves every band unchanged, with their band counts.
    return std::make_unique<pse::SNPlaceholderEngine> (model == DereverbModel::Lite ? 24 : 128);
}

std::unique_ptr<pse::SNDereverbEngine> createEngineWithEmbeddedModel (DereverbModel model)
{
    auto engine = createEngine (model);
    engine->useWorkerThread = true;
    loadEmbeddedModel (*engine, model);
    return engine;
}
