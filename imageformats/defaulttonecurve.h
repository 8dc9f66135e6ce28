#pragma once

#include <vector>

constexpr int defaultToneTableSize = 4097;

/// The default display tone curve as 4097 output values for inputs i / 4096, built once on
/// first use (thread-safe) and shared read-only afterwards.
const std::vector<float> &defaultToneTable();
