// The model container loader behind its authentication. The input is a plaintext and what
// becomes of its container: the first byte says which variant it is sealed for, whether it is
// opened as the other one, whether the variant's signature goes before the rest, and whether a
// bit of the sealed container is flipped or the container cut; the next four bytes say where.
// An intact container hands exactly its plaintext to the engine, and only when the plaintext is
// of the variant opened; one that was changed or cut after sealing, or is opened as the other
// variant, never reaches the engine. The engine is reset last either way.
//
// Plaintexts are small: a whole model (3 MB) costs hashing, decrypting and parsing megabytes per
// input, which held the target to a few inputs a second, and the models' own layouts have
// targets of their own. The container's structure is the same at any size.

#include "FuzzSupport.h"
#include "ModelCrypto.h"
#include "SNEngineFactory.h"
#include "SNLiteDereverbEngine.h"
#include "SNModelContainer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
/** Records what the loader hands it, in which order. */
class RecordingEngine final : public pse::SNLiteDereverbEngine
{
public:
    void begin (bool acceptModel)
    {
        accept = acceptModel;
        loads = resets = 0;
        resetSinceLoad = false;
        received.clear();
    }

    bool loadModel (const void* data, std::size_t size) override
    {
        if (loads++ > 0)
            std::abort();
        resetSinceLoad = false;
        const auto* bytes = static_cast<const std::uint8_t*> (data);
        received.assign (bytes, bytes + size);
        return accept;
    }

    void reset() override
    {
        ++resets;
        resetSinceLoad = true;
    }

    bool accept = false;
    int loads = 0;
    int resets = 0;
    bool resetSinceLoad = false;
    std::vector<std::uint8_t> received;
};

DereverbModel otherThan (DereverbModel model) { return model == DereverbModel::Full ? DereverbModel::Lite : DereverbModel::Full; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return -1;

    std::uint8_t header[5] {};
    std::memcpy (header, data, std::min (size, sizeof (header)));
    const auto control = header[0];
    const std::uint32_t where = (std::uint32_t) header[1] | ((std::uint32_t) header[2] << 8) | ((std::uint32_t) header[3] << 16)
                              | ((std::uint32_t) header[4] << 24);

    const auto sealedFor = (control & 1) != 0 ? DereverbModel::Lite : DereverbModel::Full;
    const auto openedAs = (control & 2) != 0 ? otherThan (sealedFor) : sealedFor;
    const bool flip = (control & 0x18) == 0x08;
    const bool cut = (control & 0x18) == 0x10;

    std::vector<std::uint8_t> plaintext;
    if ((control & 4) != 0)
        plaintext.assign (describeModel (sealedFor).signature, describeModel (sealedFor).signature + 7);
    if (size > sizeof (header))
        plaintext.insert (plaintext.end(), data + sizeof (header), data + size);

    auto container = modelcrypto::sealModelContainer ({ plaintext.data(), plaintext.size() }, sealedFor);
    if (flip)
        container[where % container.size()] ^= (std::uint8_t) (1u << ((control >> 5) & 7));
    if (cut)
        container.resize (where % container.size());

    const bool intact = ! flip && ! cut && openedAs == sealedFor;
    const bool ofVariant = plaintext.size() >= 8 && std::memcmp (plaintext.data(), describeModel (openedAs).signature, 7) == 0;

    // Engines are built once: each holds a few hundred kilobytes of frame buffers, and building
    // them per input took most of the target's time.
    static RecordingEngine recorder;
    recorder.begin ((control & 0x80) != 0);
    const bool loaded = loadModelFromContainer (recorder, container.data(), container.size(), openedAs);
    if (recorder.resets == 0 || ! recorder.resetSinceLoad)
        std::abort(); // reset last, whatever happened
    if (intact && ofVariant)
    {
        if (recorder.loads != 1 || recorder.received != plaintext || loaded != recorder.accept)
            std::abort();
    }
    else if (recorder.loads != 0 || loaded)
    {
        std::abort();
    }

    // The program's own engine behind the same container, where the model reaches it.
    if (intact && ofVariant)
    {
        static const auto full = createEngine (DereverbModel::Full);
        static const auto lite = createEngine (DereverbModel::Lite);
        auto& engine = openedAs == DereverbModel::Full ? *full : *lite;
        if (loadModelFromContainer (engine, container.data(), container.size(), openedAs))
            fuzzsupport::exerciseEngine (engine, data, size);
    }
    return 0;
}
