#pragma once

#include "DeviceSignals.h"
#include "JackProbe.h"

#include <juce_data_structures/juce_data_structures.h>

/** The session the program tests start the built program with, and what it saved. */
namespace programSession
{
inline juce::String stateText (bool bypass, float amount, int model)
{
    return deviceSignals::processorState (bypass, amount, model).toBase64Encoding();
}

/** The JACK device at 48 kHz and 64 samples, a bypassed Full instance from input 1 to output 2
    and an engaged Lite one at 80 % from input 3 to output 4. */
inline bool writeTwoInstancesOnJack (const juce::File& settingsFile)
{
    juce::XmlElement properties ("PROPERTIES");
    auto* setup = properties.createNewChildElement ("VALUE");
    setup->setAttribute ("name", "audioSetup");
    setup->addChildElement (juce::parseXML (R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000.0" audioDeviceBufferSize="64"/>)").release());
    auto* graph = properties.createNewChildElement ("VALUE");
    graph->setAttribute ("name", "instanceGraph");
    graph->setAttribute ("val", "<FILTERGRAPH version=\"2\"><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>"
                                "<FILTER uid=\"3\" type=\"sonolve\" model=\"0\" input=\"0\" output=\"1\"><STATE>"
                                    + stateText (true, 1.0f, 0) + "</STATE></FILTER>"
                                                                  "<FILTER uid=\"4\" type=\"sonolve\" model=\"1\" input=\"2\" output=\"3\"><STATE>"
                                    + stateText (false, 0.8f, 1) + "</STATE></FILTER>"
                                                                   "</FILTERGRAPH>");
    return settingsFile.getParentDirectory().createDirectory() && properties.writeTo (settingsFile);
}

/** True once the program's JACK client shows its fourth output (up to ten seconds). */
inline bool waitForTheProgramsPorts()
{
    for (int i = 0; i < 200; ++i)
    {
        juce::Thread::sleep (50);
        if (JackProbe ("sonolve-looker").portExists ("Sonolve:out_4"))
            return true;
    }
    return false;
}

/** The saved instances as "model:input>output:state", in order; empty when no graph was saved. */
inline juce::StringArray savedInstances (const juce::File& settingsFile)
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile saved (settingsFile, options);
    juce::StringArray instances;
    const auto graph = juce::parseXML (saved.getValue ("instanceGraph"));
    if (graph == nullptr || ! graph->hasTagName ("FILTERGRAPH"))
        return instances;
    for (auto* filter : graph->getChildWithTagNameIterator ("FILTER"))
        if (filter->getStringAttribute ("type") == "sonolve")
            instances.add (filter->getStringAttribute ("model") + ":" + filter->getStringAttribute ("input") + ">"
                           + filter->getStringAttribute ("output") + ":" + filter->getChildByName ("STATE")->getAllSubText());
    return instances;
}
} // namespace programSession
