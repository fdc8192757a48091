#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** One instance of the host: its graph node (whose processor is an SNAudioProcessor) and the
    device channels it reads and writes, zero-based over all channels the device names. */
struct InstanceEntry
{
    juce::AudioProcessorGraph::Node::Ptr node;
    int inputChannel = 0;
    int outputChannel = 0;
};
