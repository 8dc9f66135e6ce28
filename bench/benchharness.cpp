/*
 * Runs a stage untimed for warm-up, then repeatedly against a steady clock, and reduces the times
 * to their median. Memory comes from Linux's per-process status: the resident size before the
 * first run is subtracted from the high-water mark after the last. Where /proc cannot be read, the
 * peak is reported as 0.
 */
#include "benchharness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace BenchHarness {

namespace {

// Linux keeps the resident high-water mark in /proc/self/status; writing 5 to
// clear_refs resets it to the current resident size.
double statusFieldMb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the whole field name match. The value is in kB: "VmRSS:   20480 kB" gives
    // 20.0, as atof skips the blanks and stops at the unit.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atof(line.c_str() + prefix.size()) / 1024.0;
    }
    return 0.0;
}

void resetPeakResident()
{
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
}

} // namespace

Measurement measure(const std::function<void()> &stage, const Options &options)
{
    // Has to precede the warm-ups; otherwise the mark could still hold the peak of an earlier
    // stage.
    resetPeakResident();
    const double residentBefore = statusFieldMb("VmRSS");

    for (int i = 0; i < options.warmups; ++i)
        stage();

    std::vector<double> times;
    times.reserve(std::max(1, options.repetitions));
    // At least one timed run, since the median below needs an element.
    for (int i = 0; i < std::max(1, options.repetitions); ++i) {
        const auto start = std::chrono::steady_clock::now();
        stage();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());

    Measurement measurement;
    // Five times give the third of the sorted values, four the mean of the second and third.
    const size_t middle = times.size() / 2;
    measurement.medianMs = times.size() % 2 ? times[middle] : 0.5 * (times[middle - 1] + times[middle]);
    measurement.peakMb = std::max(0.0, statusFieldMb("VmHWM") - residentBefore);
    return measurement;
}

void printResult(const std::string &stage, const Measurement &ours, const Measurement &reference,
                 const std::string &extraFields)
{
    const double ratio = reference.medianMs > 0.0 ? ours.medianMs / reference.medianMs : 0.0;
    std::printf("RESULT stage=%s ratio=%.3f ours_ms=%.3f ref_ms=%.3f ours_peak_mb=%.1f ref_peak_mb=%.1f%s%s\n",
                stage.c_str(), ratio, ours.medianMs, reference.medianMs, ours.peakMb, reference.peakMb,
                extraFields.empty() ? "" : " ", extraFields.c_str());
    std::fflush(stdout);
}

std::string samplesDir()
{
    const char *fromEnvironment = std::getenv("KESTRUNE_SAMPLES_DIR");
    // A variable that is set but empty counts as unset.
    return fromEnvironment && *fromEnvironment ? fromEnvironment : KESTRUNE_SOURCE_SAMPLES_DIR;
}

} // namespace BenchHarness
