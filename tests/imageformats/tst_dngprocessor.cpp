/*
 * Checks DNG decoding and thumbnails against small files that the tests generate themselves.
 * Option builders describe a 64 x 48 raw image, a test adjusts the options, the fixture's write()
 * turns them into a file in a temporary directory, and the decoder's output is compared with
 * values computed from the same options. LinearRaw input must come back with its exposure applied,
 * while mosaic input must come back linear with the exposure and tone curve reported in a display
 * profile. The thumbnail tests work on embedded previews of known solid colours, so the colour in
 * the result tells which preview was used.
 */
#include "dngprocessor.h"
#include "imagefactory.h"

#include "dngtestfile.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <cmath>

using DngTestFile::Options;
using DngTestFile::Preview;

Q_DECLARE_METATYPE(std::vector<int>)

namespace {

const cv::Size rawSize(64, 48);

/// A LinearRaw image with a distinct value in every pixel and channel.
cv::Mat rampImage()
{
    // All values stay inside 16 bits: the first channel ends at 1000 + 300 * 63 = 19900, the
    // second at 20000 + 200 * 47 = 29400, the third at 40000 + 5 * 63 * 47 = 54805.
    cv::Mat image(rawSize, CV_16UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec3w>(y, x) = cv::Vec3w(ushort(1000 + 300 * x), ushort(20000 + 200 * y),
                                                  ushort(40000 + 5 * x * y));
    return image;
}

Options linearOptions()
{
    Options options;
    options.raw = rampImage();
    return options;
}

// The level has to lie between the black level 100 and the white level 4095 to give a grey that is
// neither black nor clipped.
Options mosaicOptions(ushort level = 3000)
{
    Options options;
    // One value at every sensor site makes the expected colour the same wherever the demosaicing
    // takes its neighbours from.
    options.raw = cv::Mat(rawSize, CV_16UC1, cv::Scalar(level));
    options.blackLevel = 100;
    options.whiteLevel = 4095;
    return options;
}

/// The options with a baseline exposure and, when withOffset, the profile's offset of half a stop.
Options exposed(Options options, double exposure, bool withOffset)
{
    options.baselineExposure = exposure;
    options.withBaselineExposureOffset = withOffset;
    options.baselineExposureOffset = 0.5;
    return options;
}

Preview solidPreview(int width, cv::Scalar bgr, bool chained = false)
{
    Preview preview;
    // Previews are flat strips to keep the files small: 1024 wide gives 64 rows, and the minimum
    // of 8 rows applies below a width of 128.
    preview.image = cv::Mat(std::max(8, width / 16), width, CV_8UC3, bgr);
    preview.chained = chained;
    return preview;
}

// Returns the channels in OpenCV's blue, green, red order, so the result can be compared directly
// with the colours the previews were built from.
cv::Vec3b centreOf(const QImage &image)
{
    const QRgb rgb = image.pixel(image.width() / 2, image.height() / 2);
    return cv::Vec3b(uchar(qBlue(rgb)), uchar(qGreen(rgb)), uchar(qRed(rgb)));
}

// The tolerance is inclusive and applies per channel: with 12, a difference of 12 passes and 13
// fails.
bool near(const cv::Vec3b &a, const cv::Vec3b &b, int tolerance)
{
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(a[c]) - int(b[c])) > tolerance)
            return false;
    return true;
}

// OpenCV channel order, blue first: the 255 of red is in the last place.
const cv::Scalar red(0, 0, 255), green(0, 255, 0), blue(255, 0, 0);

QByteArray plainTiff()
{
    return TestSupport::encodedImage(".tif", cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
}

} // namespace

class TestDngProcessor : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function and every data row. The directory belongs to
    // the fixture and outlives a single test, so a file written again under the same name replaces
    // the earlier one.
    void init() { QVERIFY(dir.isValid()); }

    void linearRawKeepsStoredValues();
    void linearRawAppliesExposureAndOrientation_data();
    void linearRawAppliesExposureAndOrientation();
    void mosaicRendersNeutralGrey();
    void mosaicDisplayProfile_data();
    void mosaicDisplayProfile();
    void displayRenderingIsSrgb();
    void unreadableFilesGiveEmpty_data();
    void unreadableFilesGiveEmpty();
    void failedDecodeLeavesNoStaleProfile();

    void thumbnailPicksPreview_data();
    void thumbnailPicksPreview();
    void thumbnailFollowsOrientation();
    void thumbnailSkipsBrokenPreviews();
    void thumbnailColourSpaceOfPreview();
    void thumbnailRefusals();
    void imageFactoryUsesDngPaths();

private:
    // A failed write is logged, not asserted, and the path is returned in either case; the caller
    // meets the failure when it reads the file.
    QString write(const QString &name, const Options &options)
    {
        const QString path = dir.filePath(name);
        if (!DngTestFile::write(path, options))
            qWarning("could not write %s", qPrintable(path));
        return path;
    }
    QTemporaryDir dir;
};

void TestDngProcessor::linearRawKeepsStoredValues()
{
    // a camera that records ProPhoto: the colour tags map its values onto themselves
    const QString path = write("linear.dng", linearOptions());
    DngDisplayProfile profile;
    // Set beforehand so that the check below proves the decoder resets the flag, not merely that
    // it left a fresh profile alone.
    profile.valid = true;
    const cv::Mat decoded = DNGProcessor().getMat(path, true, &profile);
    QCOMPARE(decoded.type(), CV_16UC3);
    QCOMPARE(decoded.size(), rawSize);
    // The infinity norm is the largest difference of any sample, so no single pixel may be off by
    // more than 2 of 65535 levels.
    QVERIFY2(cv::norm(decoded, rampImage(), cv::NORM_INF) <= 2, "LinearRaw samples changed");
    QVERIFY(!profile.valid);
    QVERIFY(profile.toneCurve.empty());
}

void TestDngProcessor::linearRawAppliesExposureAndOrientation_data()
{
    QTest::addColumn<double>("exposure");
    QTest::addColumn<bool>("withOffset");
    QTest::addColumn<int>("orientation");
    // The factor is two to the power of the total exposure: 0.5 plus the profile's 0.5 gives 1
    // stop and a factor of 2, and -1 stop gives 0.5.
    QTest::addColumn<double>("expectedFactor");
    QTest::newRow("one stop up") << 1.0 << false << 1 << 2.0;
    QTest::newRow("offset of the profile adds") << 0.5 << true << 1 << 2.0;
    QTest::newRow("one stop down, turned clockwise") << -1.0 << false << 6 << 0.5;
    QTest::newRow("mirrored") << 0.0 << false << 2 << 1.0;
}

void TestDngProcessor::linearRawAppliesExposureAndOrientation()
{
    QFETCH(double, exposure);
    QFETCH(bool, withOffset);
    QFETCH(int, orientation);
    QFETCH(double, expectedFactor);
    Options options = exposed(linearOptions(), exposure, withOffset);
    options.orientation = orientation;
    DngDisplayProfile profile;
    const cv::Mat decoded = DNGProcessor().getMat(write("exposed.dng", options), true, &profile);
    QVERIFY(!decoded.empty());
    // The exposure is already in the LinearRaw samples. A valid profile here would make the
    // display apply it a second time.
    QVERIFY(!profile.valid);

    cv::Mat expected;
    rampImage().convertTo(expected, CV_16U, expectedFactor); // saturates like a render
    // TIFF orientation 6 is shown upright after a quarter turn clockwise, and orientation 2 after
    // swapping left and right, which is flip code 1.
    if (orientation == 6)
        cv::rotate(expected, expected, cv::ROTATE_90_CLOCKWISE);
    else if (orientation == 2)
        cv::flip(expected, expected, 1);
    QCOMPARE(decoded.size(), expected.size());
    QVERIFY(cv::norm(decoded, expected, cv::NORM_INF) <= 3);
}

void TestDngProcessor::mosaicRendersNeutralGrey()
{
    Options options = mosaicOptions();
    options.orientation = 6;
    DngDisplayProfile profile;
    const cv::Mat decoded = DNGProcessor().getMat(write("mosaic.dng", options), true, &profile);
    QCOMPARE(decoded.type(), CV_16UC3);
    QCOMPARE(decoded.size(), cv::Size(rawSize.height, rawSize.width)); // turned a quarter
    // (3000 - 100) / (4095 - 100) of full scale, equal in all channels
    const double expected = 65535.0 * 2900.0 / 3995.0;
    // The turned image is 48 x 64; this window leaves a margin of 8 pixels on each side, which
    // keeps demosaicing effects at the border out of the mean.
    const cv::Scalar mean = cv::mean(decoded(cv::Rect(8, 8, 32, 48)));
    for (int c = 0; c < 3; ++c)
        QVERIFY2(std::abs(mean[c] - expected) < 0.02 * expected, qPrintable(QString::number(mean[c])));
}

void TestDngProcessor::mosaicDisplayProfile_data()
{
    QTest::addColumn<double>("exposure");
    QTest::addColumn<bool>("withOffset");
    // The curve is a flat list of x, y pairs. The last row holds (1, 1), (0, 0), (NaN, 0.3) and
    // (0.5, 0.6); three points remain, ordered by x as 0, 0.5, 1. Its exposure is 0, so the curve
    // alone has to make the profile valid.
    QTest::addColumn<std::vector<float>>("curve");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("expectedExposure");
    QTest::addColumn<int>("expectedPoints");

    const float nan = std::nanf("");
    QTest::newRow("nothing to apply") << 0.0 << false << std::vector<float>{} << false << 0.0 << 0;
    QTest::newRow("exposure without curve") << 0.75 << false << std::vector<float>{} << true << 0.75 << 0;
    QTest::newRow("offset of the profile adds") << 0.5 << true << std::vector<float>{} << true << 1.0 << 0;
    QTest::newRow("curve only, NaN point dropped, sorted")
        << 0.0 << false << std::vector<float>{1, 1, 0, 0, nan, 0.3f, 0.5f, 0.6f} << true << 0.0 << 3;
}

void TestDngProcessor::mosaicDisplayProfile()
{
    QFETCH(double, exposure);
    QFETCH(bool, withOffset);
    QFETCH(std::vector<float>, curve);
    QFETCH(bool, valid);
    QFETCH(double, expectedExposure);
    QFETCH(int, expectedPoints);
    Options options = exposed(mosaicOptions(), exposure, withOffset);
    options.toneCurve = curve;
    const QString path = write("profile.dng", options);

    DngDisplayProfile profile;
    const cv::Mat linear = DNGProcessor().getMat(path, true, &profile);
    QVERIFY(!linear.empty());
    QCOMPARE(profile.valid, valid);
    QVERIFY(std::abs(profile.baselineExposure - expectedExposure) < 1e-4);
    QCOMPARE(int(profile.toneCurve.size()), expectedPoints);
    // Starting at 1 keeps i - 1 in range; a curve of no points or one point passes without a
    // comparison.
    for (size_t i = 1; i < profile.toneCurve.size(); ++i)
        QVERIFY(profile.toneCurve[i - 1].first <= profile.toneCurve[i].first);

    // the exposure is left to the display: the linear data are those of a file without it
    options.baselineExposure = 0.0;
    // The tone curve stays in the options, so the two files differ in their exposure tags alone.
    // The comparison below is exact.
    options.withBaselineExposureOffset = false;
    const cv::Mat plain = DNGProcessor().getMat(write("plain.dng", options), true, nullptr);
    QCOMPARE(cv::norm(linear, plain, cv::NORM_INF), 0.0);
}

void TestDngProcessor::displayRenderingIsSrgb()
{
    // The low level leaves headroom: (1000 - 100) / 3995 is about 0.23 of full scale, and one stop
    // up makes it 0.45. The default level of 3000 would be pushed past white.
    Options options = mosaicOptions(1000);
    options.baselineExposure = 1.0;
    const QString path = write("display.dng", options);
    DngDisplayProfile linearProfile;
    const cv::Mat linear = ImageFactory().getMat(path, true, &linearProfile);
    QVERIFY(linearProfile.valid);

    DngDisplayProfile profile;
    profile.valid = true;
    const cv::Mat display = ImageFactory().getMat(path, false, &profile);
    QCOMPARE(display.type(), CV_16UC3);
    // A display rendering has the profile applied already, so none may be handed back for the
    // caller to apply again.
    QVERIFY(!profile.valid);
    const cv::Mat expected = ImageFactory::linearToSrgb(linear, CV_16UC3, &linearProfile);
    QCOMPARE(cv::norm(display, expected, cv::NORM_INF), 0.0);
    // The profile pointer is optional, and decoding directly must match the way through the
    // factory sample for sample.
    QCOMPARE(cv::norm(DNGProcessor().getMat(path, false, nullptr), expected, cv::NORM_INF), 0.0);
    // the display rendering is brighter than the linear data it came from
    QVERIFY(cv::mean(display)[1] > 1.5 * cv::mean(linear)[1]);
}

void TestDngProcessor::unreadableFilesGiveEmpty_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing file") << "missing";
    QTest::newRow("truncated after the directories") << "truncated";
    QTest::newRow("raw data cut short") << "short";
    QTest::newRow("garbage") << "garbage";
    QTest::newRow("plain TIFF named .dng") << "tiff";
    QTest::newRow("corrupt first directory") << "corrupt";
}

void TestDngProcessor::unreadableFilesGiveEmpty()
{
    QFETCH(QString, kind);
    // Every row starts from the same readable file and spoils a copy of its bytes, so the damage
    // is what makes the decoder refuse.
    const QString good = write("good.dng", mosaicOptions());
    const QString path = dir.filePath(kind + ".dng");
    QFile source(good);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QByteArray bytes = source.readAll();
    // The replacement offset of the corrupt row begins with a zero byte, so its length of 4 is
    // passed explicitly; a plain C string would end there.
    if (kind == "truncated")
        bytes = bytes.left(400);
    else if (kind == "short")
        bytes = bytes.left(bytes.size() - 3000);
    else if (kind == "garbage")
        bytes = QByteArray(5000, 'x');
    else if (kind == "corrupt")
        bytes.replace(4, 4, QByteArray("\x00\xff\xff\x7f", 4)); // IFD0 beyond the end
    else if (kind == "tiff")
        bytes = plainTiff();
    // For the missing row nothing is written, and the path names a file that does not exist.
    if (kind != "missing") {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(bytes), bytes.size());
    }
    DngDisplayProfile profile;
    QVERIFY(DNGProcessor().getMat(path, true, &profile).empty());
    QVERIFY(!profile.valid);
    QVERIFY(DNGProcessor().getJpegThumbnail(path, 64).isNull());
}

void TestDngProcessor::failedDecodeLeavesNoStaleProfile()
{
    // the tags are all there, only the raw data are missing
    Options options = mosaicOptions();
    // A nonzero exposure makes a leak visible: a profile filled from the tags before the raw data
    // fail would still hold 2.0 at the end.
    options.baselineExposure = 2.0;
    const QString good = write("stale.dng", options);
    QFile file(good);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(file.size() - 4000));
    // Closed before decoding, so the decoder opens the shortened file without this handle in the
    // way.
    file.close();
    DngDisplayProfile profile;
    QVERIFY(DNGProcessor().getMat(good, true, &profile).empty());
    QVERIFY(!profile.valid);
    QCOMPARE(profile.baselineExposure, 0.0);
}

void TestDngProcessor::thumbnailPicksPreview_data()
{
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<cv::Scalar>("expected");
    // previews 256 red, 1024 green, 1600 blue
    QTest::newRow("smallest preview at least as wide") << 800 << green;
    QTest::newRow("widest, enlarged") << 2000 << blue;
    QTest::newRow("exact width") << 256 << red;
    QTest::newRow("small request") << 100 << red;
}

void TestDngProcessor::thumbnailPicksPreview()
{
    QFETCH(int, maxSize);
    QFETCH(cv::Scalar, expected);
    Options options = mosaicOptions();
    // The widths are deliberately out of order. Taking the first preview or the last one would
    // fail some of the rows: a request for 256 must find the red one in the middle.
    options.previews = {solidPreview(1024, green), solidPreview(256, red, true), solidPreview(1600, blue)};
    const QImage thumbnail = DNGProcessor().getJpegThumbnail(write("previews.dng", options), maxSize);
    QVERIFY(!thumbnail.isNull());
    QCOMPARE(thumbnail.width(), maxSize);
    const cv::Vec3b want{uchar(expected[0]), uchar(expected[1]), uchar(expected[2])};
    // The tolerance of 12 leaves room for JPEG loss and scaling.
    QVERIFY2(near(centreOf(thumbnail), want, 12), qPrintable(QString::number(thumbnail.pixel(0, 0), 16)));
}

void TestDngProcessor::thumbnailFollowsOrientation()
{
    // stored 64 x 200 (left red, right blue); a quarter turn clockwise shows it 200 wide
    Options options = mosaicOptions();
    options.orientation = 6;
    Preview narrow;
    narrow.image = DngTestFile::twoToneImage(cv::Size(64, 200), red, blue);
    // Unturned, this strip of 160 x 10 is the wider preview; turned, it is only 10 wide. Choosing
    // by stored width would therefore give green for the requested 180.
    Preview wide = solidPreview(160, green);
    options.previews = {wide, narrow};
    const QImage thumbnail = DNGProcessor().getJpegThumbnail(write("turned.dng", options), 180);
    QCOMPARE(thumbnail.width(), 180);
    // 64 * 180 / 200 is 57.6, rounded to 58 rows.
    QCOMPARE(thumbnail.height(), int(std::lround(64 * 180 / 200.0)));
    // after a clockwise turn the left half is on top
    const QRgb top = thumbnail.pixel(90, 5), bottom = thumbnail.pixel(90, thumbnail.height() - 5);
    QVERIFY(qRed(top) > 200 && qBlue(top) < 60);
    QVERIFY(qBlue(bottom) > 200 && qRed(bottom) < 60);
}

void TestDngProcessor::thumbnailSkipsBrokenPreviews()
{
    Options options = mosaicOptions();
    Preview tiny = solidPreview(1024, red);
    tiny.jpeg = QByteArray(1, char(0xFF)); // 1 byte: skipped
    Preview notJpeg = solidPreview(900, blue);
    notJpeg.jpeg = QByteArray(600, 'z'); // no image in it: skipped
    // With the 1024 and 900 wide previews unusable, the 300 wide one is all that is left, and it
    // is enlarged to 500.
    options.previews = {tiny, notJpeg, solidPreview(300, green)};
    const QImage thumbnail = DNGProcessor().getJpegThumbnail(write("broken.dng", options), 500);
    QVERIFY(!thumbnail.isNull());
    QCOMPARE(thumbnail.width(), 500);
    QVERIFY(near(centreOf(thumbnail), cv::Vec3b(0, 255, 0), 12));

    Options none = mosaicOptions();
    none.previews = {tiny};
    // No usable preview gives a null image here; rendering from the raw data is left to
    // ImageFactory::getThumbnail.
    QVERIFY(DNGProcessor().getJpegThumbnail(write("none.dng", none), 500).isNull());
}

void TestDngProcessor::thumbnailColourSpaceOfPreview()
{
    // a ProPhoto-encoded mid grey-green looks different once converted to sRGB
    const cv::Scalar stored(60, 160, 60);
    Options options = mosaicOptions();
    Preview untagged = solidPreview(256, stored);
    Preview prophoto = untagged;
    prophoto.previewColorSpace = 4;
    options.previews = {untagged};
    const QImage asSrgb = DNGProcessor().getJpegThumbnail(write("srgb.dng", options), 128);
    options.previews = {prophoto};
    const QImage converted = DNGProcessor().getJpegThumbnail(write("prophoto.dng", options), 128);
    QVERIFY(!asSrgb.isNull() && !converted.isNull());
    QVERIFY(near(centreOf(asSrgb), cv::Vec3b(60, 160, 60), 6));

    // The expected colour starts from the decoded untagged preview rather than from the stored
    // numbers, so JPEG loss common to both files cancels out and a tolerance of 3 is enough. The
    // indices 2, 1, 0 turn blue-green-red into the order QColor takes.
    const QColor expected = QColorSpace(QColorSpace::ProPhotoRgb)
                                .transformationToColorSpace(QColorSpace::SRgb)
                                .map(QColor(centreOf(asSrgb)[2], centreOf(asSrgb)[1], centreOf(asSrgb)[0]));
    const cv::Vec3b want{uchar(expected.blue()), uchar(expected.green()), uchar(expected.red())};
    QVERIFY2(near(centreOf(converted), want, 3), qPrintable(QString::number(converted.pixel(64, 4), 16)));
    // Guards against a conversion that does nothing: at least one channel must move by more than
    // 20.
    QVERIFY(!near(centreOf(converted), cv::Vec3b(60, 160, 60), 20));
}

void TestDngProcessor::thumbnailRefusals()
{
    Options options = mosaicOptions();
    options.previews = {solidPreview(256, red)};
    const QString path = write("refusals.dng", options);
    QVERIFY(DNGProcessor().getJpegThumbnail(path, 0).isNull());
    QVERIFY(DNGProcessor().getJpegThumbnail(path, -5).isNull());
    // a 256 x 16 preview is 4000 x 250 at 4000 pixels wide: still allowed; a tall one is not
    QVERIFY(!DNGProcessor().getJpegThumbnail(path, 4000).isNull());
    Options tall = mosaicOptions();
    Preview portrait;
    // 64 x 1024 enlarged to 600 wide would be 9600 high.
    portrait.image = cv::Mat(1024, 64, CV_8UC3, red);
    tall.previews = {portrait};
    QVERIFY(DNGProcessor().getJpegThumbnail(write("tall.dng", tall), 600).isNull());
}

void TestDngProcessor::imageFactoryUsesDngPaths()
{
    Options options = mosaicOptions();
    options.previews = {solidPreview(512, green)};
    // The suffix is in capitals to show that the factory recognises DNG files regardless of case.
    const QString path = write("FACTORY.DNG", options);
    ImageFactory factory;
    const QImage embedded = factory.getEmbeddedThumbnail(path, 200);
    QCOMPARE(embedded.width(), 200);
    QCOMPARE(factory.getThumbnail(path, 200), embedded);

    // without a preview the thumbnail is rendered from the raw data, never enlarged
    const QString bare = write("bare.dng", mosaicOptions());
    QVERIFY(factory.getEmbeddedThumbnail(bare, 200).isNull());
    const QImage rendered = factory.getThumbnail(bare, 200);
    // The raw image is 64 x 48, so the request for 200 leaves it at its own size.
    QCOMPARE(rendered.size(), QSize(rawSize.width, rawSize.height));
    QVERIFY(factory.getEmbeddedThumbnail(dir.filePath("other.jpg"), 200).isNull());
}

QTEST_GUILESS_MAIN(TestDngProcessor)
#include "tst_dngprocessor.moc"
