#pragma once

#include <opencv2/core.hpp>

/// Synthetic camera frames for the decoding and encoding benchmarks.
namespace BenchPhoto {

/// 24 megapixels, the frame of a current camera.
inline const cv::Size frameSize(6000, 4000);

/// Smoothed noise of frameSize, so that codecs see photo-like detail: CV_8UC3, or CV_16UC3
/// with the same picture scaled to the full 16-bit range.
cv::Mat syntheticPhoto(int type);

} // namespace BenchPhoto
