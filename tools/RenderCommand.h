#pragma once

#include <ostream>
#include <string>
#include <vector>

/** sonolve-render: processes an audio file through the program's instances, one per channel,
    with the timing of a live run, into a file of the same channel count, rate and sample
    format. Returns the process exit code: 0 done, 1 failed, 2 bad usage. Messages go to
    errors, one line each; the progress bar too. --help writes the usage to output.
*/
int runRenderCommand (const std::vector<std::string>& arguments, std::ostream& errors, std::ostream& output);
