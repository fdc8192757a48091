// sonolve-render: the program's processing, offline, on an audio file.

#include "RenderCommand.h"

#include <juce_events/juce_events.h>

#include <iostream>

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    return runRenderCommand ({ argv + 1, argv + argc }, std::cerr, std::cout);
}
