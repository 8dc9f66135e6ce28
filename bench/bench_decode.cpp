// Decoding cost: our JPEG and 16-bit TIFF readers (file read, decode, ICC handling and colour
// conversion) against cv::imread of the same file, and the throughput of convertColorSpace.
#include "benchharness.h"
#include "benchphoto.h"
#include "imagefactory.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <string>

namespace {

// Times both decoders on one file and keeps each side's last image for the check. A difference in
// even one sample is a failure, since times for unequal results could not be compared.
bool compareDecode(const std::string &stage, const QString &path)
{
    const std::string file = QFile::encodeName(path).toStdString();
    cv::Mat ours, reference;
    const BenchHarness::Measurement oursTime =
        BenchHarness::measure([&] { ours = ImageFactory().getMat(path); });
    // IMREAD_UNCHANGED keeps the TIFF's 16 bits per channel; the default flag would reduce it to
    // 8.
    const BenchHarness::Measurement referenceTime =
        BenchHarness::measure([&] { reference = cv::imread(file, cv::IMREAD_UNCHANGED); });
    // The empty and size tests must come first, because cv::norm throws when the two sizes differ.
    // NORM_INF is the largest single difference, so anything above 0 means the images are not
    // identical.
    if (ours.empty() || ours.size() != reference.size() || cv::norm(ours, reference, cv::NORM_INF) > 0) {
        std::fprintf(stderr, "bench_decode: %s decodes differ\n", stage.c_str());
        return false;
    }
    BenchHarness::printResult(stage, oursTime, referenceTime, "reference=cv::imread");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    const QString jpeg = dir.filePath("bench.jpg"), tiff = dir.filePath("bench.tif");
    const cv::Mat photo8 = BenchPhoto::syntheticPhoto(CV_8UC3), photo16 = BenchPhoto::syntheticPhoto(CV_16UC3);
    // Both inputs must exist before either comparison; the temporary directory removes them on
    // return.
    if (!cv::imwrite(QFile::encodeName(jpeg).toStdString(), photo8, {cv::IMWRITE_JPEG_QUALITY, 92})
        || !cv::imwrite(QFile::encodeName(tiff).toStdString(), photo16)) {
        std::fprintf(stderr, "bench_decode: cannot write inputs\n");
        return 1;
    }
    if (!compareDecode("decode_jpeg_24mp", jpeg) || !compareDecode("decode_tiff16_24mp", tiff))
        return 1;

    // colour conversion alone, against a plain OpenCV pass over the same pixels
    cv::Mat converted(photo16.size(), CV_16UC3), scaled;
    const QColorSpace adobe(QColorSpace::AdobeRgb);
    const BenchHarness::Measurement conversion = BenchHarness::measure([&] {
        ImageFactory::convertColorSpace(photo16, converted, adobe, ImageFactory::srgbColorSpace(), false,
                                        nullptr, cv::Vec3f(1, 1, 1), false);
    });
    const BenchHarness::Measurement plainPass =
        BenchHarness::measure([&] { photo16.convertTo(scaled, CV_32F, 1.0 / 65535.0); });
    // Only rules out an output with no green at all; the converted colours are not compared with a
    // reference.
    if (cv::mean(converted)[1] <= 0) {
        std::fprintf(stderr, "bench_decode: conversion produced nothing\n");
        return 1;
    }
    char extra[96];
    // The median is in milliseconds: 24 megapixels in 120 ms give 24 / 0.12 = 200 per second.
    std::snprintf(extra, sizeof extra, "reference=cv::Mat::convertTo megapixels_per_s=%.1f",
                  BenchPhoto::frameSize.area() / 1e6 / (conversion.medianMs / 1000.0));
    BenchHarness::printResult("convert_color_space_16u_24mp", conversion, plainPass, extra);
    return 0;
}
