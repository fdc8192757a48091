/*
 * Decrypts a model container in memory and passes the plaintext to an engine. Both loaders go
 * through openAndLoad, which checks size and magic, derives keys from the container's salt,
 * verifies the tag, decrypts and tries the load; they then reset the engine whether or not that
 * worked. The embedded loader also remembers for each variant that its tag has passed, so later
 * loads skip the hash.
 */
#include "SNModelContainer.h"

#include "ModelCrypto.h"
#include "SonolveModels.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstring>

namespace
{
bool hasModelSignature (const std::uint8_t* plaintext, std::size_t size, DereverbModel model)
{
    // Seven bytes are compared but eight required, so the eighth may hold any value.
    return size >= 8 && std::memcmp (plaintext, describeModel (model).signature, 7) == 0;
}

std::span<const std::uint8_t> embeddedContainer (DereverbModel model)
{
    switch (model)
    {
        case DereverbModel::Full: return SonolveModels::fullContainer();
        case DereverbModel::Lite: return SonolveModels::liteContainer();
    }
    return {};
}

bool openAndLoad (pse::SNDereverbEngine& engine, const std::uint8_t* container, std::size_t size, DereverbModel model,
                  bool tagKnownGood = false)
{
    using namespace modelcrypto;

    // The size test comes before the magic is read, and it also keeps size - kOverhead below from
    // wrapping around.
    if (container == nullptr || size < kOverhead
        || std::memcmp (container + kMagicOffset, kContainerMagic, sizeof (kContainerMagic)) != 0)
        return false;

    auto keys = deriveContainerKeys (container + kSaltOffset);

    const std::size_t tagOffset = size - kTagSize;
    if (! tagKnownGood)
    {
        // The tag covers every byte before it, salt included, and is checked before anything is
        // decrypted.
        const auto tag = hmacSha256 (ByteSpan (keys.authentication), ByteSpan (container, tagOffset));
        if (! digestsEqual (tag.data(), container + tagOffset))
        {
            wipe (&keys, sizeof (keys));
            return false;
        }
    }

    const std::size_t payloadSize = size - kOverhead;
    if (payloadSize == 0)
    {
        wipe (&keys, sizeof (keys));
        return false;
    }

    juce::MemoryBlock plaintext (container + kPayloadOffset, payloadSize);
    auto* bytes = static_cast<std::uint8_t*> (plaintext.getData());
    // XOR with the keystream decrypts in place, which is why the payload was copied first: the
    // container itself is const.
    chacha20Xor (keys.encryption.data(), containerNonce (model).data(), 1, bytes, payloadSize);
    wipe (&keys, sizeof (keys));

    const bool loaded = hasModelSignature (bytes, payloadSize, model) && engine.loadModel (bytes, payloadSize);
    // Runs after a refused load too. The buffer ends with this function, so the engine cannot go
    // on reading from it.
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
    // The containers compiled into the program are read-only bytes of the process: once one has
    // passed its tag check, it passes every time. Hashing 3 MB again for every instance was
    // about 40 % of building one (a session of 200 instances).
    static std::array<std::atomic<bool>, kDereverbModels.size()> authenticatedContainers {};
    auto& authenticated = authenticatedContainers[(std::size_t) indexOfModel (model)];

    const auto container = embeddedContainer (model);
    const bool loaded = openAndLoad (engine, container.data(), container.size(), model, authenticated.load());
    if (loaded)
        authenticated.store (true);
    engine.reset();
    return loaded;
}
