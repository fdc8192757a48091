/*
 * Picks the interface language from environment variables and installs the matching texts and
 * typeface in JUCE. installTranslations runs the whole chain: readSystemLocale parses the
 * variables, chooseTranslationTable turns the result into a table, getTranslationText supplies its
 * text and findTypefaceFor a font for its script. chooseTranslationTable and chooseTypefaceName
 * work on their arguments alone, so their rules can be exercised without a particular environment
 * or set of fonts. The table none stands for English and leaves JUCE's mappings and typeface as
 * they are.
 */
#include "Translations.h"

#include "FontFaceTypeface.h"
#include "SonolveTranslations.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace
{
/** "zh_TW.UTF-8@euro" -> language "zh", region "TW"; "C" and "POSIX" have neither. */
void splitLocaleName (const juce::String& name, juce::String& language, juce::String& region)
{
    // The encoding and modifier are cut off first, so that the region is left as a bare two-letter
    // part: "zh_Hant_TW.UTF-8" splits into "zh", "Hant" and "TW".
    const auto bare = name.upToFirstOccurrenceOf (".", false, false).upToFirstOccurrenceOf ("@", false, false);
    const auto parts = juce::StringArray::fromTokens (bare, "_-", {});
    language = parts.isEmpty() ? juce::String() : parts[0];
    region = {};
    for (int i = 1; i < parts.size(); ++i)
        if (parts[i].length() == 2) // skip a script such as "Hant"
            region = parts[i];
}

// An unset variable and an empty one both come back as an empty string, so callers treat them
// alike.
juce::String environment (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
}
} // namespace

TranslationTable chooseTranslationTable (const SystemLocale& locale)
{
    const auto language = locale.language.toLowerCase();
    if (language == "ja")
        return TranslationTable::japanese;
    if (language == "ko")
        return TranslationTable::korean;
    if (language != "zh")
        return TranslationTable::none;

    const auto region = locale.region.toLowerCase();
    const auto first = locale.firstPreferred.toLowerCase();
    // Either sign is enough: with LANG=zh_CN.UTF-8 and LANGUAGE=zh_TW the first preference is
    // "zh-Hant-TW", and the table is Traditional despite the region CN.
    const bool traditional = first.contains ("hant") || region == "tw" || region == "hk" || region == "mo";
    return traditional ? TranslationTable::traditionalChinese : TranslationTable::simplifiedChinese;
}

SystemLocale readSystemLocale()
{
    SystemLocale locale;

    // The order is the precedence POSIX gives these variables for messages. The first one that is
    // not empty decides alone; language and region are never mixed from two of them.
    for (const char* variable : { "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const auto value = environment (variable);
        if (value.isNotEmpty())
        {
            splitLocaleName (value, locale.language, locale.region);
            break;
        }
    }

    // LANGUAGE lists preferences as "zh_TW:zh_CN:en"; its Chinese entries name regions, not
    // scripts, so the traditional regions stand for the Hant script here.
    const auto first = environment ("LANGUAGE").upToFirstOccurrenceOf (":", false, false).trim();
    if (first.isNotEmpty())
    {
        juce::String language, region;
        splitLocaleName (first, language, region);
        const auto lowerRegion = region.toLowerCase();
        const bool hant = first.containsIgnoreCase ("hant")
                       || (language.equalsIgnoreCase ("zh") && (lowerRegion == "tw" || lowerRegion == "hk" || lowerRegion == "mo"));
        // "zh_TW" becomes "zh-Hant-TW", while "en_GB.UTF-8" only loses its encoding and becomes
        // "en-GB".
        locale.firstPreferred = hant ? language + "-Hant" + (region.isNotEmpty() ? "-" + region : juce::String())
                                     : first.upToFirstOccurrenceOf (".", false, false).replaceCharacter ('_', '-');
    }

    return locale;
}

juce::String getTranslationText (TranslationTable table)
{
    auto text = [] (const char* data, int size) { return juce::String::fromUTF8 (data, size); };

    switch (table)
    {
        case TranslationTable::japanese: return text (SonolveTranslations::japanese_txt, SonolveTranslations::japanese_txtSize);
        case TranslationTable::korean: return text (SonolveTranslations::korean_txt, SonolveTranslations::korean_txtSize);
        case TranslationTable::simplifiedChinese: return text (SonolveTranslations::chinese_simplified_txt, SonolveTranslations::chinese_simplified_txtSize);
        case TranslationTable::traditionalChinese: return text (SonolveTranslations::chinese_traditional_txt, SonolveTranslations::chinese_traditional_txtSize);
        case TranslationTable::none: break;
    }
    return {};
}

juce::String chooseTypefaceName (TranslationTable table, const juce::StringArray& installedFamilies)
{
    // Han characters differ in shape between the four regions: the face of the table's own region
    // comes first. The pan-CJK faces at the end still show every character of every table.
    juce::StringArray candidates;
    switch (table)
    {
        case TranslationTable::none: return {};
        case TranslationTable::japanese: candidates = { "Noto Sans CJK JP", "IPAexGothic", "IPAPGothic", "TakaoPGothic" }; break;
        case TranslationTable::korean: candidates = { "Noto Sans CJK KR", "NanumGothic", "UnDotum" }; break;
        case TranslationTable::simplifiedChinese: candidates = { "Noto Sans CJK SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei" }; break;
        case TranslationTable::traditionalChinese: candidates = { "Noto Sans CJK TC", "Noto Sans CJK HK", "AR PL UMing TW" }; break;
    }
    // Names already in the table's own list may come up again here. That does no harm, since the
    // first installed match ends the search.
    candidates.addArray ({ "Noto Sans CJK JP", "Noto Sans CJK SC", "Droid Sans Fallback" });

    // The order of the candidates decides, not that of the installed families.
    for (const auto& name : candidates)
        if (installedFamilies.contains (name))
            return name;
    return {};
}

juce::Typeface::Ptr findTypefaceFor (TranslationTable table)
{
    const auto listed = juce::Font::findAllTypefaceNames();
    // Both sources are joined, so a family counts as installed whether it sits in a collection or
    // in JUCE's own list.
    auto installed = FontFaceTypeface::findInstalledFamilies();
    installed.addArray (listed);
    const auto name = chooseTypefaceName (table, installed);
    if (name.isEmpty())
        return nullptr;
    // Collections are tried first. A name known only from JUCE's list, or a collection family
    // without a "Regular" style, falls through to the system typeface below.
    if (auto face = FontFaceTypeface::findInstalled (name, "Regular"))
        return face;
    return juce::Typeface::createSystemTypefaceFor (juce::Font (name, 15.0f, juce::Font::plain));
}

void installTranslations()
{
    // The initialiser of a local static runs once, so later calls change nothing, even if the
    // environment has changed since.
    static const bool installed = [] {
        const auto table = chooseTranslationTable (readSystemLocale());
        if (table != TranslationTable::none)
        {
            // JUCE takes ownership of the mappings object and deletes it when it is replaced. The
            // false makes the lookup of keys case-sensitive.
            juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (getTranslationText (table), false));
            // When no suitable font is found the translations stay installed and the default
            // typeface is kept.
            if (auto typeface = findTypefaceFor (table))
                juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface (typeface);
        }
        return true;
    }();
    juce::ignoreUnused (installed);
}
