#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

/// The median of the values, the mean of the two middle ones for an even count; 0 for none.
/// Reorders the values.
template <typename T>
T medianInPlace(std::vector<T> &values)
{
    if (values.empty())
        return T(0);
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(middle), values.end());
    const T upper = values[middle];
    if (values.size() % 2 == 1)
        return upper;
    const T lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(middle));
    return (lower + upper) / T(2);
}

/// The median of the values, the mean of the two middle ones for an even count; 0 for none.
inline double medianValue(std::vector<double> values)
{
    return medianInPlace(values);
}
