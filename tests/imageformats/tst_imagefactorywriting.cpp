/*
 * Checks the writing side: ImageFactory's choice of format and its TIFF and JPEG settings,
 * BigTiffWriter, DNGProcessor and the size limits of PostProcessor. A typical test stores options
 * in QSettings, saves a textured image and reads the file back through libtiff, OpenCV, DngFile or
 * getMat. The settings live in a temporary folder set up once by initTestCase. init clears them
 * and empties the output folder before each test and each row, so a test sees default options
 * unless it sets them, and a folder listing shows just the files it made.
 */
#include "bigtiffwriter.h"
#include "dngfile.h"
#include "dngprocessor.h"
#include "imagefactory.h"
#include "postprocessor.h"

#include "filesizelimit.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <tiffio.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

Q_DECLARE_METATYPE(cv::Size)

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden files are listed too, so a temporary file left behind under a dot name is noticed.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

cv::Mat photo16(cv::Size size = cv::Size(96, 64))
{
    return TestSupport::texturedImage(size, CV_16UC3, 3);
}

struct TiffFacts
{
    uint16_t bits = 0, samples = 0, compression = 0, photometric = 0, extraSamples = 0;
    QByteArray icc;
    bool bigTiff = false;
    cv::Mat pixels; ///< as stored, R, G, B for colour
};

/// What libtiff reads from the file, independently of our decoders.
std::optional<TiffFacts> readWithLibtiff(const QString &path)
{
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return std::nullopt;
    TiffFacts facts;
    uint32_t width = 0, height = 0, iccSize = 0;
    void *icc = nullptr;
    uint16_t extraCount = 0;
    uint16_t *extra = nullptr;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &facts.bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &facts.samples);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &facts.compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &facts.photometric);
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount == 1)
        facts.extraSamples = extra[0];
    // The profile memory belongs to libtiff and goes away with TIFFClose, so it is copied here.
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccSize, &icc))
        facts.icc = QByteArray(static_cast<const char *>(icc), int(iccSize));
    facts.bigTiff = TIFFIsBigTIFF(tiff);
    // Scanlines go straight into the matrix rows, so its type must match the file: samples per
    // pixel become channels, and anything but 16 bits is taken as 8.
    facts.pixels = cv::Mat(int(height), int(width), CV_MAKETYPE(facts.bits == 16 ? CV_16U : CV_8U, facts.samples));
    for (uint32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(tiff, facts.pixels.ptr(int(y)), y, 0) != 1)
            facts.pixels.release();
    TIFFClose(tiff);
    return facts;
}

cv::Mat rgbOf(const cv::Mat &bgr)
{
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

} // namespace

class TestImageFactoryWriting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void saveMatChoosesFormatBySuffix_data();
    void saveMatChoosesFormatBySuffix();
    void jpegFollowsSettings();
    void tiffCompressionAndProfile_data();
    void tiffCompressionAndProfile();
    void tiffFromOtherDepths_data();
    void tiffFromOtherDepths();
    void tiffFromLinearProPhoto();
    void tiffSettingsRefused();
    void bigTiffRule_data();
    void bigTiffRule();
    void bigTiffViews();
    void writerKeepsCallerRows();

    void dngRoundTrip_data();
    void dngRoundTrip();
    void dngTagsAndPreviews();
    void dngOfAStrip();

    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();
    void missingFolderFails();

    void rescale_data();
    void rescale();

private:
    QString path(const QString &name) const { return output.filePath(name); }
    QTemporaryDir settingsDir;
    QTemporaryDir output;
};

void TestImageFactoryWriting::initTestCase()
{
    // A default QSettings finds its store from these two names, so they must be set before the
    // first one is made. setPath acts on objects created after it, which is why this runs ahead of
    // init.
    QCoreApplication::setOrganizationName("KestruneTests");
    QCoreApplication::setApplicationName("Kestrune");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
}

void TestImageFactoryWriting::init()
{
    QSettings().clear();
    for (const QString &name : filesIn(output.path()))
        QFile::remove(path(name));
}

void TestImageFactoryWriting::saveMatChoosesFormatBySuffix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("format");
    // The last column names the kind of content expected in the file; none stands for a refused
    // save.
    QTest::newRow("upper-case TIF") << "a.TIF" << CV_8UC3 << "tiff";
    QTest::newRow("tiff") << "b.tiff" << CV_16UC3 << "tiff";
    QTest::newRow("png gets JPEG data") << "c.png" << CV_8UC3 << "jpeg";
    QTest::newRow("jpg") << "d.jpg" << CV_8UC3 << "jpeg";
    QTest::newRow("dng") << "e.dng" << CV_16UC3 << "dng";
    QTest::newRow("8-bit DNG refused") << "f.dng" << CV_8UC3 << "none";
    QTest::newRow("16-bit JPEG refused") << "g.jpg" << CV_16UC3 << "none";
}

void TestImageFactoryWriting::saveMatChoosesFormatBySuffix()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(QString, format);
    const cv::Mat image = TestSupport::texturedImage(cv::Size(300, 40), type, 2);
    // (-1, -1) cannot be a real size, so it shows that a refused save leaves the output argument
    // alone.
    cv::Size written(-1, -1);
    const bool saved = ImageFactory::saveMat(path(name), image, true, nullptr, &written);
    QCOMPARE(saved, format != "none");
    if (!saved) {
        QCOMPARE(written, cv::Size(-1, -1));
        QVERIFY(filesIn(output.path()).isEmpty());
        return;
    }
    QCOMPARE(written, image.size());
    const QByteArray bytes = fileBytes(path(name));
    if (format == "jpeg")
        QVERIFY(bytes.startsWith("\xFF\xD8"));
    else
        QVERIFY(bytes.startsWith("II*") || bytes.startsWith("MM"));
    // A DNG begins like a TIFF, so the signature check above cannot tell the two apart; opening it
    // is the further test.
    if (format == "dng") {
        DngFile dng;
        QVERIFY(dng.open(path(name)));
    }
    QCOMPARE(filesIn(output.path()), QStringList{name});
}

void TestImageFactoryWriting::jpegFollowsSettings()
{
    const cv::Mat image = TestSupport::texturedImage(cv::Size(200, 120), CV_8UC3, 4);
    QSettings().setValue("JPEGCompression", 30);
    QVERIFY(ImageFactory::saveMat(path("low.jpg"), image));
    QSettings().setValue("JPEGCompression", 98);
    QSettings().setValue("JPEGProgressive", true);
    QVERIFY(ImageFactory::saveMat(path("high.jpg"), image));
    const QByteArray low = fileBytes(path("low.jpg")), high = fileBytes(path("high.jpg"));
    QVERIFY(low.size() < high.size());
    // FF C2 is the start-of-frame marker of a progressive JPEG. Inside the compressed data an FF
    // byte is followed by 00 or a restart marker, so the pair doesn't turn up there by chance.
    QVERIFY(high.contains("\xFF\xC2")); // progressive frame
    QVERIFY(!low.contains("\xFF\xC2"));
    // the file holds exactly what OpenCV's encoder makes with these settings
    std::vector<uchar> reference;
    QVERIFY(cv::imencode(".jpg", image, reference, {cv::IMWRITE_JPEG_QUALITY, 98, cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    QCOMPARE(high, QByteArray(reinterpret_cast<const char *>(reference.data()), int(reference.size())));
}

void TestImageFactoryWriting::tiffCompressionAndProfile_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("iccSetting");
    QTest::addColumn<int>("tolerance"); // 16-bit units, after reading back to sRGB
    QTest::newRow("no compression, sRGB") << 1 << 1 << 1;
    QTest::newRow("LZW, Adobe RGB") << 5 << 3 << 200;
    QTest::newRow("Deflate, Display P3") << 8 << 4 << 200;
    QTest::newRow("old Deflate code, ProPhoto") << 32946 << 5 << 300;
}

void TestImageFactoryWriting::tiffCompressionAndProfile()
{
    QFETCH(int, compression);
    QFETCH(int, iccSetting);
    QFETCH(int, tolerance);
    QSettings().setValue("TIFFCompression", compression);
    QSettings().setValue("TIFFIcc", iccSetting);
    const cv::Mat image = photo16();
    QVERIFY(ImageFactory::saveTiff(path("out.tif"), image, ImageFactory::SRGB));

    const std::optional<TiffFacts> facts = readWithLibtiff(path("out.tif"));
    QVERIFY(facts);
    QCOMPARE(int(facts->bits), 16);
    QCOMPARE(int(facts->samples), 3);
    QCOMPARE(int(facts->compression), compression == 32946 ? 32946 : compression);
    // The TIFFIcc setting is used as the numeric value of Qt's NamedColorSpace: 1 sRGB, 3 Adobe
    // RGB, 4 Display P3, 5 ProPhoto RGB. The embedded profile must match Qt's bytes exactly.
    QCOMPARE(facts->icc, QColorSpace(QColorSpace::NamedColorSpace(iccSetting)).iccProfile());
    QVERIFY(!facts->bigTiff);
    // With another profile the stored samples are in that space and can't be compared with the
    // sRGB source directly. The decoding below goes through the embedded profile back to sRGB; a
    // tolerance of 200 out of 65535 is about 0.3 %.
    if (iccSetting == 1)
        QVERIFY(cv::norm(facts->pixels, rgbOf(image), cv::NORM_INF) <= 1);

    const cv::Mat decoded = ImageFactory().getMat(path("out.tif"));
    QCOMPARE(decoded.type(), CV_16UC3);
    QVERIFY2(cv::norm(decoded, image, cv::NORM_INF) <= tolerance,
             qPrintable(QString::number(cv::norm(decoded, image, cv::NORM_INF))));
}

void TestImageFactoryWriting::tiffFromOtherDepths_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("scale"); // from the source samples to 16 bits
    QTest::newRow("8-bit") << CV_8UC3 << 257.0;
    QTest::newRow("float") << CV_32FC3 << 65535.0;
}

void TestImageFactoryWriting::tiffFromOtherDepths()
{
    QFETCH(int, type);
    QFETCH(double, scale);
    const cv::Mat image = TestSupport::texturedImage(cv::Size(64, 48), type, 5);
    QVERIFY(ImageFactory::saveMat(path("depth.tiff"), image));
    const std::optional<TiffFacts> facts = readWithLibtiff(path("depth.tiff"));
    QVERIFY(facts);
    // The file has 16 bits for both source depths: 8-bit 255 becomes 255 * 257 = 65535, and float
    // 1.0 becomes 65535.
    QCOMPARE(int(facts->bits), 16);
    cv::Mat expected;
    rgbOf(image).convertTo(expected, CV_16U, scale);
    QVERIFY(cv::norm(facts->pixels, expected, cv::NORM_INF) <= 2);
}

void TestImageFactoryWriting::tiffFromLinearProPhoto()
{
    // linear raw data are rendered with the profile's exposure and the tone curve
    const cv::Mat linear = TestSupport::texturedImage(cv::Size(64, 48), CV_16UC3, 6) * 0.25;
    DngDisplayProfile profile;
    profile.baselineExposure = 1.0;
    // Called after the exposure is set; a profile whose valid flag is false has no effect on the
    // rendering.
    profile.updateValidity();
    QSettings().setValue("TIFFCompression", 8);
    QVERIFY(ImageFactory::saveTiff(path("linear.tif"), linear, ImageFactory::LINEAR_PROPHOTO, &profile));
    const cv::Mat expected = ImageFactory::linearToSrgb(linear, CV_16UC3, &profile);
    // Deflate loses nothing and the cleared TIFFIcc setting leaves sRGB, so the file must equal
    // linearToSrgb's result exactly.
    QCOMPARE(cv::norm(readWithLibtiff(path("linear.tif"))->pixels, rgbOf(expected), cv::NORM_INF), 0.0);
    // without the profile the rendering is darker
    QVERIFY(ImageFactory::saveTiff(path("plain.tif"), linear, ImageFactory::LINEAR_PROPHOTO, nullptr));
    QVERIFY(cv::mean(readWithLibtiff(path("plain.tif"))->pixels)[1] < cv::mean(rgbOf(expected))[1]);
}

void TestImageFactoryWriting::tiffSettingsRefused()
{
    const cv::Mat image = photo16();
    // An unusable compression code makes the save fail without leaving a file, while an unusable
    // profile setting below merely warns and falls back to sRGB.
    QSettings().setValue("TIFFCompression", 7);
    QVERIFY(!ImageFactory::saveTiff(path("refused.tif"), image, ImageFactory::SRGB));
    QVERIFY(!QFile::exists(path("refused.tif")));

    QSettings().setValue("TIFFCompression", 1);
    // 2 is Qt's linear sRGB, a real NamedColorSpace value that is still not accepted here.
    for (int setting : {2, 7}) {
        QSettings().setValue("TIFFIcc", setting);
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QString("Invalid TIFF ICC color space setting: %1 using sRGB").arg(setting)));
        QCOMPARE(ImageFactory::selectedTiffColorSpace(), QColorSpace(QColorSpace::SRgb));
    }
    QSettings().setValue("TIFFIcc", 4);
    QCOMPARE(ImageFactory::selectedTiffColorSpace(), QColorSpace(QColorSpace::DisplayP3));

    QVERIFY(!ImageFactory::saveTiff(path("grey.tif"), cv::Mat(8, 8, CV_16UC1, cv::Scalar(3)), ImageFactory::SRGB));
    QVERIFY(!ImageFactory::saveTiff(path("int.tif"), cv::Mat(8, 8, CV_32SC3, cv::Scalar(3)), ImageFactory::SRGB));
    QVERIFY(filesIn(output.path()).isEmpty());
}

void TestImageFactoryWriting::bigTiffRule_data()
{
    QTest::addColumn<cv::Size>("size");
    QTest::addColumn<bool>("bigTiff");
    // 2^31 = 2,147,483,648 lies between the first two rows, which differ by one image row of
    // 120,000 bytes. The third, 65000 * 65000 * 6 = 25,350,000,000, needs 64-bit arithmetic.
    QTest::newRow("2,147,520,000 bytes") << cv::Size(20000, 17896) << true;
    QTest::newRow("2,147,400,000 bytes") << cv::Size(20000, 17895) << false;
    QTest::newRow("beyond 32-bit products") << cv::Size(65000, 65000) << true;
}

void TestImageFactoryWriting::bigTiffRule()
{
    QFETCH(cv::Size, size);
    QFETCH(bool, bigTiff);
    // The last argument is bytes per pixel: three 16-bit samples.
    QCOMPARE(BigTiffWriter::needsBigTiff(size.width, size.height, 6), bigTiff);
}

void TestImageFactoryWriting::bigTiffViews()
{
    cv::Mat bgra(20, 30, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    // The view borrows the matrix memory, so bgra has to live until write returns. The last field
    // is the distance between rows in bytes, not in samples.
    BigTiffImageView view{bgra.data, bgra.cols, bgra.rows, 4, 8, std::int64_t(bgra.step[0])};
    // The true at the end forces BigTIFF for an image of just 2400 bytes.
    QVERIFY(BigTiffWriter::write(path("alpha.tif"), view, 8, {}, true));
    std::optional<TiffFacts> facts = readWithLibtiff(path("alpha.tif"));
    QVERIFY(facts);
    QVERIFY(facts->bigTiff);
    // Little-endian 43, the BigTIFF version number; a classic TIFF has 42 there.
    QCOMPARE(fileBytes(path("alpha.tif")).mid(2, 2), QByteArray("\x2B\x00", 2));
    QCOMPARE(int(facts->photometric), PHOTOMETRIC_RGB);
    QCOMPARE(int(facts->extraSamples), EXTRASAMPLE_UNASSALPHA);
    // BigTiffWriter does not reorder channels, so the samples are compared without a swap. Code
    // that wants R, G, B in the file has to convert before making the view.
    QCOMPARE(cv::norm(facts->pixels, bgra, cv::NORM_INF), 0.0);

    cv::Mat grey(20, 30, CV_16UC1, cv::Scalar(1234));
    view = {grey.data, grey.cols, grey.rows, 1, 16, std::int64_t(grey.step[0])};
    QVERIFY(BigTiffWriter::write(path("grey.tif"), view, 1, {}, false));
    facts = readWithLibtiff(path("grey.tif"));
    QCOMPARE(int(facts->photometric), PHOTOMETRIC_MINISBLACK);
    QCOMPARE(cv::norm(facts->pixels, grey, cv::NORM_INF), 0.0);

    const BigTiffImageView valid{grey.data, grey.cols, grey.rows, 1, 16, std::int64_t(grey.step[0])};
    // One field at a time is changed from a working view, so each refusal has a single cause.
    BigTiffImageView broken = valid;
    broken.data = nullptr;
    QVERIFY(!BigTiffWriter::write(path("bad1.tif"), broken, 1, {}, false));
    broken = valid;
    broken.channels = 2;
    QVERIFY(!BigTiffWriter::write(path("bad2.tif"), broken, 1, {}, false));
    broken = valid;
    broken.bitsPerSample = 32;
    QVERIFY(!BigTiffWriter::write(path("bad3.tif"), broken, 1, {}, false));
    QVERIFY(!BigTiffWriter::write(path("bad4.tif"), valid, 7, {}, false));
    // The four refused writes must not leave a file.
    QCOMPARE(filesIn(output.path()), (QStringList{"alpha.tif", "grey.tif"}));
}

void TestImageFactoryWriting::writerKeepsCallerRows()
{
    // libtiff's predictor differences the row it is handed
    const cv::Mat image = photo16();
    // write gets a plain pointer into image, so a predictor working in place would alter the
    // caller's pixels. The clone reveals that, and the second comparison shows that the file still
    // holds the right samples.
    const cv::Mat before = image.clone();
    const BigTiffImageView view{image.data, image.cols, image.rows, 3, 16, std::int64_t(image.step[0])};
    QVERIFY(BigTiffWriter::write(path("lzw.tif"), view, 5, {}, false));
    QCOMPARE(cv::norm(image, before, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(readWithLibtiff(path("lzw.tif"))->pixels, image, cv::NORM_INF), 0.0);
}

void TestImageFactoryWriting::dngRoundTrip_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("linear");
    QTest::newRow("linear, compressed") << 1 << true;
    QTest::newRow("linear, uncompressed") << 0 << true;
    QTest::newRow("sRGB-encoded, compressed") << 1 << false;
}

void TestImageFactoryWriting::dngRoundTrip()
{
    QFETCH(int, compression);
    QFETCH(bool, linear);
    QSettings().setValue("DNGCompression", compression);
    const cv::Mat image = photo16(cv::Size(300, 200));
    QVERIFY(ImageFactory::saveMat(path("round.dng"), image, linear, nullptr));
    DngDisplayProfile profile;
    const cv::Mat decoded = ImageFactory().getMat(path("round.dng"), true, &profile);
    QCOMPARE(decoded.size(), image.size());
    cv::Mat expected = image;
    if (!linear) {
        // The DNG is read back as linear ProPhoto, so an sRGB-encoded source is converted to that
        // space before the two are compared.
        expected = cv::Mat(image.size(), CV_16UC3);
        ImageFactory::convertColorSpace(image, expected, ImageFactory::srgbColorSpace(),
                                        ImageFactory::linearProPhotoColorSpace(), false, nullptr,
                                        cv::Vec3f(1, 1, 1), false);
    }
    // cv::norm asserts that both matrices have the same type, so this also requires a CV_16UC3
    // result.
    const double worst = cv::norm(decoded, expected, cv::NORM_INF);
    // linear: the file's D50 chromaticity and ProPhoto's white differ in the fourth decimal
    // (0.02 %); sRGB: the linearisation table's curve in 16-bit steps
    QVERIFY2(worst <= (linear ? 20 : 64), qPrintable(QString::number(worst)));
}

void TestImageFactoryWriting::dngTagsAndPreviews()
{
    DngDisplayProfile profile;
    profile.baselineExposure = 1.5;
    profile.updateValidity();
    const cv::Mat image = photo16(cv::Size(800, 300));
    // saveDNG returns 0 on success, the opposite sense of saveMat's bool.
    QVERIFY(DNGProcessor().saveDNG(path("tags.dng"), image, true, true, &profile) == 0);
    DngFile dng;
    QVERIFY(dng.open(path("tags.dng")));
    QCOMPARE(dng.totalBaselineExposure(), 1.5);
    const TiffDirectory &ifd0 = dng.mainDirectory();
    // 0 goes with a valid profile; the save with the invalid one below expects 1.
    QCOMPARE(ifd0.unsignedValue(50879), std::optional<quint64>(0)); // ColorimetricReference
    QCOMPARE(ifd0.asciiValue(50936), QByteArray("Embedded"));
    // Tag 50721 is ColorMatrix1, which has 3 x 3 values.
    QCOMPARE(ifd0.realValues(50721).size(), size_t(9));
    // the JPEG preview keeps 800 pixels, the thumbnail has 256 on its longer side
    const std::vector<DngPreview> previews = dng.previews();
    QCOMPARE(previews.size(), size_t(2));
    QCOMPARE(previews[0].width, quint64(256));
    QCOMPARE(previews[1].width, quint64(800));
    QVERIFY(previews[1].jpegLength > 0);
    // the thumbnail of the file comes from its JPEG preview
    const QImage thumbnail = ImageFactory().getEmbeddedThumbnail(path("tags.dng"), 320);
    // 300 * 320 / 800 = 120. The requested width is more than the 256 pixels of the small
    // thumbnail and less than the 800 of the JPEG preview.
    QCOMPARE(thumbnail.size(), QSize(320, 120));

    // baselineExposure is still 1.5, but the cleared flag keeps it out of the file. The directory
    // is asked for again after the second open, because ifd0 was taken from the first file.
    profile.valid = false;
    QVERIFY(DNGProcessor().saveDNG(path("invalid.dng"), image, true, false, &profile) == 0);
    QVERIFY(dng.open(path("invalid.dng")));
    QCOMPARE(dng.totalBaselineExposure(), 0.0);
    QCOMPARE(dng.mainDirectory().unsignedValue(50879), std::optional<quint64>(1));
    QVERIFY(DNGProcessor().saveDNG(path("bytes.dng"), cv::Mat(20, 20, CV_8UC3), true, true, nullptr) != 0);
    QVERIFY(!QFile::exists(path("bytes.dng")));
}

void TestImageFactoryWriting::dngOfAStrip()
{
    // both previews of a 3000 x 4 strip round to less than one row
    QVERIFY(DNGProcessor().saveDNG(path("strip.dng"), photo16(cv::Size(3000, 4)), true, true, nullptr) == 0);
    DngFile dng;
    QVERIFY(dng.open(path("strip.dng")));
    const std::vector<DngPreview> previews = dng.previews();
    QCOMPARE(previews.size(), size_t(2));
    // 4 * 256 / 3000 = 0.34 would round to no row at all, so the height is held at 1. For the JPEG
    // preview 4 * 1024 / 3000 = 1.37 gives 1.
    QCOMPARE(previews[0].width, quint64(256));
    QCOMPARE(previews[0].height, quint64(1));
    QCOMPARE(previews[1].width, quint64(1024));
    QCOMPARE(previews[1].height, quint64(1));
}

void TestImageFactoryWriting::failedSaveKeepsOldFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::newRow("JPEG") << "full.jpg" << CV_8UC3;
    QTest::newRow("TIFF") << "full.tif" << CV_16UC3;
    QTest::newRow("DNG") << "full.dng" << CV_16UC3;
}

void TestImageFactoryWriting::failedSaveKeepsOldFile()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    // Uncompressed, the 16-bit image takes 800 * 600 * 6 = 2,880,000 bytes, far over the limit set
    // below.
    QSettings().setValue("TIFFCompression", 1);
    QSettings().setValue("DNGCompression", 0);
    QVERIFY(QFile(path(name)).open(QIODevice::WriteOnly));
    {
        QFile old(path(name));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("previous panorama");
    }
    cv::Mat image(600, 800, type);
    // Random noise hardly compresses, so the JPEG passes the limit too.
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(type == CV_8UC3 ? 255 : 65535));
    bool saved = true;
    {
        // The inner block ends the life of the limit before the checks read the folder back.
        // isActive stops the test where the limit is not in force, since the save could then
        // succeed.
        const FileSizeLimit limit(50000); // the disk is full after 50 KB
        QVERIFY(limit.isActive());
        saved = ImageFactory::saveMat(path(name), image);
    }
    QVERIFY(!saved);
    // The old content has to survive, so a save must not touch the target until the new data is
    // complete; the listing also rules out a leftover temporary file.
    QCOMPARE(fileBytes(path(name)), QByteArray("previous panorama"));
    QCOMPARE(filesIn(output.path()), QStringList{name});
}

void TestImageFactoryWriting::missingFolderFails()
{
    const QString missing = output.filePath("vanished/pano.tif");
    QVERIFY(!ImageFactory::saveMat(missing, photo16()));
    QVERIFY(!ImageFactory::saveMat(output.filePath("vanished/pano.jpg"), cv::Mat(8, 8, CV_8UC3)));
    QVERIFY(!ImageFactory::saveMat(output.filePath("vanished/pano.dng"), photo16()));
    // A failed save must not create the folder on its way.
    QVERIFY(!QDir(output.filePath("vanished")).exists());
}

void TestImageFactoryWriting::rescale_data()
{
    QTest::addColumn<cv::Size>("size");
    QTest::addColumn<int>("maxDimension");
    QTest::addColumn<int>("maxMegapixels");
    QTest::addColumn<cv::Size>("expected");
    // 650 / 1000 = 0.65, and 300 * 0.65 = 195.
    QTest::newRow("wide, by the longer side") << cv::Size(1000, 300) << 650 << 100 << cv::Size(650, 195);
    QTest::newRow("tall, by the longer side") << cv::Size(300, 1000) << 650 << 100 << cv::Size(195, 650);
    QTest::newRow("exactly fits") << cv::Size(650, 100) << 650 << 100 << cv::Size(650, 100);
    // 6 megapixels to 3: sqrt(0.5)
    QTest::newRow("by resolution") << cv::Size(3000, 2000) << 5000 << 3 << cv::Size(2121, 1414);
    // A megapixel is 1,000,000 pixels, so this image is exactly at the limit and stays. In the row
    // above, 3000 * 0.7071 = 2121 and 2000 * 0.7071 = 1414.
    QTest::newRow("resolution fits") << cv::Size(1000, 1000) << 5000 << 1 << cv::Size(1000, 1000);
    // 650 / 2000 of one row is 0.325, which is held at 1.
    QTest::newRow("a strip keeps one row") << cv::Size(2000, 1) << 650 << 100 << cv::Size(650, 1);
}

void TestImageFactoryWriting::rescale()
{
    QFETCH(cv::Size, size);
    QFETCH(int, maxDimension);
    QFETCH(int, maxMegapixels);
    QFETCH(cv::Size, expected);
    const cv::Mat image(size, CV_8UC3, cv::Scalar(1, 2, 3));
    // The side limit is applied first and the pixel limit to its result. When neither has to act,
    // the result shares the pixels of image, so writing to it would change the source.
    const cv::Mat reduced = PostProcessor::rescaleToResolution(PostProcessor::rescale(image, maxDimension), maxMegapixels);
    QCOMPARE(reduced.size(), expected);
    // an image that fits comes back as itself
    QCOMPARE(reduced.data == image.data, expected == size);
}

QTEST_GUILESS_MAIN(TestImageFactoryWriting)
#include "tst_imagefactorywriting.moc"
