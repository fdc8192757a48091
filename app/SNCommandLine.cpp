/*
 * Turns the argument list into one SNCommandLine, either a run with its settings or an answer that
 * ends the program at once. Help and version are looked for first, then a single pass reads the
 * options left to right and stops at the first one it must refuse, and a last check covers options
 * that depend on each other. No state is kept between calls, so main() can parse the line to
 * decide whether to start, and the application can parse it again for its settings.
 */
#include "SNCommandLine.h"

#include "SonolveIdentity.h"

namespace
{
/** 1 to 65535 written in digits only, or -1. */
int parsePort (const juce::String& text)
{
    // Five digits at most keep the number well inside an int, and digits only shuts out signs and
    // spaces. 99999 still passes here and falls to the range check below, while 00080 is accepted
    // as 80.
    if (text.isEmpty() || text.length() > 5 || ! text.containsOnly ("0123456789"))
        return -1;
    const int port = text.getIntValue();
    return port >= 1 && port <= 65535 ? port : -1;
}

// Starts from a fresh object, so options read before a refusal do not leak into the answer.
SNCommandLine answered (SNCommandLine::Action action, const juce::String& why = {})
{
    SNCommandLine line;
    line.action = action;
    line.error = why;
    return line;
}

SNCommandLine refused (const juce::String& why) { return answered (SNCommandLine::Action::refuse, why); }
} // namespace

SNCommandLine SNCommandLine::parse (const juce::StringArray& arguments)
{
    // Asking for help or the version is answered whatever else the line holds.
    for (const auto& argument : arguments)
        if (argument == "--help" || argument == "-h")
            return answered (Action::printUsage);
    // A second loop rather than one shared with help: when both are given, help wins in either
    // order.
    for (const auto& argument : arguments)
        if (argument == "--version")
            return answered (Action::printVersion);

    SNCommandLine line;
    juce::StringArray given;
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& option = arguments[i];
        const auto shown = SNOscRemote::quoted (option.toStdString());
        const bool takesValue = option == "--osc-port" || option == "--osc-bind" || option == "--osc-reply-port";
        if (option != "--diagnostic" && ! takesValue)
        {
            // Values never get here, since the pass below steps over them with their option. What
            // is left is a stray word or an empty argument.
            if (! option.startsWith ("-"))
                return refused ("unexpected argument " + shown);
            // For --osc-port=9000 the name is --osc-port and the hint reads --osc-port "value
            // after a space", with 9000 quoted. --diagnostic=1 gets the plain message, as that
            // option takes no value.
            const auto name = option.upToFirstOccurrenceOf ("=", false, false);
            if (option.containsChar ('=') && (name == "--osc-port" || name == "--osc-bind" || name == "--osc-reply-port"))
                return refused ("unknown option " + shown + " (give the value after a space: " + name + " "
                                + SNOscRemote::quoted (option.fromFirstOccurrenceOf ("=", false, false).toStdString()) + ")");
            return refused ("unknown option " + shown);
        }
        // A repeat is refused even with the same value, so neither of two ports silently wins.
        if (given.contains (option))
            return refused (option + " is given twice");
        given.add (option);

        if (option == "--diagnostic")
        {
            line.diagnosticMode = true;
            continue;
        }
        // Only a double dash counts as the next option. In --osc-port -1 the -1 is taken as the
        // value, and the port check then refuses it by name.
        if (i + 1 >= arguments.size() || arguments[i + 1].startsWith ("--"))
            return refused (option + " needs a value");
        // Moving i on here keeps the value from being read as an option in the next round.
        const auto& value = arguments[++i];
        if (option == "--osc-bind")
        {
            // Whether it can be listened on is the remote's to say: it answers with the reason.
            line.osc.bindAddress = value;
            continue;
        }
        const int port = parsePort (value);
        if (port < 0)
            return refused (option + " needs a port from 1 to 65535, not " + SNOscRemote::quoted (value.toStdString()));
        (option == "--osc-port" ? line.osc.port : line.osc.replyPort) = port;
    }

    // Checked after the pass so that --osc-bind may stand before --osc-port. Port 0 can only mean
    // that none was given, because parsePort never returns it.
    for (const auto* option : { "--osc-bind", "--osc-reply-port" })
        if (given.contains (option) && line.osc.port == 0)
            return refused (juce::String (option) + " needs --osc-port: without it there is no remote control");
    return line;
}

juce::String SNCommandLine::usage()
{
    return juce::String ("Usage: sonolve [--diagnostic] [--osc-port PORT [--osc-bind ADDRESS] [--osc-reply-port PORT]]\n"
                         "       sonolve --help | --version\n"
                         "\n"
                         "{name} isolates the voice in live microphone signals. It restores the last session and opens\n"
                         "its window; without a display it runs headless. Ctrl-C or SIGTERM saves the session and quits.\n"
                         "\n"
                         "  --diagnostic           show the diagnostic editor of the selected instance\n"
                         "  --osc-port PORT        listen for remote control over OSC (UDP) on PORT (1 to 65535)\n"
                         "  --osc-bind ADDRESS     the IPv4 address of this machine to listen on (127.0.0.1 unless\n"
                         "                         given; 0.0.0.0 for all). OSC has no authentication: open it only\n"
                         "                         on a trusted show network.\n"
                         "  --osc-reply-port PORT  answer at PORT instead of the port a request came from\n"
                         "  -h, --help             print this and end\n"
                         "  --version              print the version and end\n")
        .replace ("{name}", SonolveIdentity::productName);
}
