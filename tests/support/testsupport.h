#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <opencv2/core.hpp>

#include <vector>

/// Fixtures shared by the tests: bundled samples and synthetic images.
namespace TestSupport {

/// The folder of bundled sample data (samples/ of the source tree).
QString samplesDir();

/// A file below samples/; warns when it is missing (the caller's own checks then fail).
QString samplePath(const QString &relativePath);

/// A smooth, textured BGR image that is deterministic for a given seed: gradients plus
/// blobs, so that features, seams and exposure all have something to work on.
cv::Mat texturedImage(cv::Size size, int type = CV_8UC3, unsigned seed = 1);

/// Writes an image with OpenCV and returns its path inside dir.
QString writeImage(const QTemporaryDir &dir, const QString &fileName, const cv::Mat &image);

/// The image encoded in memory by OpenCV (extension ".jpg", ".tif", ...); empty when it fails.
QByteArray encodedImage(const char *extension, const cv::Mat &image, const std::vector<int> &parameters = {});

} // namespace TestSupport
