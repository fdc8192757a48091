/*
 * Keeps a list of the host's instances and the editor of the selected one in step. Clicks, menu
 * choices and the host's change messages all lead to selectInstance(), which sets the list's
 * selection and has showInstance() swap the editor. The host owns the instances; this component
 * owns the editor and holds a reference to the node it belongs to. An editor has to be deleted
 * before its node is let go, and before its instance is removed from here. Menus and confirmations
 * run asynchronously, so their callbacks check that the component still exists.
 */
#include "SNStandaloneContent.h"

#include "Palette.h"
#include "SNAudioProcessor.h"
#include "SNAudioProcessorEditor.h"
#include "SNEditor.h"
#include "SNIcons.h"
#include "SNInstanceRow.h"
#include "SNStandaloneHost.h"

void showConfirmationAsync (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
#if JUCE_LINUX || JUCE_BSD
    // Here the "native" box is JUCE's OK/Cancel alert window, which reports 1 for its first
    // button and 0 for the second or for a dismissal: turn that into the button's index.
    juce::NativeMessageBox::showAsync (options, [callback] (int result) {
        if (callback != nullptr)
            callback (result == 1 ? 0 : 1);
    });
#else
    juce::NativeMessageBox::showAsync (options, std::move (callback));
#endif
}

namespace
{
// The confirming button is added first, so index 0 means agreement and Cancel, like closing the
// box, gives 1.
juce::MessageBoxOptions confirmationOptions (const juce::String& title, const juce::String& message,
                                             const juce::String& confirmText, juce::Component* associated)
{
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::WarningIcon)
        .withTitle (title)
        .withMessage (message)
        .withButton (confirmText)
        .withButton (juce::translate ("Cancel"))
        .withAssociatedComponent (associated);
}
} // namespace

SNStandaloneContent::SNStandaloneContent (SNStandaloneHost& h, bool diagnostic)
    : host (h), diagnosticMode (diagnostic)
{
    // The instances shown here bring their own editors.
    SNEditor::becomeTheInstanceEditor();

    addButton.setIcon (SNIcons::create (SNIcons::Icon::plus));
    addButton.setIconInset (7);
    addButton.setTooltip (juce::translate ("Add Instance"));
    addButton.onClick = [this] { showAddMenu(); };

    removeButton.setIcon (SNIcons::create (SNIcons::Icon::minus));
    removeButton.setIconInset (7);
    removeButton.setTooltip (juce::translate ("Remove Instance"));
    // Without a selection getSelectedRow() gives -1, which confirmRemoveRow() turns away.
    removeButton.onClick = [this] { confirmRemoveRow (instanceList.getSelectedRow (0)); };

    addAndMakeVisible (addButton);
    addAndMakeVisible (removeButton);
    addAndMakeVisible (instanceList);
    addAndMakeVisible (editorHolder);

    instanceList.setModel (this);
    instanceList.setRowHeight (100);
    instanceList.setOutlineThickness (0);
    instanceList.setColour (juce::ListBox::backgroundColourId, Palette::background.darker (0.45f));

    host.addChangeListener (this);
    setSize (550, 420);
    selectInstance (host.getNumInstances() > 0 ? 0 : -1);
}

// The host is left first, so that no change message arrives during the teardown. The list is a
// member and outlasts this body, so it must not keep this object as its model.
SNStandaloneContent::~SNStandaloneContent()
{
    host.removeChangeListener (this);
    deleteShownEditor();
    instanceList.setModel (nullptr);
}

int SNStandaloneContent::getNumRows() { return host.getNumInstances(); }

// Nothing is painted here because each row is an SNInstanceRow component, made in
// refreshComponentForRow().
void SNStandaloneContent::paintListBoxItem (int, juce::Graphics&, int, int, bool) {}

// The list owns the component returned and passes it in again when the row is refreshed, so a row
// is reused where possible. One of another type has to be deleted here, since the list gives it up
// with this call.
juce::Component* SNStandaloneContent::refreshComponentForRow (int row, bool isRowSelected, juce::Component* existing)
{
    auto* instanceRow = dynamic_cast<SNInstanceRow*> (existing);
    if (instanceRow == nullptr)
    {
        delete existing;
        instanceRow = new SNInstanceRow (host);
    }

    instanceRow->onRowClicked = [this] (int r) { selectInstance (r); };
    instanceRow->onRowMenu = [this] (int r, juce::Point<int> position) { showRowContextMenu (r, position); };
    instanceRow->update (row, isRowSelected);
    return instanceRow;
}

// Called by the list, with -1 when nothing is selected any more; showInstance() then empties the
// right side.
void SNStandaloneContent::selectedRowsChanged (int lastRowSelected)
{
    removeButton.setEnabled (lastRowSelected >= 0 && lastRowSelected < host.getNumInstances());
    showInstance (lastRowSelected);
}

// The editor goes before the node, because the node may hold the last reference to the processor
// the editor's destructor still uses.
void SNStandaloneContent::deleteShownEditor()
{
    // An editor's destructor detaches it from its processor under the callback lock.
    editorHolder.removeAllChildren();
    shownEditor.reset();
    shownNode = nullptr;
    shownIndex = -1;
}

void SNStandaloneContent::showInstance (int index)
{
    // The same place may hold another instance now (one above it was removed remotely).
    if (index == shownIndex && shownEditor != nullptr && index < host.getNumInstances() && shownNode == host.getInstance (index).node)
        return;

    // The old editor must go before a new one is asked for. When an instance has only moved to
    // another row, createEditorIfNeeded() would hand back the editor still active, and resetting
    // shownEditor to the pointer it already holds would delete it while it is in use.
    deleteShownEditor();

    auto* processor = (index >= 0 && index < host.getNumInstances()) ? host.getInstanceProcessor (index) : nullptr;
    if (processor == nullptr)
        return;

    shownIndex = index;
    shownNode = host.getInstance (index).node;
    if (diagnosticMode)
    {
        shownEditor = std::make_unique<SNAudioProcessorEditor> (*processor);
    }
    else
    {
        // The processor keeps a pointer to its active editor; this content owns it.
        juce::Component* editor = processor->createEditorIfNeeded();
        if (editor == nullptr)
            editor = new juce::GenericAudioProcessorEditor (*processor);
        shownEditor.reset (editor);
    }

    editorHolder.addAndMakeVisible (*shownEditor);
    // Places the new editor, which brings its own size.
    resized();
}

void SNStandaloneContent::selectInstance (int row)
{
    if (row >= 0 && row < host.getNumInstances())
    {
        // The list reports a selection only when it changes. The button and the editor are
        // therefore also set directly, for the case that the same row now holds another instance;
        // if nothing changed, showInstance() returns early.
        instanceList.selectRow (row, true, true);
        removeButton.setEnabled (true);
        showInstance (row);
    }
    else
    {
        instanceList.deselectAllRows();
        removeButton.setEnabled (false);
        showInstance (-1);
    }
}

void SNStandaloneContent::showAddMenu()
{
    juce::PopupMenu menu;
    menu.setLookAndFeel (&lookAndFeel);
    menu.addSectionHeader (juce::translate ("Model"));
    for (const auto model : kDereverbModels)
        menu.addItem (indexOfModel (model) + 1, juce::translate (getDereverbModelName (model)));

    juce::Component::SafePointer<SNStandaloneContent> safeThis (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&addButton),
                        [safeThis] (int result) {
                            if (safeThis != nullptr)
                                safeThis->addInstanceOfModel (result);
                        });
}

void SNStandaloneContent::addInstanceOfModel (int menuResult)
{
    if (menuResult < 1 || menuResult > (int) kDereverbModels.size())
        return;

    host.addInstance (-1, -1, nullptr, kDereverbModels[(std::size_t) menuResult - 1]);
    // The list learns its new row count here; without this it would ignore the selection of the
    // row just added.
    instanceList.updateContent();
    selectInstance (host.getNumInstances() - 1);
}

void SNStandaloneContent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &host)
        return;

    // The selection is read before updateContent(), which drops a row past the new end. With row 4
    // selected and four instances left, jmin gives 3; with no selection, or no instances, it gives
    // -1 and nothing is shown.
    auto row = instanceList.getSelectedRow (0);
    row = juce::jmin (row, host.getNumInstances() - 1);
    instanceList.updateContent();
    // Rows keep their components: refresh the ones shown so they follow the new assignments.
    instanceList.repaint();
    selectInstance (row);
}

void SNStandaloneContent::confirmRemoveRow (int row)
{
    if (row < 0 || row >= host.getNumInstances() || removeConfirmationShowing)
        return;

    const auto name = juce::translate ("Instance") + " #" + juce::String (row + 1);
    const auto title = juce::translate ("Remove {instance}?").replace ("{instance}", name);
    const auto message = juce::translate ("Are you sure you want to remove {instance}? This cannot be undone.")
                             .replace ("{instance}", name);
    // Set before the launcher runs, as a replacement may call back at once and the callback clears
    // the flag. While it is set, further requests are ignored.
    removeConfirmationShowing = true;

    juce::Component::SafePointer<SNStandaloneContent> safeThis (this);
    confirmationLauncher (confirmationOptions (title, message, juce::translate ("Remove"), this),
                          [safeThis, row] (int result) {
                              if (safeThis == nullptr)
                                  return;

                              auto& content = *safeThis;
                              content.removeConfirmationShowing = false;
                              // The list may have become shorter while the question was open, so
                              // the row is checked again.
                              if (result != 0 || row >= content.host.getNumInstances())
                                  return;

                              // The shown editor goes with its instance, and also when the instance
                              // moves up a place, so that the editor always belongs to the selected row.
                              if (row == content.instanceList.getSelectedRow (0) || row <= content.shownIndex)
                                  content.deleteShownEditor();
                              content.host.removeInstance (row);
                          });
}

// The menu is empty for an invalid row or one without a processor, and showRowContextMenu() then
// shows nothing. Item ids 1 and 2 are the ones rowMenuChosen() expects.
juce::PopupMenu SNStandaloneContent::createRowMenu (int row)
{
    juce::PopupMenu menu;
    auto* processor = (row >= 0 && row < host.getNumInstances()) ? host.getInstanceProcessor (row) : nullptr;
    if (processor == nullptr)
        return menu;

    menu.setLookAndFeel (&lookAndFeel);
    const bool bypassed = processor->bypassParam != nullptr && processor->bypassParam->get();
    menu.addItem (1, juce::translate (bypassed ? "Engage" : "Bypass"));
    menu.addSeparator();
    menu.addItem (2, juce::translate ("Remove Instance"));
    return menu;
}

void SNStandaloneContent::showRowContextMenu (int row, juce::Point<int> screenPosition)
{
    if (row < 0 || row >= host.getNumInstances())
        return;

    // Selected first, so that the editor on the right belongs to the row the menu acts on.
    selectInstance (row);
    auto menu = createRowMenu (row);
    if (menu.getNumItems() == 0)
        return;

    juce::Component::SafePointer<SNStandaloneContent> safeThis (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetScreenArea ({ screenPosition.x, screenPosition.y, 1, 1 }),
                        [safeThis, row] (int result) {
                            if (safeThis != nullptr)
                                safeThis->rowMenuChosen (row, result);
                        });
}

void SNStandaloneContent::rowMenuChosen (int row, int menuResult)
{
    if (menuResult == 1)
        host.toggleInstanceBypass (row);
    else if (menuResult == 2)
        confirmRemoveRow (row);
}

void SNStandaloneContent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
    g.setColour (Palette::outline);
    // The last column of the 110 pixel strip on the left; it has to move along with the widths in
    // resized().
    g.fillRect (109, 0, 1, getHeight());
}

void SNStandaloneContent::resized()
{
    const auto W = getWidth();
    const auto H = getHeight();
    const auto L = juce::jmin (W, 110);
    const auto B = juce::jmin (H, 42);
    // Centres the 28 pixel buttons in the 42 pixel strip under the list. At a height of 420 the
    // strip starts at 378 and y is 378 + 21 - 14 = 385, which leaves 7 pixels above and below.
    const auto y = (H - B) + B / 2 - 14;

    addButton.setBounds (L - 72, y, 28, 28);
    removeButton.setBounds (L - 36, y, 28, 28);
    instanceList.setBounds (0, 0, L, H - B);
    editorHolder.setBounds (110, 0, juce::jmax (W - 110, 0), H);

    // The editor keeps its own size and is centred 10 pixels from the top: one 420 wide in a 440
    // wide holder starts at 10. A wider one gets a negative position and is cut on both sides.
    if (shownEditor != nullptr)
        shownEditor->setTopLeftPosition ((editorHolder.getWidth() - shownEditor->getWidth()) / 2, 10);
}
