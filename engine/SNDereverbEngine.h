#pragma once

#include "AnalysisPool.h"
#include "FrameQueue.h"
#include "ResultExchange.h"
#include "SequencedFloats.h"
#include "WorkerPacing.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

struct kiss_fft_state;

namespace pse
{

/** A voice-isolation engine: a zero-latency output filter bank retuned once per hop by an
    analysis of the most recent frame.

    Every input sample passes straight through the output filter bank. The engine also keeps the
    last N input samples; every H samples that window becomes an analysis frame, which is turned
    into a small result record (inline on the audio thread, or by the process's AnalysisPool,
    fed through a lock-free FrameQueue and answered through a lock-free ResultExchange).
    The record retunes the filter bank, whose coefficients then glide to their new targets.

    This class holds everything both engines share: framing, the worker and its hand-over, the
    display mask and the lifecycle. An engine supplies its model loader, its rate configurations
    and three signal hooks: analyseFrame, applyResult and filterSamples.

    Calling order: construct, set useWorkerThread, loadModel, prepare, process..., prepare again
    on every rate or device change, destroy. The owner serialises loadModel, prepare, reset and
    process (the processor's engine lock); copyGainMask, droppedFrames, resultsPublished and
    resultBehind are safe from any thread without it.

    Derived engines must call stopWorker() first thing in their destructor, so that the worker
    never runs a hook of a half-destroyed object.
*/
class SNDereverbEngine : private AnalysisPool::Member
{
public:
    static constexpr int kMaxFrameLength = FrameQueue::kMaxFrameLength;
    static constexpr int kMaxRecordSize = ResultExchange::kMaxRecordSize;
    static constexpr int kMaxMaskBands = 128;
    static constexpr int kMaxConfigurations = 16;
    static constexpr int kDefaultModelRate = 48000;

    virtual ~SNDereverbEngine();

    SNDereverbEngine (const SNDereverbEngine&) = delete;
    SNDereverbEngine& operator= (const SNDereverbEngine&) = delete;

    /** Parses a plaintext model. Stops the worker, leaves the engine unprepared, and on success
        makes the 48000 Hz configuration current and resets. A model without a 48000 Hz
        configuration is refused; a refused model leaves no part of itself behind.
        Message thread, before the engine is handed to the audio thread.
    */
    virtual bool loadModel (const void* data, std::size_t size);

    virtual bool isModelLoaded() const { return modelLoaded; }

    /** True when the model carries a configuration within 0.01 Hz of this rate. */
    virtual bool supportsSampleRate (double sampleRate) const;

    /** Selects the configuration for the rate, allocates what it needs, resets and, when
        useWorkerThread is set, starts the worker. Blocks of any length work afterwards; the
        maximum block size is not needed. Returns false (engine unprepared) with no model or
        no configuration for the rate. If the worker cannot be started the engine still
        prepares and analyses inline.
    */
    virtual bool prepare (double sampleRate, int maximumBlockSize);

    /** Clears all signal, analysis and hand-over state and brings the output to unity. */
    virtual void reset();

    /** Filters the samples in place. Non-finite samples and samples beyond kMaxInputMagnitude
        become silence first, prepared or not; otherwise untouched when the engine is not
        prepared. Audio thread: never allocates, locks or waits.
    */
    virtual void process (float* samples, int numSamples);

    /** 80 dB above full scale: no signal goes there, only faults. */
    static constexpr float kMaxInputMagnitude = 1.0e4f;

    virtual bool isPrepared() const { return prepared; }
    virtual int getLatencySamples() const { return 0; }
    virtual int getNumMaskBands() const { return numMaskBands; }
    virtual float getMaskBandCentreHz (int band) const = 0;

    /** Copies getNumMaskBands() linear gains of the display mask as one consistent snapshot.
        Any thread.
    */
    virtual void copyGainMask (float* destination) const;

    /** Strength of the isolation, 0 to 1.2; written by the processor before every process(). */
    float amount = 1.0f;

    /** When true, prepare() starts a worker thread for the analysis. */
    bool useWorkerThread = false;

    /** Without a worker: apply each frame's result at the next hop boundary instead of at once,
        exactly as a live worker that keeps up would. Offline rendering uses it to sound like a
        live run, the same way every time.
    */
    bool applyResultsOneHopLate = false;

    /** Set before process() while the host renders offline (a bounce): frames are analysed on
        the audio thread and applied one hop late, as without a worker with applyResultsOneHopLate,
        even while a worker runs, so that a bounce is the same every time and equals the
        renderer's output. Audio thread, between blocks; takes effect at the next hop boundary.
    */
    bool analyseInline = false;

    /** With results late: the device block size (samples) whose timing they imitate. In the
        program a worker's result can only arrive between two audio callbacks, so it takes
        effect at the first hop boundary of a later block than its frame's; of several waiting
        results only the newest is applied, as in the live exchange. Blocks are counted from
        reset(), whatever lengths process() is called with. 0: every hop boundary lies in a
        block of its own, so each result takes effect one hop after its frame.
    */
    int lateResultsBlockSize = 0;

    /** When true, a result takes effect as soon as the audio thread can see it instead of at the
        next hop boundary: with a worker, at the start of the first process() call after it was
        published; late inline, at the first sample of a later device block than its frame's
        (needs lateResultsBlockSize). A result then waits for a device block, not for a hop.
    */
    bool applyResultsPromptly = false;

    /** How long the coefficients glide to a new result's targets; 0, or anything longer than a
        hop, means one hop. A shorter glide puts a result in force sooner. Takes effect with the
        next result.
    */
    float glideMilliseconds = 0.0f;

    /** Frames dropped because the worker had fallen seven frames behind. */
    std::atomic<std::uint64_t> droppedFrames { 0 };

    /** Results the worker has published since construction (each one after its frame's analysis). */
    std::atomic<std::uint64_t> resultsPublished { 0 };

    /** Worker results that took effect, and of those the ones that came later than the start
        of the process() call after the one that queued their frame: the worker did not answer
        within a device block. */
    std::atomic<std::uint64_t> resultsApplied { 0 };
    std::atomic<std::uint64_t> resultsLate { 0 };

    /** Set at every hop in worker mode: the applied result is older than the newest queued frame. */
    std::atomic<bool> resultBehind { false };

    /** Called on the worker thread with (newly dropped, total) when droppedFrames has grown. */
    std::function<void (std::uint64_t, std::uint64_t)> onFramesDropped;

protected:
    /** Frame length N and hop H of a rate configuration. */
    struct FrameGeometry
    {
        int frameLength = 0;
        int hop = 0;
    };

    SNDereverbEngine (int numMaskBands, int recordSize);

    // Model hooks, called from loadModel and prepare with the worker stopped ------------------

    /** Parses and checks a plaintext model into the engine's configuration list and weights. */
    virtual bool parseModel (const std::uint8_t* data, std::size_t size) = 0;

    /** Forgets every configuration and weight. */
    virtual void clearModel() = 0;

    virtual int getNumConfigurations() const = 0;
    virtual int getConfigurationRate (int index) const = 0;

    /** Makes a configuration current (copying its tables; it may allocate) and returns its geometry. */
    virtual FrameGeometry activateConfiguration (int index) = 0;

    /** Clears analysis state and filter states and brings the output filter bank to unity. */
    virtual void resetSignalState() = 0;

    /** Runs once at the end of a successful prepare, after reset, before the worker starts. */
    virtual void finishPrepare() {}

    // Signal hooks ----------------------------------------------------------------------------

    /** The value that enters the analysis history for input sample x. Audio thread. */
    virtual float analysisInput (float x) { return x; }

    /** Frame of N samples, oldest first, to a result record of recordSize floats.
        Worker thread in worker mode, audio thread otherwise.
    */
    virtual void analyseFrame (const float* frame, float* record) = 0;

    /** Turns a result record into new filter targets and ramps, and publishes the display mask.
        Audio thread.
    */
    virtual void applyResult (const float* record) = 0;

    /** Runs the output filter bank over raw input samples, in place, advancing the ramps. Audio thread. */
    virtual void filterSamples (float* samples, int numSamples) = 0;

    // Services for engines --------------------------------------------------------------------

    /** Publishes getNumMaskBands() linear gains under the mask's sequence counter. Audio thread. */
    void publishDisplayMask (const float* gains) noexcept;

    /** Analyses a frame of N zeros and applies the result, as a warm-up. */
    void analyseSilentFrame();

    /** Stops and joins the worker, if one runs. */
    void stopWorker();

    /** Starts the worker (joins the analysis pool); false when it cannot. A seam for tests. */
    virtual bool launchWorkerThread();

    kiss_fft_state* getFftState() const noexcept { return fftState.get(); }
    FrameGeometry getGeometry() const noexcept { return geometry; }
    int getRecordSize() const noexcept { return recordSize; }

    /** The glide in samples at the prepared rate: 1 to one hop. */
    int getGlideLength() const noexcept;

private:
    // The worker, as a member of the analysis pool: one pool thread at a time runs these.
    bool hasWaitingFrame() const noexcept override;
    void analyseWaitingFrames() noexcept override;
    AnalysisPool::Clock::duration untilNextFrame (AnalysisPool::Clock::time_point now) const noexcept override;
    void startWorker();
    void resetFraming() noexcept;
    int findConfiguration (long rate) const;
    void onHopBoundary (std::uint64_t boundarySample) noexcept;
    std::uint64_t lateResultsBlockOf (std::uint64_t sample) const noexcept;
    int samplesToPromptApplication (int position) const noexcept;
    void applyFreshResult() noexcept;
    void unrollHistory (float* frame) const noexcept;

    struct FftDeleter
    {
        void operator() (kiss_fft_state* state) const noexcept;
    };

    const int numMaskBands;
    const int recordSize;

    bool modelLoaded = false;
    bool prepared = false;
    FrameGeometry geometry;
    long preparedRate = 0;
    std::unique_ptr<kiss_fft_state, FftDeleter> fftState;

    std::array<float, kMaxFrameLength> inputHistory {};
    int historyWritePos = 0;
    int hopCounter = 0;

    // Scratch for the audio thread: the unrolled frame and, inline, its result.
    std::array<float, kMaxFrameLength> frameScratch {};
    std::array<float, kMaxRecordSize> recordScratch {};

    // Inline with results late: the newest frame's result, waiting for a hop boundary in a
    // later block than its frame's.
    std::array<float, kMaxRecordSize> pendingRecord {};
    bool hasPendingRecord = false;
    std::uint64_t pendingRecordBlock = 0;
    std::uint64_t samplesSinceReset = 0;

    // Linear band gains for display, 1.0 = unchanged.
    SequencedFloats<kMaxMaskBands> displayMask;

    FrameQueue frameQueue;
    ResultExchange resultExchange;
    std::uint64_t nextFrameStamp = 1;
    // The process() call that queued each recent frame, by stamp: the queue holds fewer frames.
    static constexpr int kQueuedCallSlots = 2 * FrameQueue::kNumSlots;
    std::array<std::uint64_t, kQueuedCallSlots> queuedInCall {};
    std::uint64_t processCalls = 0;
    std::uint64_t newestQueuedStamp = 0;
    std::uint64_t newestAppliedStamp = 0;

    std::atomic<bool> workerRunning { false }; // a member of the analysis pool
    bool workerActive = false;

    // The worker's own state: whichever pool thread runs this engine uses it.
    WorkerPacing workerPacing;
    std::array<float, kMaxRecordSize> workerRecord {};
    std::uint64_t droppedSeenByWorker = 0;
};

} // namespace pse
