/*
 * Checks the XMP metadata made for a stitched panorama, first in packets held in memory and then
 * in saved image files. Tests fill a packet from sourcePacket() or start with an empty one, run it
 * through updateMetadata() or addPanorama() and compare single properties; packetReachesFile()
 * goes on to store it with addMetadataToFile() and reads it back with libtiff and exiftool.
 * initTestCase() starts the XMP toolkit and sets the application name and version that the
 * expected strings contain, so it has to come first. The file tests share one temporary directory
 * and use different file names.
 */
#include "bigtiffwriter.h"
#include "imagefactory.h"
#include "metadatafactory.h"
#include "xmpnamespaces.h"

#include "filesizelimit.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <tiffio.h>

#include <cmath>

using namespace XmpNamespaces;

namespace {

// Only the third row matters to the heading tests, so the upper rows stay those of the identity
// and the result need not be a true rotation. It is CV_32F while headingRotation() builds CV_64F,
// so both element types get tested.
cv::Mat rotationWithThirdRow(double a, double b, double c)
{
    cv::Mat rotation = cv::Mat::eye(3, 3, CV_32F);
    rotation.at<float>(2, 0) = float(a);
    rotation.at<float>(2, 1) = float(b);
    rotation.at<float>(2, 2) = float(c);
    return rotation;
}

// Puts the sine first and the cosine last in the third row, so the heading can be recovered as
// atan2(sin, cos). For 90 degrees the row is (1, 0, 0) up to rounding.
cv::Mat headingRotation(double degrees)
{
    const double radians = degrees * M_PI / 180.0;
    cv::Mat rotation = cv::Mat::eye(3, 3, CV_64F);
    rotation.at<double>(2, 0) = std::sin(radians);
    rotation.at<double>(2, 2) = std::cos(radians);
    return rotation;
}

// Gives the tests one shared geometry: a full panorama of 4000 x 2000 of which a strip of 4000 x
// 1500 exists, starting 250 pixels down, half of the 500 missing rows. gpanoProperties() and
// packetReachesFile() expect these numbers, so change them together. Dates left out are null,
// which photoDates() uses to test the fallback to the current time.
void addPanorama(XmpPacket &xmp, MetadataFactory::GPanoProjection projection, const cv::Mat &rotation,
                 const QDateTime &first = {}, const QDateTime &last = {})
{
    MetadataFactory().addGPanoMetadata(projection, 4000, 2000, 4000, 1500, 0, 250, 7, rotation, true, xmp,
                                       first, last);
}

/// exiftool's reading of the file as group:tag -> value, or an empty object without exiftool.
QJsonObject exiftoolTags(const QString &path)
{
    const QString exiftool = QStandardPaths::findExecutable("exiftool");
    if (exiftool.isEmpty())
        return {};
    QProcess process;
    process.start(exiftool, {"-j", "-G1", "-n", "-XMP:all", "-EXIF:all", path});
    process.waitForFinished(30000);
    // The JSON is an array with one object per file. Output that does not parse gives an empty
    // array and so an empty object, which the caller treats like a missing exiftool.
    const QJsonArray files = QJsonDocument::fromJson(process.readAllStandardOutput()).array();
    return files.isEmpty() ? QJsonObject() : files.first().toObject();
}

} // namespace

class TestMetadataFactory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { stopToolkit(); }

    void updateReplacesOnlyPresentProperties();
    void heading_data();
    void heading();
    void gpanoProperties();
    void cylindricalHasNoFullHeight();
    void photoDates();
    void packetReachesFile_data();
    void packetReachesFile();
    void failuresAreReported();
    void bigTiffOnAFullDiskStaysAsWritten();
    void creationDate();

private:
    XmpPacket sourcePacket() const;
    QTemporaryDir dir;
};

void TestMetadataFactory::initTestCase()
{
    QCoreApplication::setApplicationName("Kestrune");
    QCoreApplication::setApplicationVersion("1.14.0");
    QVERIFY(startToolkit());
}

// The values differ from those the tests write later, so a property left untouched shows up:
// orientation 6 has to become 1, and the height of 999 has to vanish for a cylinder. MetadataDate
// is absent, which lets the update test show that an update adds nothing new.
XmpPacket TestMetadataFactory::sourcePacket() const
{
    XmpPacket xmp;
    xmp.setString(XmpBasic, "CreatorTool", "Camera Firmware 2.1");
    xmp.setDateTime(XmpBasic, "ModifyDate", QDateTime(QDate(2021, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 7200));
    xmp.setInteger(Exif, "PixelXDimension", 6000);
    xmp.setInteger(Exif, "PixelYDimension", 4000);
    xmp.setInteger(Tiff, "Orientation", 6);
    xmp.setString(Photoshop, "ICCProfile", "sRGB IEC61966-2.1");
    xmp.setInteger(GPano, "FullPanoHeightPixels", 999);
    return xmp;
}

void TestMetadataFactory::updateReplacesOnlyPresentProperties()
{
    XmpPacket xmp = sourcePacket();
    QString error;
    QVERIFY2(MetadataFactory().updateMetadata(4000, 2000, xmp, &error), qPrintable(error));
    QCOMPARE(xmp.string(XmpBasic, "CreatorTool"), std::optional<QString>("Kestrune 1.14.0"));
    QVERIFY(std::abs(xmp.dateTime(XmpBasic, "ModifyDate")->secsTo(QDateTime::currentDateTime())) < 60);
    QCOMPARE(xmp.integer(Exif, "PixelXDimension"), std::optional<int>(4000));
    QCOMPARE(xmp.integer(Exif, "PixelYDimension"), std::optional<int>(2000));
    QCOMPARE(xmp.integer(Tiff, "Orientation"), std::optional<int>(1));
    QVERIFY(!xmp.hasProperty(XmpBasic, "MetadataDate"));
    QCOMPARE(xmp.string(Photoshop, "ICCProfile"), std::optional<QString>("sRGB IEC61966-2.1"));

    XmpPacket bare;
    QVERIFY(MetadataFactory().updateMetadata(10, 10, bare));
    QVERIFY(bare.isEmpty());
}

// Rows pair a rotation with the exact pose heading and the whole-degree initial view. The expected
// values follow atan2(first, last element of the third row), brought into the range from 0 up to
// 360: (1, 0, 0) gives 90, and (-1, 0, 0) gives -90, which becomes 270.
void TestMetadataFactory::heading_data()
{
    QTest::addColumn<cv::Mat>("rotation");
    QTest::addColumn<double>("pose");
    QTest::addColumn<int>("initialView");
    QTest::newRow("identity") << cv::Mat(cv::Mat::eye(3, 3, CV_32F)) << 0.0 << 0;
    QTest::newRow("third row (1, 0, 0)") << rotationWithThirdRow(1, 0, 0) << 90.0 << 90;
    QTest::newRow("third row (-1, 0, 0)") << rotationWithThirdRow(-1, 0, 0) << 270.0 << 270;
    // atan2(-0.000001, -1) is about -179.99994 degrees; adding 360 gives 180.00006, within the
    // tolerance of heading().
    QTest::newRow("just below 180") << rotationWithThirdRow(-0.000001, 0, -1) << 180.0 << 180;
    // 359.6 rounds to 360, which has to wrap to 0 for the initial view, while the pose keeps its
    // fraction.
    QTest::newRow("359.6 views at 0") << headingRotation(359.6) << 359.6 << 0;
    // An empty matrix, one of the wrong size and a third row without a direction all give heading
    // 0 instead of a failure.
    QTest::newRow("empty rotation") << cv::Mat() << 0.0 << 0;
    QTest::newRow("2 x 2 matrix") << cv::Mat(cv::Mat::eye(2, 2, CV_64F)) << 0.0 << 0;
    QTest::newRow("zero third row") << rotationWithThirdRow(0, 0, 0) << 0.0 << 0;
}

void TestMetadataFactory::heading()
{
    QFETCH(cv::Mat, rotation);
    QFETCH(double, pose);
    QFETCH(int, initialView);
    XmpPacket xmp;
    addPanorama(xmp, MetadataFactory::EQUIRECTANGULAR, rotation);
    QVERIFY(std::abs(*xmp.real(GPano, "PoseHeadingDegrees") - pose) < 1e-3);
    QCOMPARE(xmp.integer(GPano, "InitialViewHeadingDegrees"), std::optional<int>(initialView));
}

void TestMetadataFactory::gpanoProperties()
{
    XmpPacket xmp;
    addPanorama(xmp, MetadataFactory::EQUIRECTANGULAR, cv::Mat::eye(3, 3, CV_64F));
    QCOMPARE(xmp.boolean(GPano, "UsePanoramaViewer"), std::optional<bool>(true));
    QCOMPARE(xmp.string(GPano, "ProjectionType"), std::optional<QString>("equirectangular"));
    QCOMPARE(xmp.string(GPano, "CaptureSoftware"), std::optional<QString>("Kestrune 1.14.0"));
    QCOMPARE(xmp.string(GPano, "StitchingSoftware"), std::optional<QString>("Kestrune 1.14.0"));
    QCOMPARE(xmp.real(GPano, "InitialHorizontalFOVDegrees"), std::optional<double>(75.0));
    QCOMPARE(xmp.integer(GPano, "CroppedAreaTopPixels"), std::optional<int>(250));
    QCOMPARE(xmp.integer(GPano, "CroppedAreaImageHeightPixels"), std::optional<int>(1500));
    QCOMPARE(xmp.integer(GPano, "FullPanoWidthPixels"), std::optional<int>(4000));
    QCOMPARE(xmp.integer(GPano, "FullPanoHeightPixels"), std::optional<int>(2000));
    QCOMPARE(xmp.integer(GPano, "SourcePhotosCount"), std::optional<int>(7));
    QCOMPARE(xmp.boolean(GPano, "ExposureLockUsed"), std::optional<bool>(false));
    QCOMPARE(xmp.real(GPano, "PosePitchDegrees"), std::optional<double>(0.0));
}

// Starts from the source packet because that already holds a full height of 999. The factory has
// to remove this old value as well as leave out the 2000 that addPanorama() passes.
void TestMetadataFactory::cylindricalHasNoFullHeight()
{
    XmpPacket xmp = sourcePacket();
    addPanorama(xmp, MetadataFactory::CYLINDRICAL, cv::Mat());
    QCOMPARE(xmp.string(GPano, "ProjectionType"), std::optional<QString>("cylindrical"));
    QVERIFY(!xmp.hasProperty(GPano, "FullPanoHeightPixels"));
    QVERIFY(xmp.hasProperty(GPano, "ExposureLockUsed")); // the properties after it still follow
}

void TestMetadataFactory::photoDates()
{
    const QDateTime first(QDate(2024, 3, 9), QTime(10, 15, 30), Qt::OffsetFromUTC, 3600);
    const QDateTime last(QDate(2024, 3, 9), QTime(10, 17, 2), Qt::OffsetFromUTC, 3600);
    XmpPacket xmp;
    addPanorama(xmp, MetadataFactory::EQUIRECTANGULAR, cv::Mat(), first, last);
    // Seconds since the epoch do not depend on the UTC offset the date is read back with: 10:15:30
    // at one hour ahead is 09:15:30 UTC.
    QCOMPARE(xmp.dateTime(GPano, "FirstPhotoDate")->toSecsSinceEpoch(), first.toSecsSinceEpoch());
    QCOMPARE(xmp.dateTime(GPano, "LastPhotoDate")->toSecsSinceEpoch(), last.toSecsSinceEpoch());

    XmpPacket unknown;
    addPanorama(unknown, MetadataFactory::EQUIRECTANGULAR, cv::Mat());
    QVERIFY(std::abs(unknown.dateTime(GPano, "FirstPhotoDate")->secsTo(QDateTime::currentDateTime())) < 60);
}

void TestMetadataFactory::packetReachesFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("bigTiff");
    QTest::newRow("JPEG") << "pano.jpg" << false;
    QTest::newRow("classic TIFF") << "pano.tif" << false;
    QTest::newRow("BigTIFF") << "pano.tiff" << true;
    QTest::newRow("DNG") << "pano.dng" << false;
}

void TestMetadataFactory::packetReachesFile()
{
    QFETCH(QString, name);
    QFETCH(bool, bigTiff);
    const QString path = dir.filePath(name);
    const cv::Mat image = TestSupport::texturedImage(cv::Size(300, 150), name.endsWith("jpg") ? CV_8UC3 : CV_16UC3);
    if (bigTiff) {
        cv::Mat rgb = image.clone();
        // The view gets rgb's raw pixel pointer, so rgb has to live until the write is done. The
        // stride is in bytes: 300 pixels x 3 channels x 2 bytes = 1800.
        const BigTiffImageView view{rgb.data, rgb.cols, rgb.rows, 3, 16, std::int64_t(rgb.step[0])};
        QVERIFY(BigTiffWriter::write(path, view, 1, {}, true));
    } else {
        QVERIFY(ImageFactory::saveMat(path, image, true));
    }
    XmpPacket xmp = sourcePacket();
    QVERIFY(MetadataFactory().updateMetadata(300, 150, xmp));
    // Clears the source's panorama properties, so that those read back come from addPanorama().
    // Its width of 4000 is unrelated to the real width of 300, which keeps the two apart in the
    // checks below.
    xmp.deleteProperties(GPano);
    addPanorama(xmp, MetadataFactory::EQUIRECTANGULAR, rotationWithThirdRow(1, 0, 0));
    QVERIFY(MetadataFactory().addMetadataToFile(path, xmp));

    if (bigTiff) {
        TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
        QVERIFY(tiff);
        uint32_t size = 0;
        void *data = nullptr;
        QVERIFY(TIFFGetField(tiff, TIFFTAG_XMLPACKET, &size, &data));
        // libtiff owns the packet's memory and releases it on close, so the bytes are copied
        // before TIFFClose().
        const QByteArray packet(static_cast<const char *>(data), int(size));
        TIFFClose(tiff);
        QVERIFY(packet.contains("equirectangular"));
    }
    const QJsonObject tags = exiftoolTags(path);
    if (tags.isEmpty())
        QSKIP("exiftool is not installed");
    QCOMPARE(tags.value("XMP-GPano:ProjectionType").toString(), QString("equirectangular"));
    QCOMPARE(tags.value("XMP-GPano:PoseHeadingDegrees").toDouble(), 90.0);
    QCOMPARE(tags.value("XMP-GPano:FullPanoWidthPixels").toInt(), 4000);
    QCOMPARE(tags.value("XMP-xmp:CreatorTool").toString(), QString("Kestrune 1.14.0"));
    QCOMPARE(tags.value("XMP-photoshop:ICCProfileName").toString(), QString("sRGB IEC61966-2.1"));
    // the toolkit may move EXIF and TIFF properties into the file's native EXIF
    const QJsonValue width = tags.contains("XMP-exif:ExifImageWidth") ? tags.value("XMP-exif:ExifImageWidth")
                                                                      : tags.value("ExifIFD:ExifImageWidth");
    QCOMPARE(width.toInt(), 300);
    // the image itself is still readable
    QVERIFY(!ImageFactory().getMat(path).empty() || bigTiff);
}

void TestMetadataFactory::failuresAreReported()
{
    XmpPacket xmp = sourcePacket();
    MetadataFactory factory;
    QVERIFY(!factory.addMetadataToFile(dir.filePath("missing.jpg"), xmp));

    // says BigTIFF in its header, but has no directory
    const QString broken = dir.filePath("broken.tif");
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The explicit length is needed because the data holds zero bytes, which would end a plain C
    // string early.
    file.write(QByteArray("II\x2B\x00\x08\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 16));
    file.close();
    // Has to be registered before the call that warns; Qt Test also fails the test if the message
    // never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unable to write XMP to BigTIFF"));
    QVERIFY(!factory.addMetadataToFile(broken, xmp));
}

// A failed append must leave the finished file byte for byte as it was. The test keeps a copy of
// the content, caps the file size at exactly that length, tries to add a packet and compares.
void TestMetadataFactory::bigTiffOnAFullDiskStaysAsWritten()
{
    const QString path = dir.filePath("full.tiff");
    cv::Mat rgb = TestSupport::texturedImage(cv::Size(64, 40), CV_16UC3);
    const BigTiffImageView view{rgb.data, rgb.cols, rgb.rows, 3, 16, std::int64_t(rgb.step[0])};
    QVERIFY(BigTiffWriter::write(path, view, 5, {}, true));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    file.close();

    XmpPacket xmp = sourcePacket();
    {
        // nothing can be appended to the file
        const FileSizeLimit limit(rlim_t(written.size()));
        QVERIFY(limit.isActive());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Unable to write XMP to BigTIFF"));
        QVERIFY(!MetadataFactory().addMetadataToFile(path, xmp));
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), written);
    file.close();
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    QVERIFY(tiff);
    uint32_t width = 0;
    QVERIFY(TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width));
    TIFFClose(tiff);
    QCOMPARE(width, 64u);
}

// Neither a null date nor a valid one may alter the file's content, so the bytes are read before
// both calls and compared after them. The resulting file date is not checked.
void TestMetadataFactory::creationDate()
{
    const QString path = dir.filePath("dated.jpg");
    QVERIFY(ImageFactory::saveMat(path, cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3))));
    QFile before(path);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray content = before.readAll();
    before.close();
    MetadataFactory().updateCreationDate(QDateTime(), path);
    MetadataFactory().updateCreationDate(QDateTime(QDate(2019, 1, 2), QTime(3, 4)), path);
    QFile after(path);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), content);
}

QTEST_GUILESS_MAIN(TestMetadataFactory)
#include "tst_metadatafactory.moc"
