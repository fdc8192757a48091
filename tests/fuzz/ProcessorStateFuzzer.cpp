// SNAudioProcessor::setStateInformation on arbitrary bytes; the state it then reports must come
// back unchanged through a fresh processor, and the processor still plays a block.

#include "FuzzSupport.h"
#include "ModelCrypto.h"
#include "SNAudioProcessor.h"
#include "SNEngineFactory.h"
#include "SonolveModels.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
/** The plaintext of an embedded model, decrypted once: engines load it without the container's
    cost, so that the runs go to the state rather than to the cryptography. */
const std::vector<std::uint8_t>& embeddedPlaintext (DereverbModel model)
{
    static const auto decrypt = [] (DereverbModel m)
    {
        const auto span = m == DereverbModel::Lite ? SonolveModels::liteContainer() : SonolveModels::fullContainer();
        const auto keys = modelcrypto::deriveContainerKeys (span.data() + modelcrypto::kSaltOffset);
        std::vector<std::uint8_t> plaintext (span.begin() + (std::ptrdiff_t) modelcrypto::kPayloadOffset,
                                             span.end() - (std::ptrdiff_t) modelcrypto::kTagSize);
        modelcrypto::chacha20Xor (keys.encryption.data(), modelcrypto::containerNonce (m).data(), 1,
                                  plaintext.data(), plaintext.size());
        return plaintext;
    };
    static const auto lite = decrypt (DereverbModel::Lite);
    static const auto full = decrypt (DereverbModel::Full);
    return model == DereverbModel::Lite ? lite : full;
}

std::unique_ptr<pse::SNDereverbEngine> loadedEngine (DereverbModel model)
{
    auto engine = createEngine (model);
    const auto& plaintext = embeddedPlaintext (model);
    engine->loadModel (plaintext.data(), plaintext.size());
    return engine;
}

struct State
{
    bool bypassed;
    float amount;
    int model;
};

State decode (const juce::MemoryBlock& block)
{
    if (block.getSize() != 9)
        std::abort();
    juce::MemoryInputStream in (block, false);
    State s {};
    s.bypassed = in.readByte() != 0;
    s.amount = in.readFloat();
    s.model = in.readInt();
    return s;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juce::MessageManager::getInstance();
    embeddedPlaintext (DereverbModel::Lite);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 64)
        return -1;

    SNAudioProcessor processor (DereverbModel::Full, loadedEngine);
    processor.setStateInformation (data, (int) size);

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    const auto first = decode (saved);
    if (! std::isfinite (first.amount) || first.amount < 0.0f || first.amount > SNAudioProcessor::kMaxAmount
        || (first.model != (int) DereverbModel::Full && first.model != (int) DereverbModel::Lite))
        std::abort();

    SNAudioProcessor restored (DereverbModel::Full, loadedEngine);
    restored.setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    restored.getStateInformation (again);
    const auto second = decode (again);
    if (second.bypassed != first.bypassed || second.model != first.model
        || std::abs (second.amount - first.amount) > 1.0e-6f)
        std::abort();

    processor.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (1, 256);
    for (int i = 0; i < 256; ++i)
        buffer.setSample (0, i, std::sin ((float) i * 0.05f) * 0.25f);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int i = 0; i < 256; ++i)
        if (! std::isfinite (buffer.getSample (0, i)))
            std::abort();
    processor.releaseResources();
    return 0;
}
