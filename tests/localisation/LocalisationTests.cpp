/*
 * Checks the translation tables from the choice of a table to the glyphs drawn for it. The pure
 * choices, of a table for a locale and of a typeface name for a list of installed families, run on
 * literal rows, so the machine's setup does not affect them. The locale tests set environment
 * variables, and the install tests replace JUCE's current mappings and default look and feel;
 * these are shared by the whole process, so those tests clear what they installed before they end.
 * English texts serve as the lookup keys, and the key list here is the reference that the parsed
 * tables are compared with.
 */
#include "Translations.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
/** Every text the program shows, in English: the keys of every table, in this order. */
const juce::StringArray englishKeys {
    "Voice isolation",
    "Bypassed",
    "Engaged",
    "Bypass",
    "Amount",
    "Model",
    "Full",
    "Lite",
    "Lite isolates the voice best today, at a third of Full's cost. Full has finer bands but does not yet isolate "
    "better than Lite.",
    "About",
    "Input",
    "Output",
    "input",
    "mask",
    "bypassed",
    "Are you sure?",
    "Do you want to quit? This may interrupt your audio. Bypass the insert on your mixer first.",
    "Quit",
    "Cancel",
    "Settings",
    "Select Audio Device",
    "Add Instance",
    "Remove Instance",
    "Engage",
    "Instance",
    "Remove {instance}?",
    "Are you sure you want to remove {instance}? This cannot be undone.",
    "Remove",
    "On",
    "Off",
    "In",
    "Out",
    "Device Type",
    "Input Device",
    "Output Device",
    "Device",
    "Sample Rate",
    "Buffer Size",
    "Close",
    "Version",
    "Channel {number}",
    "This channel is not on the current device. The instance keeps it and plays there again when the device has it.",
    "Shared with {instances}: their outputs are added together into this one channel, so it comes back louder.",
    "The settings file could not be read. It was kept as {file}, and the program starts with default settings.",
    "Some of the saved session could not be read. The settings file was kept as {file}, and everything that could be read was restored.",
    "Loading instances: {count} of {total}",
    "{device} is not available",
    "Name",
    "Snapshots",
    "Store, recall and delete snapshots of every instance's settings",
    "Store a new snapshot...",
    "Store over",
    "Recall",
    "Delete",
    "Every instance's bypass, Amount, model and name, not its channels.",
    "Number",
    "Store",
    "The number must be a whole number from 1 to 128.",
    "Snapshot {number} was recalled for every other instance.",
    "These instances are no longer in the session: {instances}.",
    "The model could not be loaded for: {instances}.",
    "Overview",
    "Every instance at a glance (Ctrl+O)",
    "Instances",
    "The instance list and the selected instance's editor (Ctrl+O)",
    "Isolation",
    "Snapshot MIDI",
    "None",
    "Any",
};

// Leaves out TranslationTable::none, which stands for untranslated English and so has no keys or
// glyphs to check.
const TranslationTable allTables[] = { TranslationTable::japanese, TranslationTable::korean,
                                       TranslationTable::simplifiedChinese, TranslationTable::traditionalChinese };

/** The keys of a table's text, in order, and its translations. */
void parseTable (const juce::String& text, juce::StringArray& keys, juce::StringArray& values)
{
    // A line such as "On" = "켜기" gives the key On and the value 켜기. One key and one value are
    // added together, so both arrays keep the same length and an index means the same entry in
    // each.
    for (const auto& line : juce::StringArray::fromLines (text))
    {
        // Skips the language and countries header lines and blank lines, which do not start with a
        // quote.
        if (! line.startsWithChar ('"'))
            continue;
        // The key ends at the second quote of the line, so a key cannot itself contain a quote.
        keys.add (line.fromFirstOccurrenceOf ("\"", false, false).upToFirstOccurrenceOf ("\"", false, false));
        // Searching from the end finds the separator even if the key holds similar text. The
        // dropped character is the closing quote, so it must be the last one on the line.
        values.add (line.fromLastOccurrenceOf (" = \"", false, false).dropLastCharacters (1));
    }
}

/** Sets or clears the locale variables for one case. */
void setLocaleEnvironment (const char* lang, const char* language)
{
    // Both variables outrank LANG, so a value inherited from the shell that runs the tests would
    // hide the one under test.
    unsetenv ("LC_ALL");
    unsetenv ("LC_MESSAGES");
    // Null removes the variable, which differs from setting it to an empty text. The 1 lets setenv
    // replace a value left by the previous case.
    lang != nullptr ? setenv ("LANG", lang, 1) : unsetenv ("LANG");
    language != nullptr ? setenv ("LANGUAGE", language, 1) : unsetenv ("LANGUAGE");
}
} // namespace

TEST (Translations, TableChoiceFollowsLanguageRegionAndPreferredScript)
{
    // The language decides first: "de" with "zh-Hant" gives none, and "ja" with "en-US" stays
    // Japanese. For "zh", a script in the preferred tag beats the region, so CN with "zh-Hant-CN"
    // is traditional. Without a script the region decides, as for HK with "en". The "KO" row shows
    // that letter case does not matter.
    const struct
    {
        SystemLocale locale;
        TranslationTable table;
    } cases[] = {
        { { "zh", "TW", "zh-TW" }, TranslationTable::traditionalChinese },
        { { "zh", "CN", "zh-Hant-CN" }, TranslationTable::traditionalChinese },
        { { "zh", "CN", "zh-Hans-CN" }, TranslationTable::simplifiedChinese },
        { { "zh", "SG", "zh-SG" }, TranslationTable::simplifiedChinese },
        { { "zh", "MO", "" }, TranslationTable::traditionalChinese },
        { { "zh", "HK", "en" }, TranslationTable::traditionalChinese },
        { { "ja", "JP", "en-US" }, TranslationTable::japanese },
        { { "KO", "kr", "" }, TranslationTable::korean },
        { { "de", "DE", "zh-Hant" }, TranslationTable::none },
        { { "", "", "" }, TranslationTable::none },
    };

    for (const auto& c : cases)
        EXPECT_EQ (chooseTranslationTable (c.locale), c.table) << c.locale.language << "_" << c.locale.region << " " << c.locale.firstPreferred;
}

TEST (Translations, LocaleComesFromTheEnvironment)
{
    // LANGUAGE is a colon-separated list, and its first entry can refine the locale: "zh_TW:zh_CN"
    // turns zh_CN into traditional Chinese. It does not change the language itself, so ja_JP with
    // "en_US:en" remains Japanese.
    const struct
    {
        const char *lcAll, *lang, *language;
        TranslationTable table;
    } cases[] = {
        { nullptr, "zh_TW.UTF-8", nullptr, TranslationTable::traditionalChinese },
        { nullptr, "zh_CN.UTF-8", "zh_TW:zh_CN", TranslationTable::traditionalChinese },
        { nullptr, "zh_CN.UTF-8", "zh_CN:en", TranslationTable::simplifiedChinese },
        { nullptr, "zh_SG.UTF-8", nullptr, TranslationTable::simplifiedChinese },
        { nullptr, "zh_MO.UTF-8", nullptr, TranslationTable::traditionalChinese },
        { nullptr, "ja_JP.UTF-8", "en_US:en", TranslationTable::japanese },
        { nullptr, "ko_KR.UTF-8", nullptr, TranslationTable::korean },
        { nullptr, "de_DE.UTF-8", nullptr, TranslationTable::none },
        { nullptr, "C", nullptr, TranslationTable::none },
        { "ko_KR.UTF-8", "de_DE.UTF-8", nullptr, TranslationTable::korean }, // LC_ALL wins
    };

    for (const auto& c : cases)
    {
        // Has to come before LC_ALL is set, because the helper removes that variable.
        setLocaleEnvironment (c.lang, c.language);
        if (c.lcAll != nullptr)
            setenv ("LC_ALL", c.lcAll, 1);
        EXPECT_EQ (chooseTranslationTable (readSystemLocale()), c.table) << c.lang << " / " << (c.language ? c.language : "-");
    }
    // Also removes the LC_ALL that the last row set, which would otherwise outrank LANG in later
    // tests of the same process.
    setLocaleEnvironment (nullptr, nullptr);
}

TEST (Translations, EveryTableHasEveryKeyInOrderAndKeepsPlaceholders)
{
    for (auto table : allTables)
    {
        const auto text = getTranslationText (table);
        // Stops the test at a table without its header, since the checks after it would only
        // repeat that failure.
        ASSERT_TRUE (text.startsWith ("language: ")) << (int) table;
        EXPECT_TRUE (text.fromFirstOccurrenceOf ("\n", false, false).startsWith ("countries: "));

        juce::StringArray keys, values;
        parseTable (text, keys, values);
        // Comparing the whole lists catches a missing, extra, repeated, misspelt or misplaced key
        // at once.
        EXPECT_EQ (keys, englishKeys) << (int) table;

        for (int i = 0; i < keys.size(); ++i)
        {
            EXPECT_TRUE (values[i].isNotEmpty()) << keys[i];
            // Works in both directions: a translation must keep {instance} if the key has it, and
            // must not introduce it if the key does not.
            EXPECT_EQ (keys[i].contains ("{instance}"), values[i].contains ("{instance}")) << keys[i];
        }
    }
}

TEST (Translations, InstalledTablesTranslateCaseSensitively)
{
    const struct
    {
        TranslationTable table;
        // The first two belong to keys that differ only in the case of their first letter, and
        // their translations differ in all four languages.
        const char *bypassedTitle, *bypassedState, *removeSecondRow;
    } cases[] = {
        { TranslationTable::japanese, "バイパス", "バイパス中", "インスタンス #2を削除しますか？" },
        { TranslationTable::korean, "바이패스", "바이패스됨", "인스턴스 #2을(를) 제거하시겠습니까?" },
        { TranslationTable::simplifiedChinese, "旁通", "已旁路", "删除实例 #2？" },
        { TranslationTable::traditionalChinese, "繞過", "已繞過", "移除實例 #2？" },
    };

    for (const auto& c : cases)
    {
        // JUCE takes ownership of the new object and deletes the mappings it replaces. The false
        // turns off case-insensitive matching; with it on, "Bypassed" and "bypassed" would be one
        // key.
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (getTranslationText (c.table), false));
        EXPECT_EQ (TRANS ("Bypassed"), juce::String::fromUTF8 (c.bypassedTitle));
        EXPECT_EQ (TRANS ("bypassed"), juce::String::fromUTF8 (c.bypassedState));

        // The placeholder is filled after translation, with "Instance" translated on its own.
        const auto title = TRANS ("Remove {instance}?").replace ("{instance}", TRANS ("Instance") + " #2");
        // In Japanese, "インスタンス" plus " #2" fills the placeholder, giving "インスタンス #2を削除しますか？".
        EXPECT_EQ (title, juce::String::fromUTF8 (c.removeSecondRow));

        // A text without an entry comes back unchanged, so an untranslated text shows in English.
        EXPECT_EQ (TRANS ("Not a key of ours"), "Not a key of ours");
    }

    // Null deletes the last table, and TRANS then returns its argument. Otherwise later tests
    // would still see traditional Chinese.
    juce::LocalisedStrings::setCurrentMappings (nullptr);
    EXPECT_EQ (TRANS ("Bypassed"), "Bypassed");
}

TEST (Translations, TypefaceChoiceFollowsTheTablesScript)
{
    // The HK face stands before the others, so a choice that took the first CJK family in the list
    // would fail the rows below.
    const juce::StringArray notoCjk { "DejaVu Sans", "Noto Sans CJK HK", "Noto Sans CJK JP", "Noto Sans CJK KR",
                                      "Noto Sans CJK SC", "Noto Sans CJK TC" };
    // An empty expected name means that no family is chosen, either because English needs none or
    // because nothing installed suits. With only the Japanese Noto face and WenQuanYi, traditional
    // Chinese takes the Noto face: another region's Noto face ranks above the general fallback.
    const struct
    {
        TranslationTable table;
        juce::StringArray installed;
        const char* expected;
    } cases[] = {
        { TranslationTable::none, notoCjk, "" },
        { TranslationTable::japanese, notoCjk, "Noto Sans CJK JP" },
        { TranslationTable::korean, notoCjk, "Noto Sans CJK KR" },
        { TranslationTable::simplifiedChinese, notoCjk, "Noto Sans CJK SC" },
        { TranslationTable::traditionalChinese, notoCjk, "Noto Sans CJK TC" },
        // Without the Noto faces: the language's own family, else one that covers all of CJK.
        { TranslationTable::korean, { "DejaVu Sans", "NanumGothic", "Droid Sans Fallback" }, "NanumGothic" },
        { TranslationTable::traditionalChinese, { "Noto Sans CJK JP", "WenQuanYi Zen Hei" }, "Noto Sans CJK JP" },
        { TranslationTable::japanese, { "DejaVu Sans", "Droid Sans Fallback" }, "Droid Sans Fallback" },
        { TranslationTable::simplifiedChinese, { "DejaVu Sans", "Liberation Sans" }, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (chooseTypefaceName (c.table, c.installed), c.expected) << (int) c.table;
}

namespace
{
/** The outline a typeface draws for a character; characters it lacks all get the same box. */
juce::String outlineOf (juce::Typeface& typeface, juce::juce_wchar character)
{
    // The character is first mapped to a glyph number, then that glyph's outline is written as
    // text, so two shapes can be compared as strings. If no glyph comes back, the path stays
    // empty.
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions (juce::String::charToString (character), glyphs, offsets);
    juce::Path path;
    if (! glyphs.isEmpty())
        typeface.getOutlineForGlyph (glyphs.getFirst(), path);
    return path.toString();
}
} // namespace

TEST (Translations, InstalledTypefaceHasEveryGlyphOfItsTable)
{
    for (auto table : allTables)
    {
        auto typeface = findTypefaceFor (table);
        // Must be an ASSERT, because the typeface is dereferenced right after.
        ASSERT_NE (typeface, nullptr) << "no typeface with CJK glyphs installed, table " << (int) table;
        const auto name = typeface->getName();

        // Gives the shape this typeface draws for a missing character. A character of the table
        // with the same outline counts as missing too.
        const auto missing = outlineOf (*typeface, 0x10fffd); // a private-use character no face carries
        juce::StringArray keys, values;
        parseTable (getTranslationText (table), keys, values);
        // Steps through whole characters rather than UTF-8 bytes. Whitespace is left out because
        // its outline is empty, which could equal the missing shape in a face that draws nothing
        // for it.
        for (const auto& value : values)
            for (auto p = value.getCharPointer(); ! p.isEmpty(); ++p)
                if (! juce::CharacterFunctions::isWhitespace (*p))
                {
                    EXPECT_NE (outlineOf (*typeface, *p), missing)
                        << name << " lacks " << juce::String::charToString (*p) << " of \"" << value << "\"";
                }
    }
}

TEST (Translations, InstallingATableGivesTheDefaultLookAndFeelItsTypeface)
{
    // The locale has to be in place before installTranslations runs, as the Korean results below
    // depend on it.
    setLocaleEnvironment ("ko_KR.UTF-8", nullptr);
    juce::LookAndFeel_V4 lookAndFeel;
    // Set before installing, so that the typeface goes to this object and not to JUCE's built-in
    // default.
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    installTranslations();

    EXPECT_EQ (TRANS ("On"), juce::String::fromUTF8 ("켜기"));
    // Names no typeface, so JUCE asks the default look and feel which one to use.
    const juce::Font font (15.0f, juce::Font::plain);
    EXPECT_EQ (font.getTypefacePtr()->getName(), findTypefaceFor (TranslationTable::korean)->getName());
    // Pins the actual face, so this test needs Noto Sans CJK KR installed on the machine.
    EXPECT_EQ (font.getTypefacePtr()->getName(), "Noto Sans CJK KR");
    // JUCE keeps only a pointer to the local object, so it must be withdrawn before the object is
    // destroyed at the end of the test.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    juce::LocalisedStrings::setCurrentMappings (nullptr);
}
