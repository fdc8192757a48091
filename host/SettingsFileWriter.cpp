#include "SettingsFileWriter.h"

#include "SessionText.h"

namespace
{
/** The document JUCE's property file stores: one VALUE per key, a value that is itself XML as a
    nested element, any other as the "val" attribute. */
juce::String settingsDocument (juce::PropertiesFile& settings)
{
    juce::XmlElement document ("PROPERTIES");
    const auto& properties = settings.getAllProperties();
    for (int i = 0; i < properties.size(); ++i)
    {
        auto* value = document.createNewChildElement ("VALUE");
        value->setAttribute ("name", properties.getAllKeys()[i]);
        if (auto nested = juce::parseXML (properties.getAllValues()[i]))
            value->addChildElement (nested.release());
        else
            value->setAttribute ("val", properties.getAllValues()[i]);
    }
    return document.toString();
}
} // namespace

bool writeSettingsFile (juce::PropertiesFile& settings)
{
    const auto target = settings.getFile();
    const auto text = settingsDocument (settings);
    const juce::MemoryBlock bytes (text.toRawUTF8(), text.getNumBytesAsUTF8());
    settings.setNeedsToBeSaved (false);

    if (! target.getParentDirectory().createDirectory())
        return false;

    juce::TemporaryFile temporary (target);
    {
        juce::FileOutputStream out (temporary.getFile());
        if (! out.openedOk() || ! out.write (bytes.getData(), bytes.getSize()))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }

    // A short write leaves the stream's status clean: only reading it back tells.
    juce::MemoryBlock written;
    if (! temporary.getFile().loadFileAsData (written) || written != bytes)
        return false;

    return temporary.overwriteTargetFileWithTemporary();
}

namespace
{
/** Where an unreadable settings file goes: one name a day, and a second on the same day beside
    the first rather than over it. */
juce::File unreadableCopyOf (const juce::File& file, const juce::String& kind = "unreadable")
{
    const auto name = file.getFileName() + "." + kind + "-" + juce::Time::getCurrentTime().formatted ("%Y-%m-%d");
    auto copy = file.getSiblingFile (name);
    for (int n = 2; copy.exists(); ++n)
        copy = file.getSiblingFile (name + "-" + juce::String (n));
    return copy;
}
} // namespace

UnreadableSettings keepUnreadableSettingsFile (const juce::PropertiesFile& settings)
{
    UnreadableSettings result;
    const auto file = settings.getFile();
    if (settings.isValidFile() || ! file.existsAsFile())
        return result;

    result.found = true;
    const auto copy = unreadableCopyOf (file);
    if (file.copyFileTo (copy))
        result.keptAs = copy;
    return result;
}

UnreadableSettings setAsideUndecodableSettingsFile (const juce::File& file)
{
    UnreadableSettings result;
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes) || isWellFormedText (bytes.getData(), bytes.getSize()))
        return result;

    result.found = true;
    const auto copy = unreadableCopyOf (file);
    if (file.moveFileTo (copy))
        result.keptAs = copy;
    return result;
}

juce::File keepPartlyReadSettingsFile (juce::PropertiesFile& settings)
{
    const auto file = settings.getFile();
    const auto copy = unreadableCopyOf (file, "partly-read");
    if (! settings.needsToBeSaved() && file.existsAsFile())
        return file.copyFileTo (copy) ? copy : juce::File();

    const auto text = settingsDocument (settings);
    return copy.getParentDirectory().createDirectory() && copy.replaceWithText (text, false, false, nullptr) ? copy : juce::File();
}
