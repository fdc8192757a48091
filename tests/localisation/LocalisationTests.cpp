#include "Translations.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
/** Every text the program shows, in English: the keys of every table, in this order. */
const juce::StringArray englishKeys {
    "Voice isolation", "Bypassed", "Engaged", "Bypass", "Amount", "Model", "Full", "Lite", "About", "Input",
    "Output", "input", "mask", "bypassed", "Are you sure?",
    "Do you want to quit? This may interrupt your audio. Bypass the insert on your mixer first.", "Quit", "Cancel",
    "Settings", "Select Audio Device", "Add Instance", "Remove Instance", "Engage", "Instance", "Remove {instance}?",
    "Are you sure you want to remove {instance}? This cannot be undone.", "Remove", "On", "Off", "In", "Out",
    "Device Type", "Input Device", "Output Device", "Device", "Sample Rate", "Buffer Size", "Close", "Version",
};

const TranslationTable allTables[] = { TranslationTable::japanese, TranslationTable::korean,
                                       TranslationTable::simplifiedChinese, TranslationTable::traditionalChinese };

/** The keys of a table's text, in order, and its translations. */
void parseTable (const juce::String& text, juce::StringArray& keys, juce::StringArray& values)
{
    for (const auto& line : juce::StringArray::fromLines (text))
    {
        if (! line.startsWithChar ('"'))
            continue;
        keys.add (line.fromFirstOccurrenceOf ("\"", false, false).upToFirstOccurrenceOf ("\"", false, false));
        values.add (line.fromLastOccurrenceOf (" = \"", false, false).dropLastCharacters (1));
    }
}

/** Sets or clears the locale variables for one case. */
void setLocaleEnvironment (const char* lang, const char* language)
{
    unsetenv ("LC_ALL");
    unsetenv ("LC_MESSAGES");
    lang != nullptr ? setenv ("LANG", lang, 1) : unsetenv ("LANG");
    language != nullptr ? setenv ("LANGUAGE", language, 1) : unsetenv ("LANGUAGE");
}
} // namespace

TEST (Translations, TableChoiceFollowsLanguageRegionAndPreferredScript)
{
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
        setLocaleEnvironment (c.lang, c.language);
        if (c.lcAll != nullptr)
            setenv ("LC_ALL", c.lcAll, 1);
        EXPECT_EQ (chooseTranslationTable (readSystemLocale()), c.table) << c.lang << " / " << (c.language ? c.language : "-");
    }
    setLocaleEnvironment (nullptr, nullptr);
}

TEST (Translations, EveryTableHasEveryKeyInOrderAndKeepsPlaceholders)
{
    for (auto table : allTables)
    {
        const auto text = getTranslationText (table);
        ASSERT_TRUE (text.startsWith ("language: ")) << (int) table;
        EXPECT_TRUE (text.fromFirstOccurrenceOf ("\n", false, false).startsWith ("countries: "));

        juce::StringArray keys, values;
        parseTable (text, keys, values);
        EXPECT_EQ (keys, englishKeys) << (int) table;

        for (int i = 0; i < keys.size(); ++i)
        {
            EXPECT_TRUE (values[i].isNotEmpty()) << keys[i];
            EXPECT_EQ (keys[i].contains ("{instance}"), values[i].contains ("{instance}")) << keys[i];
        }
    }
}

TEST (Translations, InstalledTablesTranslateCaseSensitively)
{
    const struct
    {
        TranslationTable table;
        const char *bypassedTitle, *bypassedState, *removeSecondRow;
    } cases[] = {
        { TranslationTable::japanese, "バイパス", "バイパス中", "インスタンス #2を削除しますか？" },
        { TranslationTable::korean, "바이패스", "바이패스됨", "인스턴스 #2을(를) 제거하시겠습니까?" },
        { TranslationTable::simplifiedChinese, "旁通", "已旁路", "删除实例 #2？" },
        { TranslationTable::traditionalChinese, "繞過", "已繞過", "移除實例 #2？" },
    };

    for (const auto& c : cases)
    {
        juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (getTranslationText (c.table), false));
        EXPECT_EQ (TRANS ("Bypassed"), juce::String::fromUTF8 (c.bypassedTitle));
        EXPECT_EQ (TRANS ("bypassed"), juce::String::fromUTF8 (c.bypassedState));

        // The placeholder is filled after translation, with "Instance" translated on its own.
        const auto title = TRANS ("Remove {instance}?").replace ("{instance}", TRANS ("Instance") + " #2");
        EXPECT_EQ (title, juce::String::fromUTF8 (c.removeSecondRow));

        EXPECT_EQ (TRANS ("Not a key of ours"), "Not a key of ours");
    }

    juce::LocalisedStrings::setCurrentMappings (nullptr);
    EXPECT_EQ (TRANS ("Bypassed"), "Bypassed");
}
