#include "SNModelContainer.h"

#include "ModelCrypto.h"
#include "SonolveModels.h"

#include <juce_core/juce_core.h>

#include <cstring>

namespace
{
bool hasModelMagic (const std::uint8_t* plaintext, std::size_t size)
{
    return size >= 8
        && (std::memcmp (plaintext, "SIMPLV7", 7) == 0 || std::memcmp (plaintext, "NEWDRV8", 7) == 0);
}

bool openAndLoad (pse::SNDereverbEngine& engine, const std::uint8_t* container, std::size_t size, DereverbModel model)
{
    using namespace modelcrypto;

    if (container == nullptr || size < kOverhead
        || std::memcmp (container + kMagicOffset, kContainerMagic, sizeof (kContainerMagic)) != 0)
        return false;

    auto keys = deriveContainerKeys (container + kSaltOffset);

    const std::size_t tagOffset = size - kTagSize;
    const auto tag = hmacSha256 (ByteSpan (keys.authentication), ByteSpan (container, tagOffset));
    if (! digestsEqual (tag.data(), container + tagOffset))
    {
        wipe (&keys, sizeof (keys));
        return false;
    }

    const std::size_t payloadSize = size - kOverhead;
    if (payloadSize == 0)
    {
        wipe (&keys, sizeof (keys));
        return false;
    }

    juce::MemoryBlock plaintext (container + kPayloadOffset, payloadSize);
    auto* bytes = static_cast<std::uint8_t*> (plaintext.getData());
    chacha20Xor (keys.encryption.data(), containerNonce (model).data(), 1, bytes, payloadSize);
    wipe (&keys, sizeof (keys));

    const bool loaded = hasModelMagic (bytes, payloadSize) && engine.loadModel (bytes, payloadSize);
    wipe (bytes, payloadSize);
    return loaded;
}
} // namespace

bool loadModelFromContainer (pse::SNDereverbEngine& engine, const std::uint8_t* container,
                             std::size_t containerSize, DereverbModel model)
{
    const bool loaded = openAndLoad (engine, container, containerSize, model);
    engine.reset();
    return loaded;
}

bool loadEmbeddedModel (pse::SNDereverbEngine& engine, DereverbModel model)
{
    const auto container = model == DereverbModel::Lite ? SonolveModels::liteContainer() : SonolveModels::fullContainer();
    return loadModelFromContainer (engine, container.data(), container.size(), model);
}
