#include "SNStandaloneApp.h"

START_JUCE_APPLICATION (SNStandaloneApp)
