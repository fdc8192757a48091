#pragma once

#include "SNButton.h"
#include "SNLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class SNStandaloneHost;

/** Shows a confirmation with two buttons without blocking; the callback receives the zero-based
    index of the button chosen (0 for the first), also where the platform's own box numbers them
    otherwise. Closing the box without a button counts as the second. */
void showConfirmationAsync (const juce::MessageBoxOptions& options, std::function<void (int)> callback);

/** How a window asks for a confirmation: showConfirmationAsync, or a stand-in for checks. */
using ConfirmationLauncher = std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)>;

/** The main window's content: on the left the list of instances with the plus and minus buttons
    under it, on the right the editor of the selected instance (the diagnostic editor when the
    program was started for diagnosis). Removing an instance asks for confirmation first.
*/
class SNStandaloneContent : public juce::Component,
                            public juce::ListBoxModel,
                            public juce::ChangeListener
{
public:
    SNStandaloneContent (SNStandaloneHost& host, bool diagnosticMode);
    ~SNStandaloneContent() override;

    int getNumRows() override;
    void paintListBoxItem (int rowNumber, juce::Graphics& g, int width, int height, bool rowIsSelected) override;
    juce::Component* refreshComponentForRow (int row, bool isRowSelected, juce::Component* existing) override;
    void selectedRowsChanged (int lastRowSelected) override;

    /** Puts the editor of instance index on the right, or nothing for an invalid index. */
    void showInstance (int index);
    /** Selects the row and shows its editor, or selects nothing for an invalid row. */
    void selectInstance (int row);
    /** Asks whether to remove the instance at row, and removes it when the user agrees. */
    void confirmRemoveRow (int row);
    void showRowContextMenu (int row, juce::Point<int> screenPosition);

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // For the window and for checks.
    juce::ListBox& getInstanceList() { return instanceList; }
    SNButton& getAddButton() { return addButton; }
    SNButton& getRemoveButton() { return removeButton; }
    juce::Component* getShownEditor() const { return shownEditor.get(); }
    int getShownIndex() const { return shownIndex; }
    bool isRemoveConfirmationShowing() const { return removeConfirmationShowing; }

    /** Adds an instance of the model (the plus menu's choice) and selects it. */
    void addInstanceOfModel (int menuResult);
    /** Carries out the row menu's choice (1 bypass or engage, 2 remove). */
    void rowMenuChosen (int row, int menuResult);
    /** The items of the row's menu, without showing it. */
    juce::PopupMenu createRowMenu (int row);

    ConfirmationLauncher confirmationLauncher = showConfirmationAsync;

private:
    void showAddMenu();
    void deleteShownEditor();

    SNStandaloneHost& host;
    bool diagnosticMode;
    SNButton addButton { {} }, removeButton { {} };
    juce::ListBox instanceList;
    juce::Component editorHolder;
    SNLookAndFeel lookAndFeel { 15.0f, 15.0f };
    // The shown instance's node, held for as long as its editor lives: the host may drop the
    // instance before its change message reaches us, and the editor's destructor still talks to
    // the processor. Declared before the editor so that it outlives it.
    juce::AudioProcessorGraph::Node::Ptr shownNode;
    std::unique_ptr<juce::Component> shownEditor;
    int shownIndex = -1;
    bool removeConfirmationShowing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNStandaloneContent)
};
