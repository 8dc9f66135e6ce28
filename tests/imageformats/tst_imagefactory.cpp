/*
 * Qt Test cases for ImageFactory: reading JPEG and TIFF files, converting colours, and making
 * display images and thumbnails. A slot ending in _data fills a table, and the slot with the
 * matching name runs once per row. The file tests write a small file into one temporary folder,
 * decode it and compare the pixels with a value got another way, such as Qt's single-colour
 * mapping or fixed figures. The conversion tests hand matrices straight to convertColorSpace. The
 * folder is not emptied between tests, so a reused name is simply written over.
 */
#include "imagefactory.h"

#include "tst_imagefactory_files.h"

#include <QColorTransform>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cmath>

using namespace TestFiles;

Q_DECLARE_METATYPE(std::vector<QByteArray>)
Q_DECLARE_METATYPE(cv::Size)

namespace {

// Takes width before height, the reverse of cv::Mat and of at(row, column). The value is in B, G,
// R (, A) order, so {10, 120, 230} has red 230.
cv::Mat solid(int width, int height, int type, cv::Scalar value)
{
    return cv::Mat(height, width, type, value);
}

QByteArray profileOf(QColorSpace::NamedColorSpace named)
{
    return QColorSpace(named).iccProfile();
}

/// The expected 16-bit sRGB encoding of one BGR pixel through Qt's single-colour mapping.
cv::Vec3d mappedToSrgb(const QColorSpace &from, cv::Vec3d bgrUnit)
{
    const QColorTransform t = from.transformationToColorSpace(QColorSpace::SRgb);
    // QColor wants red first, so the pixel goes in as elements 2, 1, 0; the return line puts the
    // result back in B, G, R order.
    const QColor mapped = t.map(QColor::fromRgbF(float(bgrUnit[2]), float(bgrUnit[1]), float(bgrUnit[0])));
    // out-of-gamut results are clipped by an integer encoding
    auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
    return {unit(mapped.blueF()), unit(mapped.greenF()), unit(mapped.redF())};
}

// The sRGB transfer function (IEC 61966-2-1), written out as the reference.
double srgbEncode(double linear)
{
    // Example for both branches: 0.002 gives 12.92 * 0.002 = 0.02584 on the straight segment, and
    // 0.18 gives 1.055 * 0.4894 - 0.055 = 0.4614 on the power curve.
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

} // namespace

class TestImageFactory : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void jpegSuffixes_data();
    void jpegSuffixes();
    void jpegIccChunks_data();
    void jpegIccChunks();
    void jpegOrientationIsApplied();
    void truncatedAndOversizedFilesGiveEmpty_data();
    void truncatedAndOversizedFilesGiveEmpty();

    void tiffDecoding_data();
    void tiffDecoding();
    void tiffWithUnusableProfileIsRefused_data();
    void tiffWithUnusableProfileIsRefused();

    void srgbTransferOfLinearInput_data();
    void srgbTransferOfLinearInput();
    void toneCurveEndPointsAndMiddle_data();
    void toneCurveEndPointsAndMiddle();
    void exposureOfDisplayProfile_data();
    void exposureOfDisplayProfile();
    void toneKeepsHue();
    void outputLayouts();
    void rejectedInputs();
    void unallocatableResultsAreEmpty();

    void displayImages();
    void thumbnailOfJpeg_data();
    void thumbnailOfJpeg();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

void TestImageFactory::init()
{
    QVERIFY(dir.isValid());
}

void TestImageFactory::jpegSuffixes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("decodes");
    QTest::newRow("lower jpg") << "a.jpg" << true;
    QTest::newRow("upper JPG") << "b.JPG" << true;
    QTest::newRow("mixed Jpeg") << "c.Jpeg" << true;
    QTest::newRow("jpe is not read") << "d.jpe" << false;
    QTest::newRow("png is not read") << "e.png" << false;
}

void TestImageFactory::jpegSuffixes()
{
    QFETCH(QString, name);
    QFETCH(bool, decodes);
    const cv::Mat image = solid(16, 8, CV_8UC3, {10, 120, 230});
    // The content is a valid JPEG whatever the name, so the suffix alone decides whether getMat
    // returns an image.
    QVERIFY(writeFile(path(name), jpegWithSegments(image, {})));
    const cv::Mat decoded = ImageFactory().getMat(path(name));
    QCOMPARE(!decoded.empty(), decodes);
    if (decodes) {
        QCOMPARE(decoded.type(), CV_8UC3);
        QCOMPARE(decoded.size(), image.size());
        QVERIFY(cv::norm(decoded, image, cv::NORM_INF) <= 2);
    }
}

void TestImageFactory::jpegIccChunks_data()
{
    QTest::addColumn<std::vector<QByteArray>>("segments");
    QTest::addColumn<bool>("converted");
    QTest::addColumn<bool>("warns");

    const QByteArray adobe = profileOf(QColorSpace::AdobeRgb);
    // Integer division; the last part takes the remainder. A 560-byte profile would split into
    // 186, 186 and 188 bytes.
    const int third = int(adobe.size() / 3);
    const QByteArray part1 = adobe.left(third), part2 = adobe.mid(third, third),
                     part3 = adobe.mid(2 * third);
    QTest::newRow("whole profile in one chunk")
        << std::vector<QByteArray>{iccChunk(1, 1, adobe)} << true << false;
    // Joining the chunks in file order would give a broken profile; they have to be put together
    // by sequence number.
    QTest::newRow("three chunks stored 2, 1, 3")
        << std::vector<QByteArray>{iccChunk(2, 3, part2), iccChunk(1, 3, part1), iccChunk(3, 3, part3)}
        << true << false;
    QTest::newRow("chunk 2 of 3 missing: no profile, no warning")
        << std::vector<QByteArray>{iccChunk(1, 3, part1), iccChunk(3, 3, part3)} << false << false;
    QByteArray unterminated = iccChunk(1, 1, adobe);
    // The segment opens with a two-byte marker and a two-byte length, then come the 11 letters, so
    // index 15 holds the zero.
    unterminated[4 + 11] = 'X'; // the zero after "ICC_PROFILE"
    QTest::newRow("signature without its zero byte is no chunk")
        << std::vector<QByteArray>{unterminated} << false << false;
    QTest::newRow("grey profile: warning, kept as sRGB")
        << std::vector<QByteArray>{iccChunk(1, 1, fakeIccProfile("GRAY"))} << false << true;
    QTest::newRow("CMYK profile: warning, kept as sRGB")
        << std::vector<QByteArray>{iccChunk(1, 1, fakeIccProfile("CMYK"))} << false << true;
}

void TestImageFactory::jpegIccChunks()
{
    QFETCH(std::vector<QByteArray>, segments);
    QFETCH(bool, converted);
    QFETCH(bool, warns);

    const cv::Mat image = solid(24, 16, CV_8UC3, {40, 160, 220});
    const QByteArray bytes = jpegWithSegments(image, segments);
    QVERIFY(writeFile(path("icc.jpg"), bytes));
    // Wraps the bytes without copying them, so bytes must outlive the call; the cast is there
    // because cv::Mat takes a non-const pointer. The comparison starts from these decoded pixels
    // rather than from image, which keeps JPEG loss out of the tolerance below.
    const cv::Mat asStored = cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8U, (void *)bytes.constData()),
                                          cv::IMREAD_COLOR);
    // Has to be registered before getMat runs. Qt Test also fails the test when an expected
    // message never arrives, so this checks that the warning is given.
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Invalid or unsupported JPEG ICC profile in"));
    const cv::Mat decoded = ImageFactory().getMat(path("icc.jpg"));
    QCOMPARE(decoded.type(), CV_8UC3);

    cv::Vec3d expected = cv::Vec3d(asStored.at<cv::Vec3b>(8, 12)) / 255.0;
    if (converted)
        expected = mappedToSrgb(QColorSpace(QColorSpace::AdobeRgb), expected);
    const cv::Vec3b got = decoded.at<cv::Vec3b>(8, 12);
    for (int c = 0; c < 3; ++c)
        QVERIFY2(std::abs(got[c] - expected[c] * 255.0) <= 1.5,
                 qPrintable(QString("channel %1: %2 vs %3").arg(c).arg(got[c]).arg(expected[c] * 255.0)));
    if (converted)
        QVERIFY(cv::norm(decoded, asStored, cv::NORM_INF) > 5); // Adobe RGB really moved the colour
}

void TestImageFactory::jpegOrientationIsApplied()
{
    // left half dark, right half bright; orientation 6 turns it a quarter clockwise
    cv::Mat image = solid(64, 32, CV_8UC3, {20, 20, 20});
    image.colRange(32, 64).setTo(cv::Scalar(230, 230, 230));
    QVERIFY(writeFile(path("rotated.jpg"), jpegWithSegments(image, {exifOrientationSegment(6)})));
    const cv::Mat decoded = ImageFactory().getMat(path("rotated.jpg"));
    // A quarter turn swaps the sides. The size is the same for a turn either way; the two pixel
    // checks tell them apart, since a clockwise turn brings the left half to the top.
    QCOMPARE(decoded.size(), cv::Size(32, 64));
    QVERIFY(decoded.at<cv::Vec3b>(8, 16)[0] < 60);   // top was the left half
    QVERIFY(decoded.at<cv::Vec3b>(56, 16)[0] > 200); // bottom was the right half
}

void TestImageFactory::truncatedAndOversizedFilesGiveEmpty_data()
{
    QTest::addColumn<QString>("name");
    // A value of -1 means that the file grows to sparseSize instead of being cut.
    QTest::addColumn<qint64>("keepBytes");
    QTest::addColumn<qint64>("sparseSize");
    QTest::newRow("JPEG cut after its header") << "cut.jpg" << qint64(40) << qint64(0);
    QTest::newRow("TIFF cut inside its directory") << "cut.tif" << qint64(20) << qint64(0);
    QTest::newRow("empty JPEG") << "empty.jpg" << qint64(0) << qint64(0);
    // 2^31 = 2,147,483,648 bytes, one more than a signed 32-bit int can hold. The shift is done in
    // qint64 because it would overflow an int.
    QTest::newRow("JPEG of 2 GiB") << "huge.jpg" << qint64(-1) << (qint64(1) << 31);
    QTest::newRow("TIFF of 2 GiB") << "huge.tif" << qint64(-1) << (qint64(1) << 31);
}

void TestImageFactory::truncatedAndOversizedFilesGiveEmpty()
{
    QFETCH(QString, name);
    QFETCH(qint64, keepBytes);
    QFETCH(qint64, sparseSize);
    const cv::Mat image = solid(40, 30, CV_8UC3, {1, 2, 3});
    // The file starts out as a readable image, so the resize below is what makes it fail. In the 2
    // GiB rows the image data is still whole at the start, which leaves the size as the reason for
    // refusal.
    if (name.endsWith(".jpg"))
        QVERIFY(writeFile(path(name), jpegWithSegments(image, {})));
    else
        QVERIFY(writeTiff(path(name), image));
    QFile file(path(name));
    QVERIFY(file.resize(keepBytes >= 0 ? keepBytes : sparseSize)); // growing makes a sparse file
    QVERIFY(ImageFactory().getMat(path(name)).empty());
}

void TestImageFactory::tiffDecoding_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("namedSpace"); // 0: no profile
    QTest::newRow("8-bit, no profile") << int(CV_8UC3) << 0;
    QTest::newRow("8-bit, sRGB profile") << int(CV_8UC3) << int(QColorSpace::SRgb);
    QTest::newRow("16-bit, Adobe RGB") << int(CV_16UC3) << int(QColorSpace::AdobeRgb);
    QTest::newRow("16-bit, Display P3") << int(CV_16UC3) << int(QColorSpace::DisplayP3);
    QTest::newRow("16-bit, ProPhoto") << int(CV_16UC3) << int(QColorSpace::ProPhotoRgb);
    QTest::newRow("float, ProPhoto") << int(CV_32FC3) << int(QColorSpace::ProPhotoRgb);
    QTest::newRow("8-bit with alpha, no profile: alpha dropped") << int(CV_8UC4) << 0;
    QTest::newRow("16-bit with alpha, Adobe RGB") << int(CV_16UC4) << int(QColorSpace::AdobeRgb);
}

void TestImageFactory::tiffDecoding()
{
    QFETCH(int, type);
    QFETCH(int, namedSpace);
    const int depth = CV_MAT_DEPTH(type);
    // Scales the unit colour to the sample range: 0.2 becomes 51 in 8 bits, 13107 in 16 bits and
    // stays 0.2 in float. The fourth value is an opaque alpha, which a three-channel image
    // ignores.
    const double full = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
    const cv::Vec3d unit(0.2, 0.5, 0.9);
    const cv::Mat image = solid(20, 10, type, cv::Scalar(unit[0] * full, unit[1] * full, unit[2] * full, full));
    const QByteArray icc = namedSpace ? profileOf(QColorSpace::NamedColorSpace(namedSpace)) : QByteArray();
    QVERIFY(writeTiff(path("in.tif"), image, icc));

    const cv::Mat decoded = ImageFactory().getMat(path("in.tif"));
    QCOMPARE(decoded.type(), CV_MAKETYPE(depth, 3));
    QCOMPARE(decoded.size(), image.size());
    // mappedToSrgb clips to 0..1, so the float row too expects values limited to that range. A
    // file without a profile is expected back unchanged.
    const cv::Vec3d expected =
        namedSpace ? mappedToSrgb(QColorSpace(QColorSpace::NamedColorSpace(namedSpace)), unit) : unit;
    const cv::Scalar got = cv::mean(decoded);
    // Qt's single-colour mapping and its row transform may round differently
    const double tolerance = depth == CV_8U ? 1.5 / 255.0 : 2e-3;
    for (int c = 0; c < 3; ++c)
        QVERIFY2(std::abs(got[c] / full - expected[c]) <= tolerance,
                 qPrintable(QString("channel %1: %2 vs %3").arg(c).arg(got[c] / full).arg(expected[c])));
}

void TestImageFactory::tiffWithUnusableProfileIsRefused_data()
{
    QTest::addColumn<QByteArray>("icc");
    QTest::newRow("grey profile") << fakeIccProfile("GRAY");
    QTest::newRow("RGB header, unparsable body") << fakeIccProfile("RGB ");
    QTest::newRow("garbage") << QByteArray("not a profile at all, just text");
}

// A TIFF whose profile can't be used gives an empty matrix, unlike a JPEG, which warns and keeps
// its pixels as sRGB in jpegIccChunks.
void TestImageFactory::tiffWithUnusableProfileIsRefused()
{
    QFETCH(QByteArray, icc);
    QVERIFY(writeTiff(path("bad.tif"), solid(8, 8, CV_16UC3, {100, 200, 300}), icc));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unsupported embedded TIFF ICC profile in"));
    QVERIFY(ImageFactory().getMat(path("bad.tif")).empty());
}

void TestImageFactory::srgbTransferOfLinearInput_data()
{
    QTest::addColumn<double>("linear");
    QTest::newRow("black") << 0.0;
    QTest::newRow("toe, linear segment") << 0.002;
    QTest::newRow("mid grey") << 0.18;
    QTest::newRow("half") << 0.5;
    QTest::newRow("white") << 1.0;
}

void TestImageFactory::srgbTransferOfLinearInput()
{
    QFETCH(double, linear);
    // neutral linear ProPhoto stays neutral in sRGB: only the transfer function acts
    const cv::Mat src = solid(4, 2, CV_32FC3, cv::Scalar::all(linear));
    cv::Mat dst(src.size(), CV_16UC3);
    // The last four arguments are the tone curve switch, the display profile (null for none), the
    // gains in B, G, R order and the switch for R, G, B output. dst is allocated beforehand, and
    // its type picks the output depth and layout.
    ImageFactory::convertColorSpace(src, dst, ImageFactory::linearProPhotoColorSpace(),
                                    ImageFactory::srgbColorSpace(), false, nullptr, {1, 1, 1}, false);
    const cv::Vec3w got = dst.at<cv::Vec3w>(1, 3);
    for (int c = 0; c < 3; ++c)
        QVERIFY2(std::abs(got[c] - srgbEncode(linear) * 65535.0) <= 40.0,
                 qPrintable(QString("%1 vs %2").arg(got[c]).arg(srgbEncode(linear) * 65535.0)));
}

void TestImageFactory::toneCurveEndPointsAndMiddle_data()
{
    QTest::addColumn<float>("input");
    QTest::addColumn<float>("expected");
    // figures of the default curve: inputs 0, 1/4, 1/2, 3/4, 1
    QTest::newRow("black stays black") << 0.0f << 0.0f;
    QTest::newRow("quarter") << 0.25f << 0.52069f;
    QTest::newRow("half") << 0.5f << 0.80486f;
    QTest::newRow("three quarters") << 0.75f << 0.93986f;
    QTest::newRow("white stays white") << 1.0f << 1.0f;
}

void TestImageFactory::toneCurveEndPointsAndMiddle()
{
    QFETCH(float, input);
    QFETCH(float, expected);
    // same space on both sides, float out: the result is the tone curve alone
    const cv::Mat src = solid(3, 3, CV_32FC3, cv::Scalar::all(input));
    cv::Mat dst(src.size(), CV_32FC3);
    ImageFactory::convertColorSpace(src, dst, ImageFactory::linearProPhotoColorSpace(),
                                    ImageFactory::linearProPhotoColorSpace(), true, nullptr, {1, 1, 1}, false);
    const cv::Vec3f got = dst.at<cv::Vec3f>(1, 1);
    for (int c = 0; c < 3; ++c)
        QVERIFY2(std::abs(got[c] - expected) < 2e-4f, qPrintable(QString("%1 vs %2").arg(got[c]).arg(expected)));
}

void TestImageFactory::exposureOfDisplayProfile_data()
{
    QTest::addColumn<double>("exposure");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<float>("input");
    QTest::addColumn<float>("beforeTone");

    // For a gain g = 2^EV above 1 the expected value is g * x / ((g - 1) * x + 1), which brightens
    // without passing 1. With +1 EV, 1 gives 2 / 2 = 1 and 0.5 gives 1 / 1.5 = 0.667.
    QTest::newRow("+1 EV keeps 1 at 1") << 1.0 << true << 1.0f << 1.0f;
    QTest::newRow("+1 EV lifts 0.5 to 2/3") << 1.0 << true << 0.5f << float(0.5 * 2 / 1.5);
    // The limit of +8 EV makes g = 256, so the result is 64 / 64.75 = 0.988. Without the limit g
    // would be 4096.
    QTest::newRow("+12 EV limited to +8") << 12.0 << true << 0.25f << float(0.25 * 256 / (255 * 0.25 + 1));
    // Negative exposures are a plain product: 2^-8 = 1/256 for an input of 1.
    QTest::newRow("-10 EV limited to -8") << -10.0 << true << 1.0f << 1.0f / 256.0f;
    QTest::newRow("-1 EV halves") << -1.0 << true << 0.5f << 0.25f;
    QTest::newRow("invalid profile is ignored") << 3.0 << false << 0.5f << 0.5f;
}

void TestImageFactory::exposureOfDisplayProfile()
{
    QFETCH(double, exposure);
    QFETCH(bool, valid);
    QFETCH(float, input);
    QFETCH(float, beforeTone);

    DngDisplayProfile profile;
    profile.baselineExposure = exposure;
    // The flag is set directly, so that the last row can join an exposure of 3 with an invalid
    // profile; 0.5 must then reach the curve as it is.
    profile.valid = valid;
    const cv::Mat src = solid(2, 2, CV_32FC3, cv::Scalar::all(input));
    cv::Mat exposed(src.size(), CV_32FC3), reference(src.size(), CV_32FC3);
    const QColorSpace &space = ImageFactory::linearProPhotoColorSpace();
    // Exposure is applied before the tone curve. Both outputs pass through the same curve, so they
    // agree if the value entering it here is beforeTone.
    ImageFactory::convertColorSpace(src, exposed, space, space, true, &profile, {1, 1, 1}, false);
    // the reference goes through the tone curve alone
    const cv::Mat ref = solid(2, 2, CV_32FC3, cv::Scalar::all(beforeTone));
    ImageFactory::convertColorSpace(ref, reference, space, space, true, nullptr, {1, 1, 1}, false);
    QVERIFY2(cv::norm(exposed, reference, cv::NORM_INF) < 1e-5,
             qPrintable(QString("%1 vs %2").arg(exposed.at<cv::Vec3f>(0, 0)[0]).arg(reference.at<cv::Vec3f>(0, 0)[0])));
}

void TestImageFactory::toneKeepsHue()
{
    const QColorSpace &space = ImageFactory::linearProPhotoColorSpace();
    auto toned = [&](float value) {
        const cv::Mat grey = solid(1, 1, CV_32FC3, cv::Scalar::all(value));
        cv::Mat out(grey.size(), CV_32FC3);
        ImageFactory::convertColorSpace(grey, out, space, space, true, nullptr, {1, 1, 1}, false);
        return out.at<cv::Vec3f>(0, 0)[0];
    };
    // B, G, R = 0.8, 0.5, 0.2: red is lo, blue is hi, green halfway between
    const cv::Mat src = solid(1, 1, CV_32FC3, {0.8, 0.5, 0.2});
    cv::Mat dst(src.size(), CV_32FC3);
    ImageFactory::convertColorSpace(src, dst, space, space, true, nullptr, {1, 1, 1}, false);
    const cv::Vec3f got = dst.at<cv::Vec3f>(0, 0);
    // The curve acts on the lowest and highest channel, and the middle one keeps its relative
    // place: (0.5 - 0.2) / (0.8 - 0.2) = 0.5, so green lands halfway between the two results. The
    // curve applied to green by itself would give 0.80486 instead.
    QVERIFY(std::abs(got[2] - toned(0.2f)) < 1e-5f);
    QVERIFY(std::abs(got[0] - toned(0.8f)) < 1e-5f);
    QVERIFY(std::abs(got[1] - (toned(0.2f) + toned(0.8f)) / 2) < 1e-5f);

    // the gain is per channel, in B, G, R order
    cv::Mat gained(src.size(), CV_32FC3);
    const cv::Mat grey = solid(1, 1, CV_32FC3, cv::Scalar::all(0.4));
    ImageFactory::convertColorSpace(grey, gained, space, space, false, nullptr, {2.0f, 1.0f, 0.5f}, false);
    const cv::Vec3f g = gained.at<cv::Vec3f>(0, 0);
    QVERIFY(std::abs(g[0] - 0.8f) < 1e-5f && std::abs(g[1] - 0.4f) < 1e-5f && std::abs(g[2] - 0.2f) < 1e-5f);
}

void TestImageFactory::outputLayouts()
{
    const QColorSpace &srgb = ImageFactory::srgbColorSpace();
    // 257 = 65535 / 255 links the two depths: 1000 * 257 / 10 = 25700 = 100 * 257, which is 100 in
    // 8 bits, and 65535 is 255. The 7 is an alpha that must not show up in the results.
    const cv::Mat src = solid(5, 3, CV_16UC4, {1000 * 257 / 10, 0, 65535, 7});
    cv::Mat bgr(src.size(), CV_8UC3), rgb(src.size(), CV_8UC3), packed(src.size(), CV_8UC4);
    ImageFactory::convertColorSpace(src, bgr, srgb, srgb, false, nullptr, {1, 1, 1}, false);
    ImageFactory::convertColorSpace(src, rgb, srgb, srgb, false, nullptr, {1, 1, 1}, true);
    ImageFactory::convertColorSpace(src, packed, srgb, srgb, false, nullptr, {1, 1, 1}, false);
    QCOMPARE(bgr.at<cv::Vec3b>(2, 4), cv::Vec3b(100, 0, 255));
    QCOMPARE(rgb.at<cv::Vec3b>(2, 4), cv::Vec3b(255, 0, 100));
    QCOMPARE(packed.at<cv::Vec4b>(2, 4), cv::Vec4b(100, 0, 255, 255)); // source alpha ignored

    // out-of-range and non-finite float samples are clamped
    const cv::Mat wild = solid(2, 1, CV_32FC3, {-0.5, 2.0, std::nan("")});
    cv::Mat clamped(wild.size(), CV_32FC3);
    // The pixel -0.5, 2, NaN becomes 0, 1, 0. NaN needs care of its own, because comparisons with
    // it are false and an ordinary clamp can let it through.
    ImageFactory::convertColorSpace(wild, clamped, srgb, srgb, false, nullptr, {1, 1, 1}, false);
    QCOMPARE(clamped.at<cv::Vec3f>(0, 1), cv::Vec3f(0.0f, 1.0f, 0.0f));
}

void TestImageFactory::rejectedInputs()
{
    const cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(9));
    // The fill 1, 2, 3 shows whether anything was written: a one-channel source must leave the
    // destination as it was.
    cv::Mat untouched(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    ImageFactory::convertColorSpace(grey, untouched, ImageFactory::srgbColorSpace(),
                                    ImageFactory::srgbColorSpace(), false, nullptr, {1, 1, 1}, false);
    QCOMPARE(untouched.at<cv::Vec3b>(3, 3), cv::Vec3b(1, 2, 3));

    const cv::Mat colour(4, 4, CV_16UC3, cv::Scalar::all(1000));
    // linearToSrgb refuses a four-channel result type, although convertColorSpace can fill a
    // CV_8UC4 destination, as outputLayouts shows.
    QVERIFY(ImageFactory::linearToSrgb(colour, CV_8UC4).empty());
    QVERIFY(ImageFactory::linearToSrgb(cv::Mat(), CV_8UC3).empty());
    QCOMPARE(ImageFactory::linearToSrgb(colour, CV_32FC3).type(), CV_32FC3);
    QVERIFY(ImageFactory::toFloatMat(cv::Mat(3, 3, CV_32SC1, cv::Scalar(5))).empty());
    QVERIFY(ImageFactory::qImage(grey).isNull());
}

void TestImageFactory::unallocatableResultsAreEmpty()
{
    // a header over one pixel that claims more memory than any address space: every result
    // fails to allocate before a sample is read
    std::array<float, 3> pixel{};
    // The header does not own pixel, and no memory is allocated for it. It claims 2^48 pixels of
    // 12 bytes, which is 3 PiB; even the 8-bit result would take 768 TiB. Reading past the first
    // pixel would leave the array, so the allocation has to be tried first.
    const cv::Mat huge(1 << 24, 1 << 24, CV_32FC3, pixel.data());
    QVERIFY(ImageFactory::toFloatMat(huge).empty());
    QVERIFY(ImageFactory::linearToSrgb(huge, CV_8UC3).empty());
    QVERIFY(ImageFactory::qImage(huge).isNull());
}

void TestImageFactory::displayImages()
{
    const cv::Mat sixteen = solid(6, 4, CV_16UC3, {257 * 10, 257 * 20, 257 * 30});
    const QImage image = ImageFactory::qImage(sixteen);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    // qRgb takes red first, so the B, G, R samples 10, 20, 30 appear reversed. Pixel (5, 3) is the
    // last one of the 6 x 4 image, with x given first here.
    QCOMPARE(image.pixel(5, 3), qRgb(30, 20, 10));

    const cv::Mat withAlpha = solid(3, 3, CV_8UC4, {1, 2, 3, 128});
    const QImage argb = ImageFactory::qImage(withAlpha);
    QCOMPARE(argb.format(), QImage::Format_ARGB32);
    QCOMPARE(argb.pixel(1, 1), qRgba(3, 2, 1, 128));

    const cv::Mat floats = solid(2, 2, CV_32FC3, {0.0, 0.5, 1.0});
    QCOMPARE(ImageFactory::qImage(floats).pixel(0, 0), qRgb(255, 128, 0));

    // linear input: rendered to sRGB with the tone curve, alpha opaque
    const QImage linear = ImageFactory::qImage(solid(2, 2, CV_16UC3, cv::Scalar::all(65535)), true);
    QCOMPARE(linear.pixel(1, 1), qRgb(255, 255, 255));
    QCOMPARE(ImageFactory::toFloatMat(sixteen).at<cv::Vec3f>(0, 0)[2], float(257 * 30) / 65535.0f);
}

void TestImageFactory::thumbnailOfJpeg_data()
{
    QTest::addColumn<cv::Size>("source");
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<cv::Size>("expected");
    // The scale is 320 / 1000, and 601 * 0.32 = 192.32 becomes 192.
    QTest::newRow("reduced by width") << cv::Size(1000, 601) << 320 << cv::Size(320, 192);
    QTest::newRow("narrow image is not enlarged") << cv::Size(200, 100) << 320 << cv::Size(200, 100);
    // The scale is 100 / 400, so the height of 500 exceeds maxSize.
    QTest::newRow("tall image: the width alone decides") << cv::Size(400, 2000) << 100 << cv::Size(100, 500);
}

void TestImageFactory::thumbnailOfJpeg()
{
    QFETCH(cv::Size, source);
    QFETCH(int, maxSize);
    QFETCH(cv::Size, expected);
    QVERIFY(writeFile(path("t.jpg"), jpegWithSegments(cv::Mat(source, CV_8UC3, cv::Scalar(0, 100, 200)), {})));
    ImageFactory factory;
    const QImage thumb = factory.getThumbnail(path("t.jpg"), maxSize);
    QCOMPARE(thumb.size(), QSize(expected.width, expected.height));
    QVERIFY(qAbs(qRed(thumb.pixel(thumb.width() / 2, thumb.height() / 2)) - 200) <= 2);
    // A size of 0 and a file that was never written both give a null image.
    QVERIFY(factory.getThumbnail(path("t.jpg"), 0).isNull());
    QVERIFY(factory.getThumbnail(path("missing.jpg"), 100).isNull());
}

// QImage and QColorSpace need no GUI application, so a core application is enough. The moc output
// is included after the class because a Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestImageFactory)
#include "tst_imagefactory.moc"
