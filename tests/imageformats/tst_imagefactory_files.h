#pragma once

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <vector>

/// Small image files written byte by byte, so that each test controls exactly what a
/// decoder sees (ICC chunks, EXIF orientation, TIFF tags).
namespace TestFiles {

/// A JPEG of image (BGR) with extra segments put right after the start-of-image marker.
QByteArray jpegWithSegments(const cv::Mat &image, const std::vector<QByteArray> &segments);
/// One APP2 ICC chunk (sequence of count) holding payload.
QByteArray iccChunk(int sequence, int count, const QByteArray &payload);
/// An APP1 EXIF segment with only an Orientation entry.
QByteArray exifOrientationSegment(int orientation);
/// A minimal ICC header of the given data colour space ("GRAY", "CMYK", "RGB ").
QByteArray fakeIccProfile(const char colorSpace[4]);

/// Writes image (BGR or BGRA; 8U, 16U or 32F) as an RGB TIFF, with an ICC profile when given.
bool writeTiff(const QString &path, const cv::Mat &image, const QByteArray &icc = {});
bool writeFile(const QString &path, const QByteArray &bytes);

} // namespace TestFiles
