#pragma once

#include <juce_core/juce_core.h>

/** Keeps a second copy of the program from running for the same user: a lock on a file in the
    settings folder, held while the program runs (the system lets go of it when the process
    ends, however it ends), and a local socket beside it on which a second copy asks the running
    one to show its window. Two copies would write over each other's session. */
class SNSingleCopy
{
public:
    SNSingleCopy() = default;
    ~SNSingleCopy();

    /** Takes the lock in the folder (creating it); false when another copy holds it. With a
        window to show, listens for second copies that want to see it. */
    bool acquire (const juce::File& folder, bool hasWindow);

    /** For the copy that runs, polled from the message thread: true once for each second copy
        that asked to see the window since the last call. */
    bool takeFrontRequest();

    /** For a second copy: asks the running one to bring its window to the front. True when it
        was told (it may have no window to show). */
    static bool askRunningCopyToComeToFront (const juce::File& folder);

    /** Raises a top-level window of this program above the others on an X11 display. JUCE
        only asks the window manager to bring a window to the front; without one, or with one
        that ignores the request, that raises nothing. */
    static void raiseWindow (void* nativeWindowHandle);

private:
    int lockFile = -1;
    int listener = -1;
    juce::File socketFile;

    JUCE_DECLARE_NON_COPYABLE (SNSingleCopy)
};
