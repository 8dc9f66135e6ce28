#pragma once

#include <cmath>
#include <utility>
#include <vector>

/// What a display rendering of linear raw data still has to apply: the exposure (EV) and the
/// tone curve of the file's camera profile. Travels by value with every image decoded from a
/// DNG; the default state is the reset state.
struct DngDisplayProfile
{
    bool valid = false;
    double baselineExposure = 0.0;
    std::vector<std::pair<float, float>> toneCurve; ///< (input, output), ascending input

    void reset() { *this = DngDisplayProfile(); }

    /// valid follows from the other two fields: a finite exposure that is not zero, or a curve.
    void updateValidity()
    {
        valid = std::isfinite(baselineExposure)
                && (std::abs(baselineExposure) > 1e-6 || toneCurve.size() >= 2);
    }
};
