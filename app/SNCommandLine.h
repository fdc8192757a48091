#pragma once

#include "SNOscRemote.h"

#include <juce_core/juce_core.h>

/** The program's command line, read before anything else happens: --help and --version are
    answered, and a mistyped option refused, before the one-copy lock is taken or the settings
    folder made. A pure function of the arguments.

        --diagnostic                    the diagnostic editor for the selected instance
        --osc-port PORT                 remote control over OSC (SNOscRemote)
        --osc-bind ADDRESS              with --osc-port: the address to listen on
        --osc-reply-port PORT           with --osc-port: where answers go
        -h, --help / --version          print and end
*/
struct SNCommandLine
{
    enum class Action
    {
        run,
        printUsage,
        printVersion,
        refuse
    };

    Action action = Action::run;
    juce::String error; // with refuse: what is wrong, naming the option
    bool diagnosticMode = false;
    SNOscRemote::Settings osc; // port 0: no remote control

    /** The arguments as the program gets them, without the program's own name. */
    static SNCommandLine parse (const juce::StringArray& arguments);

    /** What --help prints. */
    static juce::String usage();
};
