#include "MessageDispatch.h"
#include "SNAboutWindow.h"
#include "SNEditor.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
juce::DialogWindow* findOpenDialog()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* dialog = dynamic_cast<juce::DialogWindow*> (desktop.getComponent (i)))
            return dialog;
    return nullptr;
}

/** The program, a JUCE application, runs with JUCE's X error handler, which logs and goes on;
    a test process is not one, and Xlib's default handler would end it on the first harmless
    error (a bare virtual display has no window manager, so some window-manager atoms are
    missing). Install a handler that goes on, as the program's does. */
void ignoreXErrorsLikeTheProgram()
{
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);
    if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD))
        if (auto setHandler = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
            setHandler ([] (void*, void*) { return 0; });
}

bool hasDisplay()
{
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        return false;
    ignoreXErrorsLikeTheProgram();
    return true;
}

/** Lets the dialog's asynchronous opening, closing and deletion happen. */
void settle()
{
    for (int round = 0; round < 20; ++round)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (5);
    }
}
} // namespace

//==============================================================================================
TEST (AboutBox, LayoutAtItsSize)
{
    PlaceholderEngines engines;
    SNAudioProcessor processor (DereverbModel::Full, engines.make());
    SNAboutWindow about (processor);
    ASSERT_EQ (about.getBounds(), juce::Rectangle<int> (0, 0, 380, 300));

    EXPECT_EQ (about.getTitleLabel().getBounds(), juce::Rectangle<int> (24, 18, 332, 34));
    EXPECT_EQ (about.getVersionLabel().getBounds(), juce::Rectangle<int> (24, 52, 332, 22));
    EXPECT_EQ (about.getMakerLabel().getBounds(), juce::Rectangle<int> (24, 74, 332, 22));
    EXPECT_EQ (about.getWebsiteLink().getBounds(), juce::Rectangle<int> (24, 96, 332, 22));
    EXPECT_EQ (about.getCloseButton().getBounds(), juce::Rectangle<int> (156, 254, 68, 28));

    // Too small for its rows: they shrink to nothing from the bottom up, none goes negative.
    about.setSize (120, 80);
    EXPECT_EQ (about.getTitleLabel().getHeight(), 2);
    EXPECT_EQ (about.getVersionLabel().getHeight(), 0);
    for (auto* child : about.getChildren())
        EXPECT_GE (child->getHeight(), 0);
}

TEST (AboutBox, TextsAndLink)
{
    PlaceholderEngines engines;
    SNAudioProcessor processor (DereverbModel::Full, engines.make());
    SNAboutWindow about (processor);

    EXPECT_EQ (about.getTitleLabel().getText(), "Sonolve");
    EXPECT_TRUE (about.getTitleLabel().getFont().isBold());
    EXPECT_EQ (about.getVersionLabel().getText(), "Version 1.0.5");
    EXPECT_EQ (about.getMakerLabel().getText(), "Brightfern");
    const auto makerStyle = about.getMakerLabel().getFont().getTypefacePtr()->getStyle();
    EXPECT_TRUE (makerStyle.containsIgnoreCase ("Italic") || makerStyle.containsIgnoreCase ("Oblique")) << makerStyle;

    auto& link = about.getWebsiteLink();
    EXPECT_FALSE (link.getButtonText().startsWith ("http"));
    EXPECT_EQ (link.getURL().toString (false), "https://" + link.getButtonText());
    EXPECT_EQ (link.findColour (juce::HyperlinkButton::textColourId), Palette::accent);

    EXPECT_EQ (about.getCloseButton().getButtonText(), "Close");
    EXPECT_FALSE (about.getCloseButton().hasIcon());
    EXPECT_EQ (about.getCloseButton().getIconInset(), 4);
}

//==============================================================================================
// These need a window system; ctest runs them under a virtual display.
TEST (AboutDialog, OpensCentredAndCloseEndsIt)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";

    PlaceholderEngines engines;
    SNAudioProcessor processor (DereverbModel::Full, engines.make());
    juce::Component owner;
    owner.setBounds (100, 100, 420, 380);
    owner.addToDesktop (0);
    owner.setVisible (true);

    showAboutBox (owner, processor);
    settle();
    auto* dialog = findOpenDialog();
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "About");
    EXPECT_TRUE (dialog->isCurrentlyModal());
    EXPECT_FALSE (dialog->isResizable());
    auto* about = dynamic_cast<SNAboutWindow*> (dialog->getContentComponent());
    ASSERT_NE (about, nullptr);
    // Without a window manager no native frame is drawn and the content fills the whole window,
    // which JUCE sized for the box plus the frame it expected: at least the box's own size.
    EXPECT_GE (about->getWidth(), 380);
    EXPECT_GE (about->getHeight(), 300);
    EXPECT_NEAR (dialog->getScreenBounds().getCentreX(), owner.getScreenBounds().getCentreX(), 2);

    about->getCloseButton().triggerClick();
    settle();
    EXPECT_EQ (findOpenDialog(), nullptr);
}

TEST (AboutDialog, EscapeClosesIt)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";

    PlaceholderEngines engines;
    SNAudioProcessor processor (DereverbModel::Full, engines.make());
    juce::Component owner;
    owner.setBounds (100, 100, 420, 380);

    showAboutBox (owner, processor);
    settle();
    auto* dialog = findOpenDialog();
    ASSERT_NE (dialog, nullptr);

    static_cast<juce::Component*> (dialog)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    settle();
    EXPECT_EQ (findOpenDialog(), nullptr);
}

TEST (AboutDialog, EditorsAboutButtonOpensIt)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";

    PlaceholderEngines engines;
    SNAudioProcessor processor (DereverbModel::Full, engines.make());
    SNEditor editor (processor);

    editor.getAboutButton().triggerClick();
    settle();
    auto* dialog = findOpenDialog();
    ASSERT_NE (dialog, nullptr);
    ASSERT_NE (dynamic_cast<SNAboutWindow*> (dialog->getContentComponent()), nullptr);

    dialog->exitModalState (0);
    settle();
    EXPECT_EQ (findOpenDialog(), nullptr);
}
