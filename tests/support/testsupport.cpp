/*
 * Locates sample files and makes, saves or encodes images for tests. Missing files and failed
 * writes only log a warning and still return the path, so callers must check the result
 * themselves.
 */
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace TestSupport {

QString samplesDir()
{
    // A set but empty variable counts as unset, and the folder fixed at build time is used.
    const QString fromEnvironment = qEnvironmentVariable("KESTRUNE_SAMPLES_DIR");
    return fromEnvironment.isEmpty() ? QStringLiteral(KESTRUNE_SOURCE_SAMPLES_DIR) : fromEnvironment;
}

QString samplePath(const QString &relativePath)
{
    const QString path = QDir(samplesDir()).filePath(relativePath);
    if (!QFileInfo::exists(path))
        qWarning("missing sample file %s", qPrintable(path));
    return path;
}

cv::Mat texturedImage(cv::Size size, int type, unsigned seed)
{
    // Drawing happens in floating point from 0 to 1, so one seed gives the same picture at
    // different depths, up to rounding.
    cv::Mat image(size, CV_32FC3);
    cv::RNG rng(seed);
    for (int y = 0; y < size.height; ++y) {
        auto *row = image.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            const float u = float(x) / float(std::max(1, size.width));
            const float v = float(y) / float(std::max(1, size.height));
            row[x] = cv::Vec3f(0.2f + 0.5f * u, 0.3f + 0.4f * v, 0.5f - 0.3f * u * v);
        }
    }
    // One blob per 400 pixels, so 800x600 gets 1200, with at least 8 for tiny images.
    const int blobs = std::max(8, size.area() / 400);
    for (int i = 0; i < blobs; ++i) {
        const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
        // The upper bound is exclusive, and the minimum of 3 keeps the range from being empty.
        const int radius = rng.uniform(2, std::max(3, std::min(size.width, size.height) / 12));
        const cv::Scalar colour(rng.uniform(0.0, 1.0), rng.uniform(0.0, 1.0), rng.uniform(0.0, 1.0));
        if (i % 2 == 0)
            cv::circle(image, centre, radius, colour, cv::FILLED, cv::LINE_AA);
        else
            cv::rectangle(image, cv::Rect(centre, cv::Size(radius, radius)), colour, cv::FILLED);
    }
    // Only the depth of type is used; the result has three channels. Depths other than 8 and 16
    // bit unsigned keep the 0 to 1 range.
    const double scale = CV_MAT_DEPTH(type) == CV_8U ? 255.0 : CV_MAT_DEPTH(type) == CV_16U ? 65535.0 : 1.0;
    cv::Mat converted;
    image.convertTo(converted, CV_MAKETYPE(CV_MAT_DEPTH(type), 3), scale);
    return converted;
}

QString writeImage(const QTemporaryDir &dir, const QString &fileName, const cv::Mat &image)
{
    const QString path = dir.filePath(fileName);
    if (!cv::imwrite(path.toStdString(), image))
        qWarning("could not write %s", qPrintable(path));
    return path;
}

QByteArray encodedImage(const char *extension, const cv::Mat &image, const std::vector<int> &parameters)
{
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, image, bytes, parameters))
        return {};
    // The constructor copies the bytes, so the result outlives the local vector.
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace TestSupport
