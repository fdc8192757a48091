#include "SNSingleCopy.h"

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if SONOLVE_HAS_X11
 #include <X11/Xlib.h>
#endif

namespace
{
juce::File lockFileIn (const juce::File& folder) { return folder.getChildFile ("Sonolve.lock"); }
juce::File socketIn (const juce::File& folder) { return folder.getChildFile ("Sonolve.socket"); }

/** The socket's address; false when the path is too long for one. */
bool addressOf (const juce::File& file, sockaddr_un& address)
{
    const auto path = file.getFullPathName();
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if ((size_t) path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
        return false;
    std::strcpy (address.sun_path, path.toRawUTF8());
    return true;
}
} // namespace

SNSingleCopy::~SNSingleCopy()
{
    if (listener >= 0)
    {
        close (listener);
        socketFile.deleteFile();
    }
    if (lockFile >= 0)
        close (lockFile); // lets go of the lock
}

bool SNSingleCopy::acquire (const juce::File& folder, bool hasWindow)
{
    folder.createDirectory();
    lockFile = open (lockFileIn (folder).getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFile < 0)
        return true; // no lock to be had (a read-only home): run rather than refuse

    if (flock (lockFile, LOCK_EX | LOCK_NB) != 0)
    {
        close (lockFile);
        lockFile = -1;
        return false;
    }

    // A socket left by a copy that crashed answers nobody: ours replaces it (or goes, headless,
    // so that a second copy does not say it showed a window). Without one the program runs all
    // the same; a second copy then only cannot raise its window.
    sockaddr_un address;
    if (! addressOf (socketIn (folder), address))
        return true;
    unlink (address.sun_path);
    if (! hasWindow)
        return true;
    socketFile = socketIn (folder);
    listener = socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener >= 0 && (bind (listener, (const sockaddr*) &address, sizeof (address)) != 0 || listen (listener, 4) != 0))
    {
        close (listener);
        listener = -1;
    }
    return true;
}

bool SNSingleCopy::takeFrontRequest()
{
    if (listener < 0)
        return false;

    // Any connection is the request: only this user can reach the folder.
    bool asked = false;
    for (int client; (client = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
    {
        close (client);
        asked = true;
    }
    return asked;
}

bool SNSingleCopy::askRunningCopyToComeToFront (const juce::File& folder)
{
    sockaddr_un address;
    if (! addressOf (socketIn (folder), address))
        return false;

    // The running copy binds its socket just after it takes the lock: give it a moment.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        const int connection = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection < 0)
            return false;
        const bool told = connect (connection, (const sockaddr*) &address, sizeof (address)) == 0;
        close (connection);
        if (told)
            return true;
        juce::Thread::sleep (50);
    }
    return false;
}

void SNSingleCopy::raiseWindow (void* nativeWindowHandle)
{
#if SONOLVE_HAS_X11
    if (nativeWindowHandle == nullptr)
        return;
    if (auto* display = XOpenDisplay (nullptr))
    {
        XRaiseWindow (display, (Window) (juce::pointer_sized_uint) nativeWindowHandle);
        XCloseDisplay (display); // flushes the request
    }
#else
    juce::ignoreUnused (nativeWindowHandle);
#endif
}
