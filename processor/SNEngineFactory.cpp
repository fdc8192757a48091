/*
 * Builds engines in a fixed order: create one for the variant, set its timing fields, then load
 * its model, which also resets it. The two factories differ in where analysis runs and when
 * results apply.
 */
#include "SNEngineFactory.h"

#include "SNModelContainer.h"

void applyProgramTiming (pse::SNDereverbEngine& engine, DereverbModel model)
{
    engine.applyResultsPromptly = true;
    engine.glideMilliseconds = describeModel (model).glideMilliseconds;
    engine.lateResultsBlockSize = kReproducibleDeviceBlock;
}

std::unique_ptr<pse::SNDereverbEngine> createEngineWithEmbeddedModel (DereverbModel model)
{
    auto engine = createEngine (model);
    engine->useWorkerThread = true;
    applyProgramTiming (*engine, model);
    loadEmbeddedModel (*engine, model);
    return engine;
}

std::unique_ptr<pse::SNDereverbEngine> createReproducibleEngine (DereverbModel model, int deviceBlock)
{
    auto engine = createEngine (model);
    applyProgramTiming (*engine, model);
    engine->applyResultsOneHopLate = true;
    // Replaces the block size applyProgramTiming has just set, so it must come after that call.
    engine->lateResultsBlockSize = deviceBlock;
    loadEmbeddedModel (*engine, model);
    return engine;
}
