#include "SNCommandLine.h"
#include "SNStandaloneApp.h"
#include "SonolveIdentity.h"

#include <iostream>

JUCE_CREATE_APPLICATION_DEFINE (SNStandaloneApp)

int main (int argc, char* argv[])
{
    // Answered before the application object exists: starting it takes the one-copy lock and
    // makes the settings folder, which asking for help must not do.
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::CharPointer_UTF8 (argv[i]));
    const auto commandLine = SNCommandLine::parse (arguments);
    switch (commandLine.action)
    {
        case SNCommandLine::Action::printUsage:
            std::cout << SNCommandLine::usage();
            return 0;
        case SNCommandLine::Action::printVersion:
            std::cout << SonolveIdentity::productName << " " << SonolveIdentity::version << std::endl;
            return 0;
        case SNCommandLine::Action::refuse:
            std::cerr << "sonolve: " << commandLine.error << " (see sonolve --help)" << std::endl;
            return 2;
        case SNCommandLine::Action::run:
            break;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
