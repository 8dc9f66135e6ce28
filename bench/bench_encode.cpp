// Encoding cost: our JPEG and 16-bit TIFF writers (staged write, settings, colour conversion,
// XMP packet) against cv::imwrite of the same image, and the lossless JPEG encoder's speed.
#include "benchharness.h"
#include "benchphoto.h"
#include "imagefactory.h"
#include "losslessjpeg.h"
#include "metadatafactory.h"
#include "xmpnamespaces.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>

namespace {

XmpPacket panoramaPacket()
{
    const cv::Size size = BenchPhoto::frameSize;
    XmpPacket xmp;
    MetadataFactory().addGPanoMetadata(MetadataFactory::EQUIRECTANGULAR, size.width, size.height, size.width,
                                       size.height, 0, 0, 12, cv::Mat::eye(3, 3, CV_32F), true, xmp);
    return xmp;
}

// Writes one image through both paths and checks that our file can be read back. The writers share
// one success flag, so after a failed write the remaining runs skip their work, and the stage ends
// without printing a time.
bool compareWrite(const std::string &stage, const QString &ours, const QString &reference, const cv::Mat &image,
                  const std::vector<int> &referenceParameters)
{
    // Built before the clock starts: our time covers embedding the packet, not filling it.
    const XmpPacket xmp = panoramaPacket();
    bool written = true;
    const BenchHarness::Measurement oursTime = BenchHarness::measure([&] {
        // The metadata goes into the file that saveMat has just written, so the order is fixed.
        written = written && ImageFactory::saveMat(ours, image) && MetadataFactory().addMetadataToFile(ours, xmp);
    });
    const std::string referencePath = QFile::encodeName(reference).toStdString();
    const BenchHarness::Measurement referenceTime =
        BenchHarness::measure([&] { written = written && cv::imwrite(referencePath, image, referenceParameters); });
    // An unreadable file comes back as an empty Mat, whose 0 x 0 size fails the test. Pixels are
    // not compared, since JPEG is lossy.
    const cv::Mat back = cv::imread(QFile::encodeName(ours).toStdString(), cv::IMREAD_UNCHANGED);
    if (!written || back.size() != image.size()) {
        std::fprintf(stderr, "bench_encode: %s did not write a readable file\n", stage.c_str());
        return false;
    }
    BenchHarness::printResult(stage, oursTime, referenceTime, "reference=cv::imwrite");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName("KestruneBench");
    QTemporaryDir dir;
    // Has to come before the first QSettings object, which fixes its path when created. Where
    // native settings are files, the bench then reads the temporary directory and not the user's
    // own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    if (!XmpNamespaces::startToolkit())
        return 1;
    const cv::Mat photo8 = BenchPhoto::syntheticPhoto(CV_8UC3), photo16 = BenchPhoto::syntheticPhoto(CV_16UC3);
    const bool ok =
        compareWrite("encode_jpeg_24mp", dir.filePath("ours.jpg"), dir.filePath("ref.jpg"), photo8,
                     {cv::IMWRITE_JPEG_QUALITY, 95})
        && compareWrite("encode_tiff16_lzw_24mp", dir.filePath("ours.tif"), dir.filePath("ref.tif"), photo16,
                        {cv::IMWRITE_TIFF_COMPRESSION, 5});
    if (!ok)
        return 1;

    // the lossless JPEG encoder on one 24-megapixel RGB strip set, against a plain copy
    cv::Mat rgb;
    cv::cvtColor(photo16, rgb, cv::COLOR_BGR2RGB);
    QByteArray encoded;
    const BenchHarness::Measurement lossless = BenchHarness::measure([&] {
        // step1() gives the row stride in 16-bit samples, not bytes: a continuous row of 6000 RGB
        // pixels has 18000.
        encoded = LosslessJpeg::encode(rgb.ptr<std::uint16_t>(), rgb.cols, rgb.rows, 3, std::ptrdiff_t(rgb.step1()));
    });
    cv::Mat copy;
    const BenchHarness::Measurement plainCopy = BenchHarness::measure([&] { copy = rgb.clone(); });
    if (encoded.isEmpty())
        return 1;
    char extra[128];
    // The ratio is encoded bytes over raw bytes at 6 per pixel, so 0.5 means half the size and
    // above 1 means growth.
    std::snprintf(extra, sizeof extra, "reference=cv::Mat::clone megapixels_per_s=%.1f compressed_ratio=%.3f",
                  BenchPhoto::frameSize.area() / 1e6 / (lossless.medianMs / 1000.0),
                  double(encoded.size()) / double(rgb.total() * rgb.elemSize()));
    BenchHarness::printResult("lossless_jpeg_24mp", lossless, plainCopy, extra);
    XmpNamespaces::stopToolkit();
    return 0;
}
