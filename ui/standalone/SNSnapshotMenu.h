#pragma once

#include "SNButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class SNStandaloneHost;

/** The title bar's snapshot button and its menu: store the instances' settings as a new
    snapshot (a small dialog asks for its number and an optional name) or over a stored one,
    recall one, delete one. A recall that leaves instances out says which. */
class SNSnapshotMenu : public SNButton
{
public:
    explicit SNSnapshotMenu (SNStandaloneHost& host);

    /** The menu as it stands: ids kStoreNew, then kRecall + n, kStoreOver + n and kDelete + n. */
    juce::PopupMenu buildMenu() const;
    /** Carries out a menu choice (0: none). */
    void menuChosen (int id);

    /** What the store dialog does with its two fields; "" when stored, else the reason, which the
        dialog then shows. */
    juce::String storeFromDialog (const juce::String& numberText, const juce::String& name);
    /** The lowest number no snapshot has (0 when all are taken). */
    int firstFreeNumber() const;

    static constexpr int kStoreNew = 1, kRecall = 1000, kStoreOver = 2000, kDelete = 3000;

    /** How the menu tells the user something: a message box, or a stand-in for checks. */
    std::function<void (const juce::String& title, const juce::String& message)> tell;
    /** How the store dialog is shown: an alert window with the two fields, or a stand-in. */
    std::function<void (int suggestedNumber)> askForNewSnapshot;

private:
    void clicked() override;
    void showStoreDialog (int suggestedNumber);

    SNStandaloneHost& host;
};
