/*
 * Builds a processor around a probe engine and keeps a raw pointer to that engine: the factory
 * lambda loads the engine, notes its address and passes ownership on.
 */
#pragma once

#include "ProbeEngine.h"
#include "SNAudioProcessor.h"

#include <memory>

/** A processor whose engine is a loaded ProbeEngine, reachable by the test. */
struct ProbedProcessor
{
    explicit ProbedProcessor (bool useWorkerThread = false, int frameLength = 64, int hop = 16)
        : processor (DereverbModel::Full,
                     [&, useWorkerThread, frameLength, hop] (DereverbModel) {
                         auto engine = std::make_unique<ProbeEngine>();
                         engine->useWorkerThread = useWorkerThread;
                         const auto model = ProbeEngine::model (frameLength, hop);
                         engine->loadModel (model.data(), model.size());
                         probe = engine.get();
                         return std::unique_ptr<pse::SNDereverbEngine> (std::move (engine));
                     })
    {
    }

    /* Declared before processor because members initialise in order: this null must not overwrite
       an address noted during the processor's construction. */
    ProbeEngine* probe = nullptr;
    SNAudioProcessor processor;
};
