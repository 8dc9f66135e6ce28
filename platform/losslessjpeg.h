#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

/// Encoder of the lossless process of ITU-T T.81 (SOF3): predictor 1 (the sample to the
/// left), no point transform, one Huffman table fitted to the data. This is the
/// compression DNG calls 7 for 16-bit raw data.
namespace LosslessJpeg {

/// Encodes width x height pixels of `components` interleaved samples of `precision` bits
/// (2 to 16); `rowStride` is the distance between rows in samples. Empty for invalid sizes.
QByteArray encode(const std::uint16_t *samples, int width, int height, int components,
                  std::ptrdiff_t rowStride, int precision = 16);

} // namespace LosslessJpeg
