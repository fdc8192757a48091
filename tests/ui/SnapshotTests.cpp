// Pictures of every component, painted with the software renderer (no display needed), so a
// person can look at them: the editor, the diagnostic editor with a live signal, meters at
// several levels, the About box, and the buttons in every state. Written to the directory in
// SONOLVE_UI_SNAPSHOT_DIR, or to ui-snapshots in the build tree.

#include "MessageDispatch.h"
#include "SNAboutWindow.h"
#include "SNAudioProcessorEditor.h"
#include "SNEditor.h"
#include "SNIcons.h"
#include "SNLevelMeter.h"
#include "SNLoadingSplash.h"
#include "SNLookAndFeel.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
// The environment variable is looked up at each call and wins over the directory compiled in
// through the macro, so pictures can be redirected without a rebuild.
juce::File snapshotDirectory()
{
    if (const char* fromEnvironment = std::getenv ("SONOLVE_UI_SNAPSHOT_DIR"))
        return juce::File (fromEnvironment);
    return juce::File (SONOLVE_UI_SNAPSHOT_DIR);
}

/** Paints the component at the given scale over the window background. */
juce::Image snapshot (juce::Component& component, float scale = 1.0f)
{
    // Rounding gives whole pixels: a component 101 wide at scale 1.5 gets an image 152 wide. The
    // image starts cleared.
    juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) component.getWidth() * scale),
                       juce::roundToInt ((float) component.getHeight() * scale), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (Palette::background);
    // The transform makes the component draw itself larger, so text and curves at 2x gain real
    // detail instead of enlarged pixels.
    g.addTransform (juce::AffineTransform::scale (scale));
    component.paintEntireComponent (g, true);
    return image;
}

/** Writes the picture and reads it back, so a test fails when nothing usable was written. */
void writePng (const juce::Image& image, const juce::String& name)
{
    const auto directory = snapshotDirectory();
    // A failed ASSERT returns from this function alone. The calling test is marked as failed but
    // carries on with its next picture.
    ASSERT_TRUE (directory.createDirectory());
    const auto file = directory.getChildFile (name + ".png");
    // A FileOutputStream on an existing file starts at its end, so without this a second run would
    // append the new PNG behind the old one.
    file.deleteFile();
    {
        // The inner scope closes the stream, which flushes it, before the file is read back below.
        juce::FileOutputStream stream (file);
        ASSERT_TRUE (stream.openedOk());
        juce::PNGImageFormat png;
        ASSERT_TRUE (png.writeImageToStream (image, stream));
    }
    const auto readBack = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (readBack.isValid()) << file.getFullPathName();
    // This compares size, not pixels; whether the picture looks right is left to the person
    // viewing it.
    EXPECT_EQ (readBack.getBounds(), image.getBounds());
}

/** Something like a voice in a room with a fan: a gliding harmonic tone with three formants,
    spoken in syllables, a feedback echo for the room's tail, and a steady noise floor. */
class RoomVoice
{
public:
    // The echo buffer's length is the delay: 37 ms, about 1776 samples at 48 kHz. The rate must be
    // high enough to give at least one sample, since next() takes the position modulo this length.
    explicit RoomVoice (double rate) : sampleRate (rate), echo ((size_t) (0.037 * rate), 0.0f) {}

    float next()
    {
        const double t = (double) sampleCount++ / sampleRate;
        const double pitch = 140.0 + 4.0 * std::sin (2.0 * juce::MathConstants<double>::pi * 5.0 * t);
        // The phase is summed in cycles, sample by sample, because the pitch glides between 136
        // and 144 Hz. Computing it as pitch times t would bend the tone further and further as t
        // grows.
        phase += pitch / sampleRate;

        double voice = 0.0;
        for (int harmonic = 1; harmonic <= 40; ++harmonic)
        {
            const double hz = harmonic * pitch;
            // Stops short of half the sample rate, where harmonics would alias. At 48 kHz the
            // limit is 21600 Hz and the 40th harmonic stays below 5800 Hz, so the loop runs to its
            // end; at 8 kHz it would break above 3600 Hz, after about 25 harmonics.
            if (hz > 0.45 * sampleRate)
                break;
            double formants = 0.0;
            for (const auto& [centre, width] : { std::pair (500.0, 120.0), std::pair (1500.0, 200.0), std::pair (2600.0, 300.0) })
                formants += std::exp (-0.5 * std::pow ((hz - centre) / width, 2.0));
            // The 0.15 keeps harmonics between the formants audible, and dividing by the harmonic
            // number makes the spectrum fall towards high frequencies.
            voice += (0.15 + formants) / harmonic * std::sin (2.0 * juce::MathConstants<double>::pi * harmonic * phase);
        }

        // A raised cosine, 3.5 syllables a second: silent at t = 0, full after about 143 ms,
        // silent again after about 286 ms. The gaps are what let the echo and the noise show.
        const double syllables = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * 3.5 * t);
        const float dry = (float) (1.1 * voice * syllables);

        // The slot holds the output from one buffer length ago. Writing the wet sample back, not
        // the dry one, makes the echo repeat: each pass is 0.6 times the last, about 4.4 dB down,
        // so the tail falls 60 dB in roughly half a second.
        auto& delayed = echo[echoPosition];
        const float wet = dry + 0.6f * delayed;
        delayed = wet;
        echoPosition = (echoPosition + 1) % echo.size();

        return 0.7f * wet + 0.01f * (random.nextFloat() * 2.0f - 1.0f);
    }

private:
    double sampleRate;
    juce::int64 sampleCount = 0;
    double phase = 0.0;
    std::vector<float> echo;
    size_t echoPosition = 0;
    // The fixed seed repeats the same noise for each new voice, so pictures from different runs
    // are fed the same input.
    juce::Random random { 20261212 };
};

/** Plays the signal through the processor in real time, so the engine's worker keeps up. */
void play (SNAudioProcessor& processor, RoomVoice& voice, double seconds, const std::function<void()>& everyFewBlocks)
{
    constexpr int blockSize = 256;
    // The fraction is dropped: 0.5 s is 93.75 blocks, so 93 are played.
    const int blocks = (int) (seconds * 48000.0 / blockSize);
    juce::AudioBuffer<float> buffer (1, blockSize);
    juce::MidiBuffer midi;

    for (int block = 0; block < blocks; ++block)
    {
        // The buffer is refilled for each block because processBlock works in place and may have
        // overwritten it.
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (0, i, voice.next());
        processor.processBlock (buffer, midi);
        // 256 samples at 48 kHz last 5.333 ms. The sleep comes on top of the processing time, so
        // playback runs slightly slower than real time, not faster.
        std::this_thread::sleep_for (std::chrono::microseconds (5333));
        // Six blocks are 32 ms, so the callback comes about 31 times a second, like a display
        // timer. It runs on the calling thread, between two blocks.
        if (block % 6 == 5)
            everyFewBlocks();
    }
}

/** A pass-through engine with a made-up but plausible mask: the speech range kept, the rest
    lowered, everything lowered further between syllables. The shipped models may be neutral
    (a flat mask); this one shows how a working mask is drawn. */
class ShapedMaskEngine : public PassThroughEngine
{
public:
    ShapedMaskEngine() : PassThroughEngine (128)
    {
        const auto model = writeModel ({ { 48000, 1024, 256 } });
        loadModel (model.data(), model.size());
    }

    // The worker has to stop here, while this class's analyseFrame still exists. By the time the
    // base destructor runs, the override is gone and a late call would no longer reach it.
    ~ShapedMaskEngine() override { stopWorker(); }

protected:
    void analyseFrame (const float* frame, float* record) override
    {
        const int length = getGeometry().frameLength;
        double energy = 0.0;
        for (int i = 0; i < length; ++i)
            energy += (double) frame[i] * frame[i];
        // The small constant keeps the logarithm finite: a silent frame gives -120 dB instead of
        // minus infinity.
        const double levelDb = 10.0 * std::log10 (energy / length + 1.0e-12);
        // Maps -40 dB and below to 0 and -15 dB and above to 1. A frame at -27.5 dB gives 0.5,
        // which lowers the whole mask by 7.5 dB below.
        const double openness = juce::jlimit (0.0, 1.0, (levelDb + 40.0) / 25.0);

        for (int band = 0; band < getNumMaskBands(); ++band)
        {
            const double octaves = std::log2 (getMaskBandCentreHz (band) / 1000.0);
            // A bell over octaves from 1 kHz: -3 dB at the centre, about -10 dB at 1.3 octaves to
            // either side, and towards -21 dB far away.
            const double shapeDb = -3.0 - 18.0 * (1.0 - std::exp (-0.5 * std::pow (octaves / 1.3, 2.0)));
            const double rippleDb = 2.0 * std::sin (band * 0.45);
            // The decibels are summed and turned into a linear gain. With the ripple the result
            // lies between -38 dB (about 0.013) and -1 dB (about 0.89), so the mask never boosts.
            record[band] = (float) std::pow (10.0, (shapeDb + rippleDb - 15.0 * (1.0 - openness)) / 20.0);
        }
    }
};

void paintCell (juce::Graphics& g, juce::Rectangle<int> cell, const std::function<void (juce::Graphics&)>& paint)
{
    juce::Graphics::ScopedSaveState state (g);
    // The clip is set before the origin moves because the cell is given in the sheet's
    // coordinates. Afterwards the painter draws from (0, 0) and cannot spill into a neighbour; the
    // saved state undoes both.
    g.reduceClipRegion (cell);
    g.setOrigin (cell.getPosition());
    paint (g);
}
} // namespace

//==============================================================================================
TEST (Snapshots, Editor)
{
    SNAudioProcessor processor (DereverbModel::Full);
    processor.prepareToPlay (48000.0, 256);
    SNEditor editor (processor);
    processor.inputChannelName = "In 3 (Vocal)";
    processor.outputChannelName = "Out 3";
    // Change messages are delivered asynchronously, so the queue is dispatched by hand to let the
    // editor pick up the channel names before it is painted.
    processor.sendChangeMessage();
    dispatchPendingMessages();
    processor.amountParam->setValueNotifyingHost (processor.amountParam->convertTo0to1 (0.85f));

    RoomVoice voice (48000.0);
    // This thread is busy inside play, so the meters' timer callbacks are called directly to move
    // them along with the signal.
    play (processor, voice, 0.5, [&] {
        editor.getInputMeter().timerCallback();
        editor.getOutputMeter().timerCallback();
    });

    writePng (snapshot (editor), "editor");
    writePng (snapshot (editor, 2.0f), "editor@2x");

    processor.bypassParam->setValueNotifyingHost (1.0f);
    ASSERT_TRUE (processor.setModel (DereverbModel::Lite, false));
    // Delivers the notices of the bypass and model changes, so that the selector and the picture
    // below show the new state.
    dispatchPendingMessages();
    EXPECT_EQ (editor.getModelSelector().getSelectedId(), 2);
    writePng (snapshot (editor), "editor-bypassed-lite");
    processor.releaseResources();
}

TEST (Snapshots, DiagnosticEditorWithALiveSignal)
{
    for (const auto model : kDereverbModels)
    {
        SNAudioProcessor processor (model);
        processor.prepareToPlay (48000.0, 256);
        SNAudioProcessorEditor editor (processor);

        RoomVoice voice (48000.0);
        play (processor, voice, 1.2, [&] { editor.getDisplay().timerCallback(); });

        const juce::String name = model == DereverbModel::Full ? "diagnostic-editor-full" : "diagnostic-editor-lite";
        writePng (snapshot (editor), name);

        if (model == DereverbModel::Full)
        {
            // No more audio is played for this picture; the display's own callback is run once so
            // it can take up the bypass state.
            processor.bypassParam->setValueNotifyingHost (1.0f);
            editor.getDisplay().timerCallback();
            writePng (snapshot (editor), "diagnostic-editor-bypassed");
        }
    }
}

TEST (Snapshots, DiagnosticEditorWithAShapedMask)
{
    // The factory ignores the requested variant and hands out the shaped engine for either one.
    SNAudioProcessor processor (DereverbModel::Full, [] (DereverbModel) { return std::unique_ptr<pse::SNDereverbEngine> (std::make_unique<ShapedMaskEngine>()); });
    processor.prepareToPlay (48000.0, 256);
    SNAudioProcessorEditor editor (processor);

    RoomVoice voice (48000.0);
    play (processor, voice, 0.6, [&] { editor.getDisplay().timerCallback(); });
    const auto& mask = editor.getDisplay().getMaskGains();
    // Guards against a picture of a flat mask: at least one band must be below half gain, about -6
    // dB. Bands far from 1 kHz go well below that even when the voice is loud.
    EXPECT_LT (*std::min_element (mask.begin(), mask.end()), 0.5f);
    writePng (snapshot (editor), "diagnostic-editor-shaped-mask");
    writePng (snapshot (editor, 2.0f), "diagnostic-editor-shaped-mask@2x");
}

TEST (Snapshots, MetersAtSeveralLevels)
{
    // Each pair: a steady level, after a louder peak where the hold shows above the bar.
    struct Level
    {
        float steadyDb, peakDb;
    };
    // clang-format off
    const Level levels[] = { { -80.0f, -80.0f }, { -40.0f, -40.0f }, { -24.0f, -12.0f }, { -18.0f, -18.0f },
                             { -9.0f, -4.0f },   { -3.0f, -3.0f },   { 0.0f, 0.0f } };
    // clang-format on

    constexpr int meterWidth = 54, meterHeight = 296, pairWidth = 2 * meterWidth + 10;
    juce::Image strip (juce::Image::ARGB, pairWidth * (int) std::size (levels), meterHeight, true, juce::SoftwareImageType());
    juce::Graphics g (strip);
    g.fillAll (Palette::background);

    for (size_t i = 0; i < std::size (levels); ++i)
    {
        // A new processor and new meters for each level keep a held peak from one pair out of the
        // next.
        ProbedProcessor probed;
        SNLevelMeter input (probed.processor, true);
        SNLevelMeter output (probed.processor, false);
        input.setSize (meterWidth, meterHeight);
        output.setSize (meterWidth, meterHeight);

        // The peak block is read once by both meters before the steady block follows. Swapping the
        // two blocks would leave the bar at the peak's level.
        processSamples (probed.processor, blockAtLevel (levels[i].peakDb));
        input.timerCallback();
        output.timerCallback();
        processSamples (probed.processor, blockAtLevel (levels[i].steadyDb));
        // Thirty ticks without further audio give the bars time to settle towards the steady
        // level.
        for (int tick = 0; tick < 30; ++tick)
        {
            input.timerCallback();
            output.timerCallback();
        }

        // A pair takes 118 pixels: two meters of 54 side by side and a gap of 10. The third pair
        // therefore starts at x = 236.
        const int x = (int) i * pairWidth;
        paintCell (g, { x, 0, meterWidth, meterHeight }, [&] (juce::Graphics& cell) { input.paintEntireComponent (cell, true); });
        paintCell (g, { x + meterWidth, 0, meterWidth, meterHeight }, [&] (juce::Graphics& cell) { output.paintEntireComponent (cell, true); });
    }

    writePng (strip, "meters");
    // The finished strip is enlarged instead of painted again, and the low quality setting keeps
    // pixel edges hard for close inspection.
    writePng (strip.rescaled (strip.getWidth() * 2, strip.getHeight() * 2, juce::Graphics::lowResamplingQuality), "meters@2x");
}

TEST (Snapshots, AboutBox)
{
    // Declared before the processor so that it outlives it: the factory from make() captures a
    // pointer to this object.
    PlaceholderEngines engines;
    SNAudioProcessor processor (DereverbModel::Full, engines.make());
    SNAboutWindow about (processor);
    writePng (snapshot (about), "about");
    writePng (snapshot (about, 2.0f), "about@2x");
}

TEST (Snapshots, LoadingSplash)
{
    SNLoadingSplash splash;
    splash.setProgress (0, 200);
    EXPECT_EQ (splash.getText(), "Loading instances: 0 of 200");
    splash.setProgress (73, 200);
    EXPECT_EQ (splash.getText(), "Loading instances: 73 of 200");
    EXPECT_FLOAT_EQ (splash.getFraction(), 0.365f);
    writePng (snapshot (splash, 2.0f), "loading-splash@2x");
}

TEST (Snapshots, ButtonsInEveryState)
{
    struct Look
    {
        const char* text;
        SNIcons::Icon icon;
        // When false, the icon above is ignored, as for "Close", and the button shows text alone.
        bool withIcon;
        int width, height, inset;
    };
    // clang-format off
    const Look looks[] = {
        { "", SNIcons::Icon::plus, true, 30, 30, 4 },        { "", SNIcons::Icon::minus, true, 30, 30, 4 },
        { "", SNIcons::Icon::info, true, 20, 20, 2 },        { "", SNIcons::Icon::gear, true, 30, 30, 3 },
        { "Close", SNIcons::Icon::tick, false, 68, 28, 4 },   { "Add Instance", SNIcons::Icon::plus, true, 120, 30, 6 },
    };
    // clang-format on
    struct State
    {
        bool enabled, over, down;
    };
    // In order: at rest, hovered, pressed and disabled, one column each.
    const State states[] = { { true, false, false }, { true, true, false }, { true, true, true }, { false, false, false } };

    constexpr int cellWidth = 140, cellHeight = 44, switchHeight = 44;
    SNLookAndFeel look (15.0f, 15.0f);
    // Four columns of 140 give 560 pixels. Six rows of 44, two switches of 44 and 70 for the combo
    // boxes and menu give 422.
    juce::Image sheet (juce::Image::ARGB, cellWidth * (int) std::size (states), cellHeight * (int) std::size (looks) + 2 * switchHeight + 70,
                       true, juce::SoftwareImageType());
    juce::Graphics g (sheet);
    g.fillAll (Palette::background);

    for (size_t row = 0; row < std::size (looks); ++row)
    {
        for (size_t column = 0; column < std::size (states); ++column)
        {
            SNButton button ({});
            button.setButtonText (looks[row].text);
            if (looks[row].withIcon)
                button.setIcon (SNIcons::create (looks[row].icon));
            button.setIconInset (looks[row].inset);
            button.setSize (looks[row].width, looks[row].height);
            button.setEnabled (states[column].enabled);

            const juce::Rectangle<int> cell ((int) column * cellWidth + 10, (int) row * cellHeight + 7, looks[row].width, looks[row].height);
            // paintButton is called directly because it takes hover and press as arguments, so no
            // mouse has to be simulated. The disabled state comes from the component itself.
            paintCell (g, cell, [&] (juce::Graphics& c) { button.paintButton (c, states[column].over, states[column].down); });
        }
    }

    // The switch off and on, and a combo box closed.
    int y = cellHeight * (int) std::size (looks);
    for (const bool on : { false, true })
    {
        SNToggleButton toggle ("Bypassed", "Engaged");
        toggle.setSize (230, 30);
        toggle.setToggleState (on, juce::dontSendNotification);
        paintCell (g, { 10, y + 7, 230, 30 }, [&] (juce::Graphics& c) { toggle.paintEntireComponent (c, true); });
        y += switchHeight;
    }

    juce::ComboBox box;
    // The box borrows the look and feel without owning it, so it is detached again before the two
    // go out of scope.
    box.setLookAndFeel (&look);
    box.addItem ("Full", 1);
    box.addItem ("Lite", 2);
    box.setSelectedId (1, juce::dontSendNotification);
    box.setSize (120, 26);
    paintCell (g, { 10, y + 7, 120, 26 }, [&] (juce::Graphics& c) { box.paintEntireComponent (c, true); });
    box.setEnabled (false);
    paintCell (g, { 150, y + 7, 120, 26 }, [&] (juce::Graphics& c) { box.paintEntireComponent (c, true); });
    box.setLookAndFeel (nullptr);

    // A model menu as the look and feel draws it: the running model ticked, the other hovered.
    const juce::Rectangle<int> menu (300, y + 2, 140, 2 * 24 + 8);
    g.setColour (look.findColour (juce::PopupMenu::backgroundColourId));
    g.fillRect (menu);
    // The rows are drawn straight into the sheet because a real popup menu would open a window of
    // its own. The flags are separator, active, highlighted, ticked and submenu.
    look.drawPopupMenuItem (g, { menu.getX(), menu.getY() + 4, menu.getWidth(), 24 }, false, true, false, true, false,
                            "Full", {}, nullptr, nullptr);
    look.drawPopupMenuItem (g, { menu.getX(), menu.getY() + 28, menu.getWidth(), 24 }, false, true, true, false, false,
                            "Lite", {}, nullptr, nullptr);

    writePng (sheet, "buttons");
    writePng (sheet.rescaled (sheet.getWidth() * 2, sheet.getHeight() * 2, juce::Graphics::lowResamplingQuality), "buttons@2x");
}
