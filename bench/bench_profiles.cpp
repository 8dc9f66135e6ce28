// Cost of the uncached profile functions: every call reads and parses all built-in profile
// resources. OpenCV's stitching module has no camera profiles, so the reference here is one
// FisheyeProfile::loadProfiles call and the ratio says what an identification adds to it.
#include "benchharness.h"
#include "fisheyeprofile.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>

namespace {

constexpr int callsPerRun = 200;

std::string perCallFields(const BenchHarness::Measurement &ours, const BenchHarness::Measurement &reference)
{
    char fields[160];
    std::snprintf(fields, sizeof fields, "reference=loadProfiles calls_per_run=%d ours_us_per_call=%.1f ref_us_per_call=%.1f",
                  callsPerRun, 1000.0 * ours.medianMs / callsPerRun, 1000.0 * reference.medianMs / callsPerRun);
    return fields;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);

    int loaded = 0;
    const BenchHarness::Measurement load = BenchHarness::measure([&] {
        for (int i = 0; i < callsPerRun; ++i)
            loaded = int(FisheyeProfile::loadProfiles().size());
    });
    bool supported = false;
    const BenchHarness::Measurement identify = BenchHarness::measure([&] {
        for (int i = 0; i < callsPerRun; ++i)
            supported = FisheyeProfile::isSupportedCamera(QStringLiteral("Arashi Vision"), QStringLiteral("Insta360 X6"));
    });
    if (loaded != 16 || !supported) {
        std::fprintf(stderr, "bench_profiles: wrong result (%d profiles, supported %d)\n", loaded, int(supported));
        return 1;
    }
    BenchHarness::printResult("profiles_is_supported_camera", identify, load, perCallFields(identify, load));
    return 0;
}
