#pragma once

#include "MessageDispatch.h"
#include "RefusingAudioDevice.h"
#include "SNStandaloneHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

/** Lets the host's and the device manager's asynchronous messages arrive. */
inline void settle()
{
    for (int i = 0; i < 20; ++i)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (5);
    }
}

/** Opens the four-channel fake interface on the host's device manager, first channels on. */
inline void openFakeDevice (SNStandaloneHost& host)
{
    ASSERT_TRUE (openRefusingDevice (host.deviceManager));
    settle();
    ASSERT_NE (host.deviceManager.getCurrentAudioDevice(), nullptr);
}

/** True when there is a display to open windows on. A test process is no JUCE application and
    would end on the first harmless X error (a bare virtual display has no window manager): this
    installs a handler that goes on, as the program's does. */
inline bool hasDisplay()
{
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        return false;
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);
    if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD))
        if (auto setHandler = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
            setHandler ([] (void*, void*) { return 0; });
    return true;
}
