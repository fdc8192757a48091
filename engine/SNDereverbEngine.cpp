/*
 * Runs a framed analysis over an audio stream and filters the stream by its results. process()
 * keeps the latest frameLength input samples in a ring and, after every hop of them, hands an
 * unrolled frame to the analysis, whose record is applied at that boundary or at a later point.
 * The analysis runs inline or on a shared pool thread, which receives frames through frameQueue
 * and answers through resultExchange, with stamps tying each result to its frame. A model must be
 * loaded before prepare() can succeed, and prepare() must succeed before process() filters
 * anything.
 */
#include "SNDereverbEngine.h"

#include <kiss_fft.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace pse
{

namespace
{
    // In hertz: 48000.005 still counts as 48000, 48000.5 does not.
    constexpr double kRateTolerance = 0.01;

    // The hop must be shorter than the frame, so consecutive frames always overlap, and the frame
    // must fit a queue slot.
    bool fitsTheQueue (int frameLength, int hop) noexcept
    {
        return frameLength >= 2 && frameLength <= FrameQueue::kMaxFrameLength && hop >= 1 && hop < frameLength;
    }
} // namespace

// The state is allocated by kiss_fft_alloc with no caller buffer, so it has to be released by the
// library's own function.
void SNDereverbEngine::FftDeleter::operator() (kiss_fft_state* state) const noexcept
{
    kiss_fft_free (state);
}

SNDereverbEngine::SNDereverbEngine (int numBands, int recordLength)
    : numMaskBands (std::clamp (numBands, 1, kMaxMaskBands)),
      recordSize (std::clamp (recordLength, 1, kMaxRecordSize))
{
    displayMask.reset (1.0f);
    frameQueue.clear();
    resultExchange.clear();
}

// Leaves the pool before the members are destroyed, since the pool's turns work on this object.
SNDereverbEngine::~SNDereverbEngine()
{
    stopWorker();
}

//==============================================================================================
bool SNDereverbEngine::loadModel (const void* data, std::size_t size)
{
    // The worker has to stop before clearModel() changes what the analysis works from. Both flags
    // drop at once, so a failed load leaves no usable engine, and even a successful one needs a
    // new prepare().
    stopWorker();
    prepared = false;
    modelLoaded = false;
    clearModel();

    if (data == nullptr || size == 0 || ! parseModel (static_cast<const std::uint8_t*> (data), size))
    {
        clearModel();
        return false;
    }

    // Activating the default rate gives reset() a checked geometry before the host has named a
    // sample rate; prepare() replaces it later.
    const int index = findConfiguration (kDefaultModelRate);
    const auto defaultGeometry = index >= 0 ? activateConfiguration (index) : FrameGeometry {};

    if (! fitsTheQueue (defaultGeometry.frameLength, defaultGeometry.hop))
    {
        clearModel();
        return false;
    }

    geometry = defaultGeometry;
    modelLoaded = true;
    reset();
    return true;
}

bool SNDereverbEngine::supportsSampleRate (double sampleRate) const
{
    if (! modelLoaded)
        return false;

    for (int i = 0; i < getNumConfigurations(); ++i)
        if (std::abs (sampleRate - (double) getConfigurationRate (i)) < kRateTolerance)
            return true;

    return false;
}

int SNDereverbEngine::findConfiguration (long rate) const
{
    for (int i = 0; i < getNumConfigurations(); ++i)
        if (getConfigurationRate (i) == rate)
            return i;

    return -1;
}

bool SNDereverbEngine::prepare (double sampleRate, int /*maximumBlockSize*/)
{
    stopWorker();
    prepared = false;

    // The upper bound also keeps the rounding below within the range of long.
    if (! modelLoaded || ! std::isfinite (sampleRate) || sampleRate <= 0.0 || sampleRate > 1.0e7)
        return false;

    const long rate = std::lround (sampleRate);
    if (std::abs (sampleRate - (double) rate) > kRateTolerance)
        return false;

    const int index = findConfiguration (rate);
    if (index < 0)
        return false;

    // The new geometry stays local until it passes the check, so the member never holds a frame
    // length the queue cannot take.
    const auto newGeometry = activateConfiguration (index);
    if (! fitsTheQueue (newGeometry.frameLength, newGeometry.hop))
        return false;

    geometry = newGeometry;
    preparedRate = rate;

    // The old state is freed before the new one is allocated. The 0 asks for a forward transform,
    // and a null result leaves the engine unprepared.
    fftState.reset();
    fftState.reset (kiss_fft_alloc (geometry.frameLength, 0, nullptr, nullptr));
    if (fftState == nullptr)
        return false;

    // workerActive is false since stopWorker() above, so this reset() does not restart the worker;
    // it starts only at the end, when everything it may touch is in place.
    reset();
    finishPrepare();
    prepared = true;

    if (useWorkerThread && ! workerRunning.load())
        startWorker();

    return true;
}

void SNDereverbEngine::reset()
{
    // The worker reads the queue and writes the exchange: never clear them under its feet.
    const bool restartWorker = workerActive;
    if (restartWorker)
        stopWorker();

    resetFraming();
    resetSignalState();

    if (restartWorker)
        startWorker();
}

void SNDereverbEngine::resetFraming() noexcept
{
    inputHistory.fill (0.0f);
    historyWritePos = 0;
    hopCounter = 0;

    frameQueue.clear();
    resultExchange.clear();
    hasPendingRecord = false;
    pendingRecordBlock = 0;
    samplesSinceReset = 0;
    // Stamps start at 1, so 0 in the two newest-stamp fields means none yet, and resultBehind
    // stays false at the first hop boundary.
    nextFrameStamp = 1;
    newestQueuedStamp = 0;
    newestAppliedStamp = 0;
    processCalls = 0;
    queuedInCall.fill (0);
    resultsApplied.store (0);
    resultsLate.store (0);
    droppedFrames.store (0);
    resultBehind.store (false);

    displayMask.reset (1.0f);
}

//==============================================================================================
void SNDereverbEngine::process (float* samples, int numSamples)
{
    if (samples == nullptr || numSamples <= 0)
        return;

    // A NaN, an infinity or an absurd value is a fault upstream, not signal. Let in, it would
    // stay in the filter states, the level trackers and the network's memory for good: it
    // enters as silence instead, so the output is never non-finite and carries on normally as
    // soon as the input does.
    for (int i = 0; i < numSamples; ++i)
        if (! (std::abs (samples[i]) <= kMaxInputMagnitude))
            samples[i] = 0.0f;

    // Until prepare() has succeeded, samples pass through with no change but the silencing above.
    if (! prepared || fftState == nullptr)
        return;

    // The history runs ahead of the filter: samples up to a hop boundary enter the history,
    // the filter bank then runs over all of them but the boundary sample itself with the old
    // coefficients, and the boundary sample is filtered after the new result is applied.
    int filterStart = 0;
    // With a hop of 4, hopCounter at 0 and ten samples, the boundaries are samples 3 and 7, so the
    // filter runs over 0 to 2, 3 to 6 and 7 to 9.
    int position = 0;

    // Counted before any frame is queued, so queuedInCall records the call that is now running.
    ++processCalls;
    if (workerActive && ! analyseInline)
    {
        // A record a bounce left waiting describes audio the worker has moved past: it is
        // never applied, now or when the host bounces again.
        hasPendingRecord = false;
        // Takes a finished result at the start of the call instead of leaving it until the next
        // hop boundary.
        if (applyResultsPromptly)
            applyFreshResult();
    }

    while (position < numSamples)
    {
        const int untilPrompt = samplesToPromptApplication (position);
        if (untilPrompt == 0)
        {
            // Samples before position still belong to the old coefficients, so they are filtered
            // first. With hasPendingRecord cleared, the next query returns the int maximum and the
            // loop moves on.
            filterSamples (samples + filterStart, position - filterStart);
            filterStart = position;
            applyResult (pendingRecord.data());
            hasPendingRecord = false;
            continue;
        }

        // At least 1, since hopCounter is below the hop, position is below numSamples and
        // untilPrompt is not 0 here; the loop therefore always advances.
        const int run = std::min ({ geometry.hop - hopCounter, numSamples - position, untilPrompt });

        for (int i = 0; i < run; ++i)
        {
            // The history takes each sample before filterSamples() has reached it, so the analysis
            // hears the unfiltered input.
            inputHistory[(size_t) historyWritePos] = analysisInput (samples[position + i]);
            if (++historyWritePos == geometry.frameLength)
                historyWritePos = 0;
        }

        position += run;
        hopCounter += run;

        if (hopCounter == geometry.hop)
        {
            hopCounter = 0;
            // When the boundary is the first sample of the call, the count passed to
            // filterSamples() is 0.
            const int boundarySample = position - 1;
            filterSamples (samples + filterStart, boundarySample - filterStart);
            filterStart = boundarySample;
            onHopBoundary (samplesSinceReset + (std::uint64_t) boundarySample);
        }
    }

    filterSamples (samples + filterStart, numSamples - filterStart);
    samplesSinceReset += (std::uint64_t) numSamples;
}

// Length of the glide in samples, from 1 up to one hop: 5 ms at 48000 Hz is 240, or the hop if
// that is shorter. The negated test sends NaN, zero and negative settings to a whole hop.
int SNDereverbEngine::getGlideLength() const noexcept
{
    if (! (glideMilliseconds > 0.0f))
        return geometry.hop;

    const auto samples = std::lround ((double) glideMilliseconds * 0.001 * (double) preparedRate);
    return (int) std::clamp (samples, 1L, (long) geometry.hop);
}

// With a block size of 512, samples 0 to 511 are block 0 and sample 512 opens block 1. Without a
// block size each sample is its own block, so any later boundary lies in a later block.
std::uint64_t SNDereverbEngine::lateResultsBlockOf (std::uint64_t sample) const noexcept
{
    return lateResultsBlockSize > 0 ? sample / (std::uint64_t) lateResultsBlockSize : sample;
}

// Tells process() how far it may run before the pending record is due, which is the first sample
// of the block after the record's own. For a record of block 0 and blocks of 512, sample 300 gives
// 212 and sample 512 gives 0. The int maximum means nothing is due.
int SNDereverbEngine::samplesToPromptApplication (int position) const noexcept
{
    if (! applyResultsPromptly || ! hasPendingRecord || lateResultsBlockSize <= 0)
        return std::numeric_limits<int>::max();

    const auto sample = samplesSinceReset + (std::uint64_t) position;
    if (lateResultsBlockOf (sample) > pendingRecordBlock)
        return 0;

    return (int) ((pendingRecordBlock + 1) * (std::uint64_t) lateResultsBlockSize - sample);
}

void SNDereverbEngine::applyFreshResult() noexcept
{
    std::uint64_t appliedStamp = 0;
    if (const float* record = resultExchange.takeFresh (appliedStamp))
    {
        applyResult (record);
        newestAppliedStamp = appliedStamp;

        // A result queued in call 7 is on time in call 8 and late from call 9 on. The slots are
        // reused in stamp order, so the lookup holds only while fewer than kQueuedCallSlots newer
        // stamps have been queued.
        const auto queuedIn = queuedInCall[(std::size_t) (appliedStamp % kQueuedCallSlots)];
        resultsApplied.fetch_add (1, std::memory_order_relaxed);
        if (processCalls > queuedIn + 1)
            resultsLate.fetch_add (1, std::memory_order_relaxed);
    }
}

void SNDereverbEngine::onHopBoundary (std::uint64_t boundarySample) noexcept
{
    // The history already holds the boundary sample, which becomes the newest sample of the frame.
    unrollHistory (frameScratch.data());

    if (! workerActive || analyseInline)
    {
        if (! applyResultsOneHopLate && ! analyseInline)
        {
            analyseFrame (frameScratch.data(), recordScratch.data());
            applyResult (recordScratch.data());
            return;
        }

        // A waiting result from this same block is overtaken by this frame's, never applied.
        const auto block = lateResultsBlockOf (boundarySample);
        // This must come before the analysis, which overwrites pendingRecord.
        if (hasPendingRecord && block > pendingRecordBlock)
            applyResult (pendingRecord.data());
        analyseFrame (frameScratch.data(), pendingRecord.data());
        hasPendingRecord = true;
        pendingRecordBlock = block;
        return;
    }

    // Fetched before the new frame is pushed, so the result applied here always stems from an
    // earlier frame.
    applyFreshResult();

    // newestQueuedStamp does not include the current frame yet, so this tells whether the last
    // frame queued before it is still unanswered.
    resultBehind.store (newestAppliedStamp < newestQueuedStamp, std::memory_order_relaxed);

    // A dropped frame uses up its stamp but leaves newestQueuedStamp alone; otherwise resultBehind
    // would wait for a result that never comes.
    const std::uint64_t stamp = nextFrameStamp++;
    if (frameQueue.push (frameScratch.data(), geometry.frameLength, stamp, FrameQueue::Clock::now()))
    {
        newestQueuedStamp = stamp;
        queuedInCall[(std::size_t) (stamp % kQueuedCallSlots)] = processCalls;
    }
    else
        droppedFrames.fetch_add (1);
}

// historyWritePos is the oldest sample, as it is the next to be overwritten. With 8 samples and
// position 3, entries 3 to 7 are copied first, then 0 to 2.
void SNDereverbEngine::unrollHistory (float* frame) const noexcept
{
    const int n = geometry.frameLength;
    const int olderPart = n - historyWritePos;
    std::copy_n (inputHistory.begin() + historyWritePos, olderPart, frame);
    std::copy_n (inputHistory.begin(), historyWritePos, frame + olderPart);
}

// Bypasses the queue and the exchange but overwrites the scratch buffers that onHopBoundary()
// uses, so it must not overlap process().
void SNDereverbEngine::analyseSilentFrame()
{
    std::fill_n (frameScratch.begin(), geometry.frameLength, 0.0f);
    analyseFrame (frameScratch.data(), recordScratch.data());
    applyResult (recordScratch.data());
}

//==============================================================================================
void SNDereverbEngine::publishDisplayMask (const float* gains) noexcept
{
    displayMask.write (gains, numMaskBands);
}

void SNDereverbEngine::copyGainMask (float* destination) const
{
    if (destination != nullptr)
        displayMask.read (destination, numMaskBands);
}

//==============================================================================================
void SNDereverbEngine::startWorker()
{
    // The pacing and the drop count belong to the worker once it has joined, so they are set
    // beforehand. Starting from the current count keeps earlier drops out of the next report.
    workerPacing = WorkerPacing {};
    droppedSeenByWorker = droppedFrames.load();
    workerRunning.store (true);

    if (launchWorkerThread())
    {
        workerActive = true;
        return;
    }

    // No worker: the engine stays prepared and analyses inline on the audio thread.
    workerRunning.store (false);
    workerActive = false;
}

bool SNDereverbEngine::launchWorkerThread()
{
    return AnalysisPool::shared().join (*this);
}

void SNDereverbEngine::stopWorker()
{
    workerActive = false;

    // The exchange makes repeated calls harmless: only the one that finds the flag set leaves the
    // pool.
    if (workerRunning.exchange (false))
        AnalysisPool::shared().leave (*this);
}

bool SNDereverbEngine::hasWaitingFrame() const noexcept
{
    return frameQueue.hasFrame();
}

void SNDereverbEngine::analyseWaitingFrames() noexcept
{
    std::uint64_t stamp = 0;
    FrameQueue::Clock::time_point queuedAt;

    // At most a queue's worth per turn: fed faster than real time, one engine could otherwise
    // keep a pool thread to itself.
    for (int taken = 0; taken < FrameQueue::kNumSlots - 1; ++taken)
    {
        const float* frame = frameQueue.front (stamp, queuedAt);
        if (frame == nullptr)
            break;

        workerPacing.frameQueued (queuedAt);
        // The frame is read in place in its queue slot, so pop() has to wait until the analysis is
        // done; the audio thread could otherwise refill the slot.
        analyseFrame (frame, workerRecord.data());
        frameQueue.pop();

        // The destination is asked for anew each time, because publish() swaps the writer's slot.
        std::copy_n (workerRecord.begin(), recordSize, resultExchange.writerRecord());
        resultExchange.publish (stamp);
        resultsPublished.fetch_add (1);
    }

    // Drops are counted on the audio thread but reported here, on the pool's. A count going from 3
    // to 5 is reported as 2 new and 5 in total.
    const std::uint64_t dropped = droppedFrames.load();
    if (dropped != droppedSeenByWorker)
    {
        if (onFramesDropped)
            onFramesDropped (dropped - droppedSeenByWorker, dropped);
        droppedSeenByWorker = dropped;
    }
}

// Rests on the pacing that analyseWaitingFrames() feeds with each frame's queueing time.
AnalysisPool::Clock::duration SNDereverbEngine::untilNextFrame (AnalysisPool::Clock::time_point now) const noexcept
{
    return workerPacing.sleepFor (now);
}

} // namespace pse
