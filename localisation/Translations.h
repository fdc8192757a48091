#pragma once

#include <juce_core/juce_core.h>

/** The user interface's languages besides English, one translation table each. */
enum class TranslationTable
{
    none,
    japanese,
    korean,
    simplifiedChinese,
    traditionalChinese
};

/** What the system says about the user's language. */
struct SystemLocale
{
    juce::String language;       ///< language code of the current locale, e.g. "zh"
    juce::String region;         ///< country code of the current locale, e.g. "TW"
    juce::String firstPreferred; ///< the user's first preferred language, e.g. "zh-Hant-TW"
};

/** The table for a locale: Japanese and Korean by language alone; Chinese is Traditional when the
    first preferred language has the Hant script or the region is Taiwan, Hong Kong or Macao, and
    Simplified otherwise; any other language stays English. */
TranslationTable chooseTranslationTable (const SystemLocale& locale);

/** The locale from the environment: the language and region of LC_ALL, LC_MESSAGES or LANG
    (the first that is set), and the first entry of LANGUAGE, where a Chinese entry for Taiwan,
    Hong Kong or Macao counts as the Hant script. */
SystemLocale readSystemLocale();

/** The table's text in JUCE's translation format; empty for none. */
juce::String getTranslationText (TranslationTable table);

/** Chooses the table for the system's locale and installs it as JUCE's current translations.
    Once per process; message thread, before anything that shows text is built. */
void installTranslations();
