#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** Writes a settings file so that a failed write never costs the last good one: the whole text
    goes to a temporary file next to it, is read back and compared, and only then replaces the
    file. JUCE's own save takes a short write (a full disk, a file-size limit) for success and
    renames the partial file over the good one.

    The text is the one JUCE writes for the file, so JUCE reads it back as before. On success the
    settings are marked saved. On failure they are marked saved as well, so that JUCE's delayed
    save cannot write the partial file after all; the caller keeps the write pending and tries
    again at its next save. Returns false when the file could not be written. Message thread. */
bool writeSettingsFile (juce::PropertiesFile& settings);

/** What became of a settings file that did not parse. */
struct UnreadableSettings
{
    bool found = false; // the file exists and did not parse
    juce::File keptAs; // where its bytes were kept; empty when they could not be kept
};

/** A settings file that exists but did not parse (truncated, random bytes) would be written
    over by the first save: its bytes are first copied beside it, as
    "<name>.unreadable-<date>". Call before anything saves. */
UnreadableSettings keepUnreadableSettingsFile (const juce::PropertiesFile& settings);

/** A settings file that is not UTF-8 text (a zero byte, a broken sequence) is moved aside to
    "<name>.unreadable-<date>" before anything reads it: JUCE's text decoding runs past the end
    of its buffer on some such bytes. Call before the file is opened as settings. */
UnreadableSettings setAsideUndecodableSettingsFile (const juce::File& file);

/** A settings file that parsed but whose session could not be read whole (a node of a kind not
    known, a state that does not decode) would lose the rest at the first save: it is first
    copied beside itself, as "<name>.partly-read-<date>". When the settings hold changes not yet
    written, the copy is of what they hold. Returns the copy, or an empty File when it could not
    be made. Call before anything saves. */
juce::File keepPartlyReadSettingsFile (juce::PropertiesFile& settings);
