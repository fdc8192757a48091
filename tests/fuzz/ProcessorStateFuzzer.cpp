// SNAudioProcessor::setStateInformation on arbitrary bytes; the state it then reports must come
// back unchanged through a fresh processor, and the processor still plays a block, handing its
// engine only an Amount within range.
//
// The engines here take any model at once and do nothing else: the state is what this target
// is about, and a real engine loads a 3 MB model per processor, which held the target to a
// few inputs a second. The engines' own loading and processing have targets of their own.

#include "SNAudioProcessor.h"
#include "SNLiteDereverbEngine.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace
{
/** Takes every model switch, and checks what the processor hands it on the audio thread. */
class CheckingEngine final : public pse::SNLiteDereverbEngine
{
public:
    bool isModelLoaded() const override { return true; }
    bool prepare (double, int) override { return preparedHere = true; }
    bool isPrepared() const override { return preparedHere; }
    void reset() override {}

    void process (float*, int) override
    {
        if (! std::isfinite (amount) || amount < 0.0f || amount > SNAudioProcessor::kMaxAmount)
            std::abort();
    }

    // An engine holds a few hundred kilobytes of frame buffers. Fresh from the allocator they
    // cost a mapping and its page faults per processor, most of the target's time: the memory
    // of departed engines is handed to the next ones.
    static void* operator new (std::size_t size) { return allocate (size); }
    static void* operator new (std::size_t size, std::align_val_t) { return allocate (size); }
    static void operator delete (void* block, std::size_t size) { release (block, size); }
    static void operator delete (void* block, std::size_t size, std::align_val_t) { release (block, size); }

private:
    static constexpr std::align_val_t kAlignment { 64 };
    /** Never destroyed: the blocks it holds stay reachable to the leak check at exit. */
    static std::vector<std::pair<void*, std::size_t>>& spareBlocks()
    {
        static auto* blocks = new std::vector<std::pair<void*, std::size_t>>();
        return *blocks;
    }

    static void* allocate (std::size_t size)
    {
        auto& spare = spareBlocks();
        for (auto i = spare.begin(); i != spare.end(); ++i)
        {
            if (i->second == size)
            {
                auto* block = i->first;
                spare.erase (i);
                return block;
            }
        }
        return ::operator new (size, kAlignment);
    }

    static void release (void* block, std::size_t size)
    {
        if (auto& spare = spareBlocks(); spare.size() < 4)
            spare.emplace_back (block, size);
        else
            ::operator delete (block, kAlignment);
    }

    bool preparedHere = false;
};

std::unique_ptr<pse::SNDereverbEngine> checkingEngine (DereverbModel) { return std::make_unique<CheckingEngine>(); }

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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 64)
        return -1;

    SNAudioProcessor processor (DereverbModel::Full, checkingEngine);
    processor.setStateInformation (data, (int) size);

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    const auto first = decode (saved);
    if (! std::isfinite (first.amount) || first.amount < 0.0f || first.amount > SNAudioProcessor::kMaxAmount
        || (first.model != (int) DereverbModel::Full && first.model != (int) DereverbModel::Lite))
        std::abort();

    SNAudioProcessor restored (DereverbModel::Full, checkingEngine);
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
