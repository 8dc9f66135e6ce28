#pragma once

#include <functional>
#include <string>

/// Times one stage: warm-up runs, then repetitions; reports the median and the peak
/// memory the stage added to the process.
namespace BenchHarness {

struct Measurement
{
    double medianMs = 0.0;
    double peakMb = 0.0; ///< resident memory above the level at the start of the stage
};

struct Options
{
    int warmups = 1;
    int repetitions = 5;
};

/// Runs stage warmups + repetitions times. The peak is that of the whole measurement, so
/// a stage that keeps memory across calls shows it.
Measurement measure(const std::function<void()> &stage, const Options &options = {});

/// Prints the closing line of a comparison:
/// RESULT stage=<name> ratio=<ours/ref> ours_ms=.. ref_ms=.. ours_peak_mb=.. ref_peak_mb=.. [extra]
void printResult(const std::string &stage, const Measurement &ours, const Measurement &reference,
                 const std::string &extraFields = {});

/// The folder of bundled sample data.
std::string samplesDir();

} // namespace BenchHarness
