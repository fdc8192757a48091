/*
 * Offers the host's stored snapshots in a popup menu and turns the chosen id back into a call on
 * the host. A click builds the menu afresh from the host, shows it without blocking and hands the
 * result to menuChosen(), which stores, recalls or deletes. A new snapshot goes through a dialog
 * first, whose two fields storeFromDialog() checks before the host sees them. The dialog and the
 * messages are reached through the two std::function members, so either can be replaced; the
 * snapshots themselves stay in the host.
 */
#include "SNSnapshotMenu.h"

#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

SNSnapshotMenu::SNSnapshotMenu (SNStandaloneHost& h) : SNButton (juce::translate ("Snapshots")), host (h)
{
    setTooltip (juce::translate ("Store, recall and delete snapshots of every instance's settings"));
    tell = [this] (const juce::String& title, const juce::String& message) {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, title, message, {}, this);
    };
    askForNewSnapshot = [this] (int suggestedNumber) { showStoreDialog (suggestedNumber); };
}

// A result of 0 disables the menu's item for a new snapshot and leaves the dialog's number field
// empty.
int SNSnapshotMenu::firstFreeNumber() const
{
    for (int number = 1; number <= SNSnapshots::kMaxNumber; ++number)
        if (host.getSnapshots().find (number) == nullptr)
            return number;
    return 0;
}

// An id is a base plus the snapshot's number: snapshot 7 gets 1007, 2007 and 3007. The bases are
// 1000 apart, so a number has to stay below 1000 for menuChosen() to split the id again.
juce::PopupMenu SNSnapshotMenu::buildMenu() const
{
    juce::PopupMenu menu, recall, storeOver, remove;
    for (const auto& [number, snapshot] : host.getSnapshots().all())
    {
        const auto title = juce::String (number) + (snapshot.name.isNotEmpty() ? "  " + snapshot.name : juce::String());
        recall.addItem (kRecall + number, title);
        storeOver.addItem (kStoreOver + number, title);
        remove.addItem (kDelete + number, title);
    }
    const bool any = ! host.getSnapshots().isEmpty();
    menu.addItem (kStoreNew, juce::translate ("Store a new snapshot..."), firstFreeNumber() > 0);
    menu.addSubMenu (juce::translate ("Store over"), storeOver, any);
    menu.addSeparator();
    menu.addSubMenu (juce::translate ("Recall"), recall, any);
    menu.addSubMenu (juce::translate ("Delete"), remove, any);
    return menu;
}

void SNSnapshotMenu::clicked()
{
    // The menu stays open after this call returns, and the button may be deleted meanwhile; the
    // callback then does nothing.
    juce::Component::SafePointer<SNSnapshotMenu> safeThis (this);
    buildMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this), [safeThis] (int id) {
        if (safeThis != nullptr)
            safeThis->menuChosen (id);
    });
}

void SNSnapshotMenu::menuChosen (int id)
{
    if (id == kStoreNew)
    {
        if (askForNewSnapshot != nullptr)
            askForNewSnapshot (firstFreeNumber());
        return;
    }
    // 2007 % 1000 gives snapshot 7. A dismissed menu sends 0, which is below kRecall, and a
    // snapshot deleted while the menu was open is no longer found; both end here.
    const auto* snapshot = host.getSnapshots().find (id % 1000);
    if (id < kRecall || snapshot == nullptr)
        return;
    const int number = id % 1000;
    const auto title = juce::translate ("Snapshots");
    // The bases are tested from the highest down, since 3007 would pass the lower tests as well.
    if (id >= kDelete)
    {
        host.deleteSnapshot (number);
    }
    else if (id >= kStoreOver)
    {
        if (const auto error = host.storeSnapshot (number, snapshot->name); error.isNotEmpty() && tell != nullptr)
            tell (title, error);
    }
    else
    {
        const auto recall = host.recallSnapshot (number);
        // A recall can succeed in part, so each kind of shortfall adds its own line. Without any
        // the user gets no message.
        juce::StringArray notes;
        if (! recall.missing.isEmpty())
            notes.add (juce::translate ("These instances are no longer in the session: {instances}.")
                           .replace ("{instances}", recall.missing.joinIntoString (", ")));
        if (! recall.refused.isEmpty())
            notes.add (juce::translate ("The model could not be loaded for: {instances}.")
                           .replace ("{instances}", recall.refused.joinIntoString (", ")));
        if (recall.error.isNotEmpty())
            notes.add (recall.error);
        if (! notes.isEmpty() && tell != nullptr)
            tell (title, juce::translate ("Snapshot {number} was recalled for every other instance.").replace ("{number}", juce::String (number))
                             + "\n" + notes.joinIntoString ("\n"));
    }
}

juce::String SNSnapshotMenu::storeFromDialog (const juce::String& numberText, const juce::String& name)
{
    // Up to three digits lets 0 to 999 through, so the range is left to the host. A host error
    // that starts with "wants" is replaced by the range message, any other is passed on unchanged.
    const auto trimmed = numberText.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789") || trimmed.length() > 3)
        return juce::translate ("The number must be a whole number from 1 to 128.");
    if (const auto error = host.storeSnapshot (trimmed.getIntValue(), name); error.isNotEmpty())
        return error.startsWith ("wants") ? juce::translate ("The number must be a whole number from 1 to 128.") : error;
    return {};
}

void SNSnapshotMenu::showStoreDialog (int suggestedNumber)
{
    auto* dialog = new juce::AlertWindow (juce::translate ("Store a new snapshot..."),
                                          juce::translate ("Every instance's bypass, Amount, model and name, not its channels."),
                                          juce::MessageBoxIconType::NoIcon, this);
    dialog->addTextEditor ("number", suggestedNumber > 0 ? juce::String (suggestedNumber) : juce::String(), juce::translate ("Number"));
    dialog->addTextEditor ("name", {}, juce::translate ("Name"));
    dialog->getTextEditor ("number")->setInputRestrictions (3, "0123456789");
    dialog->getTextEditor ("name")->setInputRestrictions (SNAudioProcessor::kMaxNameLength);
    dialog->addButton (juce::translate ("Store"), 1, juce::KeyPress (juce::KeyPress::returnKey));
    dialog->addButton (juce::translate ("Cancel"), 0, juce::KeyPress (juce::KeyPress::escapeKey));

    juce::Component::SafePointer<SNSnapshotMenu> safeThis (this);
    // The last argument has the dialog deleted once it is dismissed, but after this callback, so
    // its fields can still be read here. Cancel and Escape give 0, which stores nothing.
    dialog->enterModalState (true, juce::ModalCallbackFunction::create ([safeThis, dialog] (int result) {
                                 if (safeThis == nullptr || result != 1)
                                     return;
                                 const auto error = safeThis->storeFromDialog (dialog->getTextEditorContents ("number"),
                                                                               dialog->getTextEditorContents ("name"));
                                 if (error.isNotEmpty() && safeThis->tell != nullptr)
                                     safeThis->tell (juce::translate ("Snapshots"), error);
                             }),
                             true);
}
