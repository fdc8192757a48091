#pragma once

#include <juce_graphics/juce_graphics.h>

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
    juce::String language; ///< language code of the current locale, e.g. "zh"
    juce::String region; ///< country code of the current locale, e.g. "TW"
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

/** The typeface family that can show a table's script, from the installed families: the Noto
    Sans CJK face with the language's own glyph forms, else another family of that language, else
    one covering all of CJK. Empty for none (the default sans-serif face shows English) and when
    no such family is installed. */
juce::String chooseTypefaceName (TranslationTable table, const juce::StringArray& installedFamilies);

/** The typeface of chooseTypefaceName's choice among the installed fonts and font collections;
    null for none or when nothing suitable is installed. */
juce::Typeface::Ptr findTypefaceFor (TranslationTable table);

/** Chooses the table for the system's locale and installs it as JUCE's current translations;
    for a table in another script, the default look and feel's sans-serif typeface becomes one
    that has its glyphs (JUCE draws every text with it and has no per-glyph fallback).
    Once per process; message thread, after the default look and feel is set and before anything
    that shows text is built. */
void installTranslations();
