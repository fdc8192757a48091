#pragma once

#include "SNDereverbEngine.h"

#include <algorithm>
#include <vector>

/** An engine whose analysis records can be captured, or replaced by given records.

    Replacing them runs only the output filter path: fed with the records captured from a
    mixture, a copy of the engine filters any other signal (a component of that mixture) along
    exactly the mixture's coefficient trajectory; fed with ideal records, it shows the best the
    filter bank can do. For measurement only, never for live audio (it allocates as it records).
*/
template <class Engine>
class RecordTapEngine : public Engine
{
public:
    ~RecordTapEngine() override { this->stopWorker(); }

    /** Every record the engine applies from now on is appended here (frame order). */
    std::vector<float>* capturedRecords = nullptr;

    /** When set, these records replace the analysis, one per analysed frame (the last repeats). */
    const std::vector<float>* givenRecords = nullptr;

    int recordSize() const { return this->getRecordSize(); }

protected:
    void analyseFrame (const float* frame, float* record) override
    {
        const auto size = (std::size_t) this->getRecordSize();

        if (givenRecords != nullptr && givenRecords->size() >= size)
        {
            const std::size_t available = givenRecords->size() / size;
            const std::size_t index = std::min (nextGiven++, available - 1);
            std::copy_n (givenRecords->begin() + (std::ptrdiff_t) (index * size), size, record);
        }
        else
        {
            Engine::analyseFrame (frame, record);
        }

        if (capturedRecords != nullptr)
            capturedRecords->insert (capturedRecords->end(), record, record + size);
    }

private:
    std::size_t nextGiven = 0;
};
