// The LV2 entry point: JUCE's LV2 plugin (its lv2_descriptor renamed to
// sonolve_juce_lv2_descriptor by a definition on this target), made usable by minimal hosts.
//
// JUCE 7.0.5's LV2 wrapper refuses to instantiate without the urid:map, options (with
// bufsz:maxBlockLength) and bufsz:boundedBlockLength features, and dereferences its atom output
// port on every run, so a host has to connect both atom ports. Simple hosts such as lilv's
// lv2apply give no features and connect audio and control ports only. This descriptor passes
// everything on to JUCE's and fills in only what the host left out: its own URID map, a maximum
// block length of 8192 samples, and atom buffers of its own for the two atom ports (which the
// bundle's Turtle therefore marks lv2:connectionOptional). Hosts that provide all of it, such as
// jalv, get JUCE's plugin unchanged; the instance handle stays JUCE's own, so the state
// interface and the editor's instance access work as before.

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h> // declares JUCE's renamed entry point
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#undef lv2_descriptor

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// JUCE's port order for one mono input and one mono output bus: the audio ports, then these.
constexpr uint32_t kAtomInputPort = 2;
constexpr uint32_t kAtomOutputPort = 3;
constexpr int32_t kDefaultMaxBlockLength = 8192;
constexpr uint32_t kAtomBufferBytes = 65536; // above the rsz:minimumSize JUCE declares

/** A URID map for hosts without one: process-wide, so the numbers agree between instances. */
struct FallbackMap
{
    static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<FallbackMap*> (handle);
        const std::lock_guard<std::mutex> lock (self.mutex);
        for (size_t i = 0; i < self.uris.size(); ++i)
            if (self.uris[i] == uri)
                return (LV2_URID) (i + 1);
        self.uris.emplace_back (uri);
        return (LV2_URID) self.uris.size();
    }

    std::mutex mutex;
    std::vector<std::string> uris;
    LV2_URID_Map feature { this, map };
};

FallbackMap& fallbackMap()
{
    static FallbackMap instance;
    return instance;
}

/** What an instance needs beyond JUCE's: the atom buffers standing in for unconnected ports. */
struct Extra
{
    std::atomic<LV2_Handle> handle { nullptr };
    std::unique_ptr<uint64_t[]> atomInput, atomOutput; // 8-byte aligned, as atoms must be
    std::atomic<bool> outputIsOurs { true };
};

// A fixed table, so that connect_port and run find an instance's extra without locking or
// allocating. An instance beyond the table's size still works whenever its host connects both
// atom ports (every full host does).
std::array<Extra, 256> extras;
std::mutex extrasMutex; // taken by instantiate and cleanup only

Extra* findExtra (LV2_Handle handle)
{
    for (auto& extra : extras)
        if (extra.handle.load (std::memory_order_acquire) == handle)
            return &extra;
    return nullptr;
}

const LV2_Descriptor& juceDescriptor()
{
    return *sonolve_juce_lv2_descriptor (0);
}

const void* findFeature (const LV2_Feature* const* features, const char* uri)
{
    for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return (*f)->data != nullptr ? (*f)->data : (const void*) *f;
    return nullptr;
}

void resetAtomOutput (Extra& extra)
{
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (extra.atomOutput.get());
    sequence->atom.type = 0;
    sequence->atom.size = kAtomBufferBytes - (uint32_t) sizeof (LV2_Atom);
}

LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char* bundlePath, const LV2_Feature* const* hostFeatures)
{
    std::vector<const LV2_Feature*> features;
    for (auto* const* f = hostFeatures; f != nullptr && *f != nullptr; ++f)
        features.push_back (*f);

    auto* map = static_cast<const LV2_URID_Map*> (findFeature (hostFeatures, LV2_URID__map));
    LV2_Feature mapFeature { LV2_URID__map, nullptr };
    if (map == nullptr)
    {
        map = &fallbackMap().feature;
        mapFeature.data = const_cast<LV2_URID_Map*> (map);
        features.push_back (&mapFeature);
    }

    LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    if (findFeature (hostFeatures, LV2_BUF_SIZE__boundedBlockLength) == nullptr)
        features.push_back (&boundedFeature);

    // The host's options plus a maximum block length when it gave none.
    const auto maxBlockKey = map->map (map->handle, LV2_BUF_SIZE__maxBlockLength);
    std::vector<LV2_Options_Option> options;
    bool hasMaxBlock = false;
    auto* hostOptions = static_cast<const LV2_Options_Option*> (findFeature (hostFeatures, LV2_OPTIONS__options));
    for (auto* o = hostOptions; o != nullptr && o->key != 0; ++o)
    {
        options.push_back (*o);
        hasMaxBlock = hasMaxBlock || o->key == maxBlockKey;
    }
    int32_t maxBlockLength = kDefaultMaxBlockLength;
    if (! hasMaxBlock)
        options.push_back ({ LV2_OPTIONS_INSTANCE, 0, maxBlockKey, sizeof (int32_t),
                             map->map (map->handle, LV2_ATOM__Int), &maxBlockLength });
    options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });
    LV2_Feature optionsFeature { LV2_OPTIONS__options, options.data() };
    if (! hasMaxBlock)
    {
        for (auto& f : features)
            if (std::strcmp (f->URI, LV2_OPTIONS__options) == 0)
                f = &optionsFeature;
        if (hostOptions == nullptr)
            features.push_back (&optionsFeature);
    }
    features.push_back (nullptr);

    // JUCE reads the features while it builds the instance and keeps none of these pointers
    // (the map it copies; the fallback map lives as long as the process).
    LV2_Handle handle = juceDescriptor().instantiate (&juceDescriptor(), rate, bundlePath, features.data());
    if (handle == nullptr)
        return nullptr;

    const std::lock_guard<std::mutex> lock (extrasMutex);
    for (auto& extra : extras)
    {
        if (extra.handle.load() != nullptr)
            continue;
        extra.atomInput.reset (new uint64_t[kAtomBufferBytes / 8] {});
        extra.atomOutput.reset (new uint64_t[kAtomBufferBytes / 8] {});
        resetAtomOutput (extra);
        extra.outputIsOurs = true;
        juceDescriptor().connect_port (handle, kAtomInputPort, extra.atomInput.get());
        juceDescriptor().connect_port (handle, kAtomOutputPort, extra.atomOutput.get());
        extra.handle.store (handle, std::memory_order_release);
        break;
    }

    return handle;
}

void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    if (port == kAtomInputPort || port == kAtomOutputPort)
    {
        if (auto* extra = findExtra (handle))
        {
            if (port == kAtomOutputPort)
                extra->outputIsOurs = data == nullptr;
            if (data == nullptr)
                data = port == kAtomInputPort ? (void*) extra->atomInput.get() : (void*) extra->atomOutput.get();
        }
    }

    juceDescriptor().connect_port (handle, port, data);
}

void run (LV2_Handle handle, uint32_t sampleCount)
{
    // Our own atom output is emptied before every run, as a host does with its own.
    if (auto* extra = findExtra (handle); extra != nullptr && extra->outputIsOurs.load (std::memory_order_relaxed))
        resetAtomOutput (*extra);

    juceDescriptor().run (handle, sampleCount);
}

void cleanup (LV2_Handle handle)
{
    juceDescriptor().cleanup (handle);

    const std::lock_guard<std::mutex> lock (extrasMutex);
    if (auto* extra = findExtra (handle))
    {
        extra->handle.store (nullptr, std::memory_order_release);
        extra->atomInput.reset();
        extra->atomOutput.reset();
    }
}
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    if (index != 0)
        return nullptr;

    static const LV2_Descriptor descriptor {
        juceDescriptor().URI,
        instantiate,
        connectPort,
        juceDescriptor().activate,
        run,
        juceDescriptor().deactivate,
        cleanup,
        juceDescriptor().extension_data
    };
    return &descriptor;
}
