/*
 * Feeds CameraMeta with JPEG fixtures, generated XMP packets, small TIFF and DNG files and encoded
 * images, then checks the metadata fields, the decoded picture and the initial camera derived from
 * them. Most checks are tables: a slot ending in _data adds the rows, and the slot of the same
 * name runs once per row. The helpers at the top turn short value lists into XMP elements, which
 * packetFile() writes into a temporary directory shared by the slots. The XMP toolkit has to run
 * from before the first record is read until after the last. Value parsing, equality, status
 * signals and deletion across threads are tested separately.
 */
#include "camerameta.h"
#include "dngtestfile.h"
#include "metadatavalues.h"
#include "tst_camerameta_files.h"
#include "xmpnamespaces.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <opencv2/imgcodecs.hpp>

#include <cmath>

// QTest keeps table cells in the meta-type system, so the type has to be declared before rationals
// and gpsCoordinates can use it as a column.
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// With the variable unset the path starts at "/camerameta/", which initTestCase catches by looking
// for plain.jpg.
QString fixture(const QString &name)
{
    return QString::fromLocal8Bit(qgetenv("KESTRUNE_TEST_DATA_DIR")) + QStringLiteral("/camerameta/") + name;
}

// For the drone rows below, the first argument carries the roll from the metadata, the second the
// negated yaw and the third the pitch. Flight roll 1, yaw 90, pitch 2 is thus expected as q(1,
// -90, 2).
QQuaternion q(float pitch, float yaw, float roll)
{
    return QQuaternion::fromEulerAngles(pitch, yaw, roll).normalized();
}

// Compares the four components, not the rotations: a quaternion and its negation turn alike but
// differ here, so the sign of the scalar part counts. A NaN component makes the comparison false.
bool nearlyEqual(const QQuaternion &a, const QQuaternion &b)
{
    return (a.toVector4D() - b.toVector4D()).length() < 1e-5f;
}

// The value goes in unescaped, so it has to be valid XML content, and the name has to bring its
// namespace prefix along.
QByteArray element(const char *name, const QByteArray &value)
{
    return QByteArray("<") + name + ">" + value + "</" + name + ">";
}

// The parse type Resource lets the three angles stand directly inside the element as fields of one
// structure. The arguments come as roll, yaw, pitch, the order of the angle lists in
// droneAngles().
QByteArray orientationStruct(const char *name, const QByteArray &roll, const QByteArray &yaw,
                             const QByteArray &pitch)
{
    return QByteArray("<skydio:") + name + " rdf:parseType=\"Resource\">" + element("skydio:Roll", roll)
        + element("skydio:Yaw", yaw) + element("skydio:Pitch", pitch) + "</skydio:" + name + ">";
}

// Pairs the parts with the tag names by position, so flight needs exactly three parts, or gimbal
// values would move onto flight tags. "0,45,0" with ",," writes three flight elements and no
// gimbal element.
QByteArray droneAngles(const char *prefix, const QByteArray &flight, const QByteArray &gimbal)
{
    // flight and gimbal: "roll,yaw,pitch", an empty part leaves that angle out
    QByteArray body;
    const char *names[] = {"FlightRollDegree", "FlightYawDegree", "FlightPitchDegree",
                           "GimbalRollDegree", "GimbalYawDegree", "GimbalPitchDegree"};
    // split() keeps empty parts, which is what holds the later angles in their places: "0,," still
    // yields three entries.
    const QList<QByteArray> values = flight.split(',') + gimbal.split(',');
    for (int i = 0; i < 6 && i < values.size(); ++i) {
        // An omitted angle is not the same as "0": the rows with absent and with all-zero gimbal
        // angles expect different results. The temporary name lives until the end of the
        // statement, and element() has copied it by then.
        if (!values[i].isEmpty())
            body += element(QByteArray(prefix).append(':').append(names[i]).constData(), values[i]);
    }
    return body;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, with initTestCase and
// cleanupTestCase around them. The slots share the running toolkit and the temporary directory.
class TestCameraMeta : public QObject
{
    Q_OBJECT

private:
    // Files stay here from slot to slot and go when the test object is destroyed. The names
    // missing.jpg and missing.dng must never be written, because two tests rely on their absence.
    QTemporaryDir m_dir;

    // Calls without a name overwrite the same image.bin, so a record has to be read before the
    // next packet is written.
    QString packetFile(const QByteArray &body, const QString &name = QStringLiteral("image.bin"))
    {
        const QString path = m_dir.filePath(name);
        // QVERIFY returns without a value and cannot be used in a function that returns a path, so
        // a failed write ends the whole run.
        if (!CameraMetaFiles::writePacketFile(path, body))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    // When a check in here fails, Qt Test runs none of the test slots.
    void initTestCase()
    {
        // The creator tool in one row of kindsFromPackets starts with this name in lower case.
        QCoreApplication::setApplicationName(QStringLiteral("Kestrune"));
        QVERIFY(m_dir.isValid());
        QVERIFY(XmpNamespaces::startToolkit());
        // One file stands for the whole fixture directory. Without this check a wrong directory
        // would only show up later as fields holding defaults.
        QVERIFY2(QFile::exists(fixture("plain.jpg")), "fixtures missing");
    }

    // Balances startToolkit() once no slot has a record left to read.
    void cleanupTestCase() { XmpNamespaces::stopToolkit(); }

    void plainCameraJpegYieldsItsNativeExif()
    {
        const QString path = fixture("plain.jpg");
        // The bytes are taken before the record is built, so that the last check can show that
        // reading changed nothing.
        const QByteArray before = CameraMetaFiles::readAll(path);
        const CameraMeta meta(path);
        QCOMPARE(meta.imagePath, path);
        QCOMPARE(meta.make, QStringLiteral("Canon"));
        QCOMPARE(meta.model, QStringLiteral("Canon PowerShot A70"));
        // The expected number passes through float because the parsed one has float precision.
        // QCOMPARE allows doubles a relative difference of about 1e-12, while 5.4f and 5.4 differ
        // by about 1e-7, so a plain 5.4 would fail.
        QCOMPARE(meta.focalLength, double(5.4f));
        QVERIFY(meta.hasFocal);
        QCOMPARE(meta.focalLengthIn35mmFilm, 35.0);
        QVERIFY(meta.hasExposure);
        QCOMPARE(meta.aperture, double(2.8f));
        QCOMPARE(meta.shutterSpeed, double(0.01f));
        QCOMPARE(meta.exposureBias, 0.0);
        QCOMPARE(meta.isoSpeed, 100);
        QCOMPARE(meta.GPSAltitude, 412.5);
        QCOMPARE(meta.orientation, 1);
        QVERIFY(meta.hasLocation);
        // x holds the latitude and y the longitude, here and in the packet tests.
        QCOMPARE(meta.location.x(), double(47.508335f));
        QCOMPARE(meta.location.y(), double(8.254167f));
        QCOMPARE(meta.captureTime, QDateTime(QDate(2023, 5, 1), QTime(12, 34, 56)));
        QVERIFY(!meta.isPanorama);
        QVERIFY(!meta.isDrone);
        QVERIFY(!meta.isFisheye);
        QVERIFY(!meta.hasOrientation);
        QVERIFY(!meta.xmp.isEmpty());
        QCOMPARE(CameraMetaFiles::readAll(path), before);
    }

    // Each row has to stream its cells in the order in which the columns are added, and with their
    // types. String literals are accepted for QString columns.
    void fileKinds_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("panorama");
        QTest::addColumn<bool>("drone");
        QTest::addColumn<bool>("fisheye");
        QTest::newRow("camera jpeg") << fixture("plain.jpg") << false << false << false;
        QTest::newRow("drone jpeg") << fixture("dji.jpg") << false << true << false;
        QTest::newRow("GPano panorama") << fixture("pano.jpg") << true << false << false;
        QTest::newRow("dual-fisheye frame, a drone-like device") << fixture("fisheye.jpg") << false << true << true;
    }

    void fileKinds()
    {
        QFETCH(QString, path);
        QFETCH(bool, panorama);
        QFETCH(bool, drone);
        QFETCH(bool, fisheye);
        // The constructor alone settles the kind; no pixels have to be decoded first.
        const CameraMeta meta(path);
        QCOMPARE(meta.isPanorama, panorama);
        QCOMPARE(meta.isDrone, drone);
        QCOMPARE(meta.isFisheye, fisheye);
    }

    // Covers the single signs of a panorama and their rank against the fisheye make. The same make
    // and model give a fisheye frame alone, but a panorama as soon as an equirectangular
    // projection is present.
    void kindsFromPackets_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("panorama");
        QTest::addColumn<bool>("fisheye");
        // Both parts matter: the last row keeps the make, changes the model and expects no
        // fisheye.
        const QByteArray insta = element("tiff:Make", "Arashi Vision") + element("tiff:Model", "Insta360 X3");
        QTest::newRow("projection trimmed, any case")
            << element("GPano:ProjectionType", " Equirectangular ") << "a.bin" << true << false;
        QTest::newRow("cylindrical is no panorama")
            << element("GPano:ProjectionType", "cylindrical") << "a.bin" << false << false;
        QTest::newRow("panorama profile transformation")
            << element("panorama:Transformation", "x") << "a.bin" << true << false;
        QTest::newRow("written by this application")
            << element("xmp:CreatorTool", "kestrune 1.14.0") << "a.bin" << true << false;
        QTest::newRow("stitched panorama of a fisheye camera")
            << insta + element("GPano:ProjectionType", "equirectangular") << "a.bin" << true << false;
        QTest::newRow("fisheye camera frame") << insta << "a.bin" << false << true;
        QTest::newRow("unknown camera") << element("tiff:Make", "Arashi Vision") + element("tiff:Model", "Nothing")
                                        << "a.bin" << false << false;
    }

    void kindsFromPackets()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, fileName);
        QFETCH(bool, panorama);
        QFETCH(bool, fisheye);
        const CameraMeta meta(packetFile(body, fileName));
        QCOMPARE(meta.isPanorama, panorama);
        QCOMPARE(meta.isFisheye, fisheye);
        // No packet of this table names a drone maker, so a fisheye camera is the only thing that
        // can set isDrone here.
        QCOMPARE(meta.isDrone, fisheye);
    }

    // Make and model are the same in all rows, so only the photometric value and the file name
    // decide. A panorama needs both the LinearRaw value and the .dng name; each of the other two
    // rows misses one of them.
    void linearRawDngOfAFisheyeMakeIsAPanorama_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<int>("photometric");
        QTest::addColumn<bool>("panorama");
        QTest::newRow("three-sample LinearRaw DNG") << "pano.dng" << 34892 << true;
        QTest::newRow("RGB DNG") << "rgb.dng" << 2 << false;
        QTest::newRow("LinearRaw, not named .dng") << "pano.tif" << 34892 << false;
    }

    void linearRawDngOfAFisheyeMakeIsAPanorama()
    {
        QFETCH(QString, fileName);
        QFETCH(int, photometric);
        QFETCH(bool, panorama);
        const QString path = m_dir.filePath(fileName);
        QVERIFY(CameraMetaFiles::writeTiff(path, "Arashi Vision", "Insta360 X3", photometric));
        const CameraMeta meta(path);
        QCOMPARE(meta.make, QStringLiteral("Arashi Vision"));
        QCOMPARE(meta.isPanorama, panorama);
        // What is no panorama has to fall back to a fisheye frame, as the make and model still say
        // so.
        QCOMPARE(meta.isFisheye, !panorama);
    }

    // The gimbal vector points along the aircraft heading of 90 degrees, not along the gimbal's
    // own yaw. The difference between the two is kept apart in relativeYaw.
    void djiFixtureAttitude()
    {
        const CameraMeta meta(fixture("dji.jpg"));
        QVERIFY(meta.isDrone);
        QVERIFY(meta.hasOrientation);
        QCOMPARE(meta.absoluteAltitude, 512.3);
        QCOMPARE(meta.relativeAltitude, 20.5);
        QVERIFY(std::abs(meta.relativeYaw - 30.0f) < 1e-3f);
        QVERIFY(nearlyEqual(meta.gimbalVector, q(0, -90, -30)));
        QVERIFY(nearlyEqual(meta.aircraftVector, q(0, -90, 0)));
    }

    // Rows with a body go through a packet file and rows with a fixture name through a real JPEG;
    // the other source stays empty. Altitudes given as negative numbers are expected as
    // magnitudes, such as -12.5 as 12.5.
    void vendorAttitude_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drone");
        QTest::addColumn<bool>("hasOrientation");
        QTest::addColumn<QQuaternion>("gimbal");
        QTest::addColumn<QQuaternion>("aircraft");
        QTest::addColumn<float>("relativeYaw");
        QTest::addColumn<double>("relativeAltitude");
        // A default QQuaternion is the identity, the same as q(0, 0, 0). An attitude that was not
        // read therefore looks like a level one facing north, and only the hasOrientation column
        // tells them apart.
        const QQuaternion none;
        const QByteArray dji = element("tiff:Make", "DJI") + element("tiff:Model", "FC3170");

        // Gimbal yaw 120 less flight yaw 90 gives the relative yaw of 30, while the gimbal
        // quaternion itself gets the flight yaw, negated to -90.
        QTest::newRow("dji in the uav namespace") << QString()
            << dji + droneAngles("uav", "1,90,2", "0,120,-30") + element("uav:RelativeAltitude", "-12.5")
            << true << true << q(0, -90, -30) << q(1, -90, 2) << 30.0f << 12.5;
        // The uav angles would give a heading of 50 and a relative yaw of 30, so the expected 10
        // and 10 can only come from the dji tags.
        QTest::newRow("dji namespace wins over uav") << QString()
            << dji + droneAngles("dji", "0,10,0", "0,20,-10") + droneAngles("uav", "0,50,0", "0,80,-10")
            << true << true << q(0, -10, -10) << q(0, -10, 0) << 10.0f << 0.0;
        // Three zeros count as no gimbal heading. Taken literally they would give 0 - 45 = -45
        // degrees. The orientation itself still counts as present.
        QTest::newRow("gimbal angles all zero: no relative yaw") << QString()
            << dji + droneAngles("dji", "0,45,0", "0,0,0") << true << true << q(0, -45, 0) << q(0, -45, 0)
            << 0.0f << 0.0;
        // The aircraft attitude is still read when the gimbal tags are missing, but hasOrientation
        // depends on the gimbal and stays false.
        QTest::newRow("gimbal angles absent") << QString()
            << dji + droneAngles("dji", "0,45,0", ",,") << true << false << none << q(0, -45, 0) << 0.0f << 0.0;
        QTest::newRow("hasselblad without a drone namespace") << QString()
            << element("tiff:Make", "Hasselblad") << true << false << none << none << 0.0f << 0.0;
        // With orientation 6 the roll of 88 is dropped, so only the pitch of -20 remains. The next
        // row has the same angles with orientation 1 and keeps the 88.
        QTest::newRow("rotated image: gimbal roll near 90 is the sensor turn") << QString()
            << dji + element("tiff:Orientation", "6") + droneAngles("dji", "0,0,0", "88,30,-20") << true << true
            << q(0, 0, -20) << q(0, 0, 0) << 30.0f << 0.0;
        QTest::newRow("upright image keeps a gimbal roll near 90") << QString()
            << dji + element("tiff:Orientation", "1") + droneAngles("dji", "0,0,0", "88,30,-20") << true << true
            << q(88, 0, -20) << q(0, 0, 0) << 30.0f << 0.0;
        // q(0, -200, -90) has the scalar part cos(-100) * cos(-45), about -0.12. The heading is
        // then turned by 180 degrees, from -200 to -20, and the pitch changes its sign to 90. The
        // aircraft quaternion also has a negative scalar but is expected unchanged.
        QTest::newRow("nadir with a negative scalar flips through the pole") << QString()
            << dji + droneAngles("dji", "0,200,0", "0,200,-90") << true << true << q(0, -20, 90)
            << q(0, -200, 0) << 0.0f << 0.0;
        // The signs are the reverse of the drone rows: roll 5, yaw 40, pitch -10 becomes q(-5, 40,
        // 10). There is no aircraft, so that vector and the relative yaw keep their defaults.
        QTest::newRow("osmo: handheld gimbal heading") << QString()
            << element("tiff:Make", "DJI") + element("tiff:Model", "Osmo Action")
                   + droneAngles("dji", "0,,", "5,40,-10")
            << true << true << q(-5, 40, 10) << none << 0.0f << 0.0;
        // The flight roll tag decides whether a handheld device is read at all; the complete
        // gimbal angles are ignored without it.
        QTest::newRow("osmo without flight roll reads no attitude") << QString()
            << element("tiff:Make", "DJI") + element("tiff:Model", "Pocket 2") + droneAngles("dji", ",10,0", "5,40,-10")
            << true << false << none << none << 0.0f << 0.0;
        // An absolute altitude under the spt prefix leaves the relative altitude at 0, unlike the
        // skydio row that follows.
        QTest::newRow("spt") << QString()
            << element("tiff:Make", "SPT") + droneAngles("spt", "0,30,0", "0,60,-45")
                   + element("spt:AbsoluteAltitude", "100.5")
            << true << true << q(0, -30, -45) << q(0, -30, 0) << 30.0f << 0.0;
        // Here the camera keeps its own yaw: 70 becomes -70 in the gimbal quaternion instead of
        // the vehicle's -10, and the relative yaw is 70 - 10 = 60. The value tagged as absolute
        // altitude ends up, without its sign, in relativeAltitude.
        QTest::newRow("skydio") << QString()
            << element("tiff:Make", "Skydio") + element("skydio:AbsoluteAltitude", "-33.5")
                   + orientationStruct("VehicleOrientationNED", "1", "10", "2")
                   + orientationStruct("CameraOrientationNED", "3", "70", "-40")
            << true << true << q(3, -70, -40) << q(1, -10, 2) << 60.0f << 33.5;
        // One unreadable angle discards the camera attitude but not the vehicle's. The unreadable
        // yaw counts as 0 in the difference, hence 0 - 10 = -10.
        QTest::newRow("skydio field without a number") << QString()
            << element("tiff:Make", "Skydio") + orientationStruct("VehicleOrientationNED", "1", "10", "2")
                   + orientationStruct("CameraOrientationNED", "3", "level", "-40")
            << true << false << none << q(1, -10, 2) << -10.0f << 0.0;
        // A positive pitch is shifted by 90 degrees: 10 - 90 = -80. The aircraft gets only the
        // heading, so the roll of 2 shows up in the gimbal quaternion alone.
        QTest::newRow("autel with pix4d angles, pitch from the horizon") << QString()
            << element("tiff:Make", "Autel Robotics") + element("pix4d:Roll", "2") + element("pix4d:Yaw", "30")
                   + element("pix4d:Pitch", "10") + element("pix4d:AboveGroundAltitude", "-50")
            << true << true << q(2, -30, -80) << q(0, -30, 0) << 0.0f << 50.0;
        // A negative pitch is used as it stands. The make in this row names no drone vendor, so
        // the pix4d angles are enough for a drone, whereas the dji angles in the Canon row further
        // down are not.
        QTest::newRow("pix4d negative pitch kept") << QString()
            << element("tiff:Make", "Camera") + element("pix4d:Roll", "0") + element("pix4d:Yaw", "0")
                   + element("pix4d:Pitch", "-30")
            << true << true << q(0, 0, -30) << q(0, 0, 0) << 0.0f << 0.0;
        // "nan" can be converted to a floating-point number, so a check for failed conversion
        // alone would let it through into the quaternion.
        QTest::newRow("non-finite angles give no orientation") << QString()
            << dji + droneAngles("dji", "0,0,0", "nan,0,-30") << true << false << none << none << 0.0f << 0.0;
        QTest::newRow("no vendor make reads no attitude") << QString()
            << element("tiff:Make", "Canon") + droneAngles("dji", "0,10,0", "0,20,-10") << false << false << none
            << none << 0.0f << 0.0;
        // the same vendor branches in camera JPEGs, read through the smart handler
        QTest::newRow("uav jpeg") << "uav.jpg" << QByteArray() << true << true << q(0, -90, -30) << q(1, -90, 2)
                                  << 30.0f << 12.5;
        QTest::newRow("spt jpeg") << "spt.jpg" << QByteArray() << true << true << q(0, -30, -45) << q(0, -30, 0)
                                  << 30.0f << 40.0;
        QTest::newRow("skydio jpeg") << "skydio.jpg" << QByteArray() << true << true << q(3, -70, -40)
                                     << q(1, -10, 2) << 60.0f << 33.5;
        QTest::newRow("autel jpeg") << "autel.jpg" << QByteArray() << true << true << q(2, -30, -80) << q(0, -30, 0)
                                    << 0.0f << 50.0;
    }

    void vendorAttitude()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QByteArray, body);
        QFETCH(bool, drone);
        QFETCH(bool, hasOrientation);
        QFETCH(QQuaternion, gimbal);
        QFETCH(QQuaternion, aircraft);
        QFETCH(float, relativeYaw);
        QFETCH(double, relativeAltitude);
        // An empty fixture name selects the packet body.
        const CameraMeta meta(fixtureName.isEmpty() ? packetFile(body) : fixture(fixtureName));
        QCOMPARE(meta.isDrone, drone);
        QCOMPARE(meta.hasOrientation, hasOrientation);
        // The message prints the quaternion that was read, since a bare failed condition would not
        // show which component is off.
        QVERIFY2(nearlyEqual(meta.gimbalVector, gimbal), qPrintable(QDebug::toString(meta.gimbalVector)));
        QVERIFY2(nearlyEqual(meta.aircraftVector, aircraft), qPrintable(QDebug::toString(meta.aircraftVector)));
        QVERIFY2(std::abs(meta.relativeYaw - relativeYaw) < 1e-3f, qPrintable(QString::number(meta.relativeYaw)));
        // QCOMPARE is relative for doubles, so a row expecting 0.0 accepts nothing but an exact
        // zero.
        QCOMPARE(meta.relativeAltitude, relativeAltitude);
    }

    void packetValues_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("hasLocation");
        QTest::addColumn<QPointF>("location");
        QTest::addColumn<bool>("hasExposure");
        QTest::addColumn<QDateTime>("captureTime");
        // Three of the four exposure values. The rows add the bias, leave it out or spoil it, and
        // hasExposure is true only with a usable fourth value. A bias of 0/1 is usable.
        const QByteArray exposure = element("exif:ExposureTime", "1/100") + element("exif:FNumber", "28/10")
            + "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>100</rdf:li></rdf:Seq></exif:ISOSpeedRatings>";
        // Latitude 47,30,30 is 47 + 30/60 + 30/3600 = 47.508333 and longitude 8,15.25 is 8 +
        // 15.25/60 = 8.254167; S and W make them negative.
        const QByteArray position =
            element("exif:GPSLatitude", "47,30,30S") + element("exif:GPSLongitude", "8,15.25W");
        const QDateTime noTime;
        QTest::newRow("southern and western hemisphere")
            << position << true << QPointF(-47.508335f, -8.254167f) << false << noTime;
        // The longitude is valid here, but a location needs both halves, so the point stays at its
        // default of zero.
        QTest::newRow("invalid hemisphere letter is no location")
            << element("exif:GPSLatitude", "47,30.5X") + element("exif:GPSLongitude", "8,15.25E") << false
            << QPointF() << false << noTime;
        QTest::newRow("latitude alone is no location")
            << element("exif:GPSLatitude", "47,30.5N") << false << QPointF() << false << noTime;
        QTest::newRow("all four exposure values")
            << exposure + element("exif:ExposureBiasValue", "0/1") << false << QPointF() << true << noTime;
        QTest::newRow("without exposure bias") << exposure << false << QPointF() << false << noTime;
        QTest::newRow("zero denominator counts as absent")
            << exposure + element("exif:ExposureBiasValue", "1/0") << false << QPointF() << false << noTime;
        // The offset column is in seconds: +02:00 is 2 * 3600 = 7200.
        QTest::newRow("create date with offset")
            << element("xmp:CreateDate", "2023-05-01T12:34:56+02:00") << false << QPointF() << false
            << QDateTime(QDate(2023, 5, 1), QTime(12, 34, 56), Qt::OffsetFromUTC, 7200);
        // A create date of blanks counts as empty and must not block the fallback.
        QTest::newRow("empty create date falls back to the original date")
            << element("xmp:CreateDate", " ") + element("exif:DateTimeOriginal", "2020:01:02 03:04:05") << false
            << QPointF() << false << QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5));
    }

    void packetValues()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, hasLocation);
        QFETCH(QPointF, location);
        QFETCH(bool, hasExposure);
        QFETCH(QDateTime, captureTime);
        const CameraMeta meta(packetFile(body));
        QCOMPARE(meta.hasLocation, hasLocation);
        QCOMPARE(meta.location, location);
        QCOMPARE(meta.hasExposure, hasExposure);
        QCOMPARE(meta.captureTime, captureTime);
        // The value is log2(aperture squared / time), here log2(7.84 / 0.01) = log2(784), about
        // 9.61. The expected term starts from the same float-rounded inputs as the record.
        if (hasExposure)
            QCOMPARE(meta.exposureValue(), std::log2(double(2.8f) * double(2.8f) / double(0.01f)));
        else
            QCOMPARE(meta.exposureValue(), 0.0);
    }

    // Tells three outcomes apart: a number, 0 and no value. The denominator decides about the
    // last: when it is zero or unreadable there is no value, whatever the numerator. A missing
    // slash or an unreadable numerator gives 0, so "5" is 0 and not 5.
    void rationals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<double>>("value");
        QTest::newRow("f-number") << "28/10" << std::optional<double>(double(2.8f));
        QTest::newRow("exposure time") << "1/100" << std::optional<double>(double(0.01f));
        QTest::newRow("zero") << "0/1" << std::optional<double>(0.0);
        QTest::newRow("negative bias") << "-2/3" << std::optional<double>(double(-2.0f / 3.0f));
        QTest::newRow("no slash") << "5" << std::optional<double>(0.0);
        QTest::newRow("leading slash") << "/5" << std::optional<double>(0.0);
        QTest::newRow("numerator no number") << "a/5" << std::optional<double>(0.0);
        QTest::newRow("zero denominator") << "1/0" << std::optional<double>();
        QTest::newRow("zero over zero") << "0/0" << std::optional<double>();
        QTest::newRow("denominator no number") << "1/x" << std::optional<double>();
    }

    void rationals()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<double>, value);
        // Optionals are compared with plain equality, without the tolerance QCOMPARE has for bare
        // doubles. The rows therefore have to carry the exact float-rounded numbers, and an
        // engaged 0.0 differs from an empty optional.
        QCOMPARE(MetadataValues::rational(text), value);
    }

    // The last letter has to be one of the two given for the axis, in upper case; otherwise there
    // is no value. A bad number is treated more mildly and counts as 0, so "47,xxN" still gives 47
    // degrees.
    void gpsCoordinates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QChar>("positive");
        QTest::addColumn<QChar>("negative");
        QTest::addColumn<std::optional<double>>("value");
        QTest::newRow("decimal minutes north") << "47,30.5N" << QChar('N') << QChar('S') << std::optional<double>(double(47.508335f));
        QTest::newRow("seconds south") << "47,30,30S" << QChar('N') << QChar('S') << std::optional<double>(-double(47.508335f));
        QTest::newRow("east") << "8,15.25E" << QChar('E') << QChar('W') << std::optional<double>(double(8.254167f));
        QTest::newRow("west of the wrong axis") << "8,15.25W" << QChar('N') << QChar('S') << std::optional<double>();
        QTest::newRow("invalid letter") << "47,30.5X" << QChar('N') << QChar('S') << std::optional<double>();
        QTest::newRow("lower-case letter") << "47,30.5n" << QChar('N') << QChar('S') << std::optional<double>();
        QTest::newRow("empty") << "" << QChar('N') << QChar('S') << std::optional<double>();
        // without a comma the degrees part does not convert and the rest counts as minutes
        QTest::newRow("no comma") << "30N" << QChar('N') << QChar('S') << std::optional<double>(double(0.5f));
        QTest::newRow("garbage minutes") << "47,xxN" << QChar('N') << QChar('S') << std::optional<double>(47.0);
    }

    void gpsCoordinates()
    {
        QFETCH(QString, text);
        QFETCH(QChar, positive);
        QFETCH(QChar, negative);
        QFETCH(std::optional<double>, value);
        QCOMPARE(MetadataValues::gpsCoordinate(text, positive, negative), value);
    }

    // Text with an offset or a Z keeps that time zone, text without one is local time, and text
    // without a readable date gives an invalid QDateTime.
    void captureTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("time");
        QTest::newRow("offset") << "2023-05-01T12:34:56+02:00"
                                << QDateTime(QDate(2023, 5, 1), QTime(12, 34, 56), Qt::OffsetFromUTC, 7200);
        QTest::newRow("utc with milliseconds")
            << "2023-05-01T12:34:56.250Z" << QDateTime(QDate(2023, 5, 1), QTime(12, 34, 56, 250), Qt::UTC);
        QTest::newRow("exif colons, local") << "2023:05:01 12:34:56" << QDateTime(QDate(2023, 5, 1), QTime(12, 34, 56));
        QTest::newRow("trailing text after the seconds")
            << "2023-05-01 12:34:56 extra" << QDateTime(QDate(2023, 5, 1), QTime(12, 34, 56));
        QTest::newRow("surrounding blanks") << "  2023-05-01T12:34:56  " << QDateTime(QDate(2023, 5, 1), QTime(12, 34, 56));
        QTest::newRow("empty") << "  " << QDateTime();
        QTest::newRow("no date") << "yesterday" << QDateTime();
    }

    void captureTimes()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, time);
        const QDateTime parsed = MetadataValues::captureTime(text);
        QCOMPARE(parsed, time);
        // Equality of QDateTime compares instants, so 12:34:56+02:00 would equal 10:34:56 in UTC.
        // The offset needs a check of its own.
        QCOMPARE(parsed.offsetFromUtc(), time.offsetFromUtc());
    }

    // The result is to minus from, brought back by whole turns to the short way round: -170 - 170
    // = -340, plus 360 gives 20. Swapping the arguments swaps the sign.
    void relativeYaw_data()
    {
        QTest::addColumn<float>("from");
        QTest::addColumn<float>("to");
        QTest::addColumn<float>("expected");
        QTest::newRow("plain difference") << 90.0f << 120.0f << 30.0f;
        QTest::newRow("across north clockwise") << 170.0f << -170.0f << 20.0f;
        QTest::newRow("across north anticlockwise") << -170.0f << 170.0f << -20.0f;
        QTest::newRow("full turn apart") << 10.0f << 370.0f << 0.0f;
    }

    void relativeYaw()
    {
        QFETCH(float, from);
        QFETCH(float, to);
        QFETCH(float, expected);
        QVERIFY(std::abs(MetadataValues::relativeYaw(from, to) - expected) < 1e-3f);
    }

    // An empty content cell means that the file is never created.
    void badInputGivesDefaults_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("missing file") << QByteArray() << "missing.jpg";
        QTest::newRow("text without metadata") << QByteArray("just some words\n") << "words.txt";
        QTest::newRow("broken packet")
            << QByteArray("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta><rdf:RDF><<<")
            << "broken.txt";
        // The length is given because the bytes contain a zero; without it the array would end
        // after the first four.
        QTest::newRow("jpeg header only") << QByteArray("\xFF\xD8\xFF\xE1\x00\x10garbage", 14) << "short.jpg";
    }

    void badInputGivesDefaults()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, fileName);
        const QString path = m_dir.filePath(fileName);
        // The block closes the file before the record reads it, so the buffered bytes are on disk
        // by then.
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const CameraMeta meta(path);
        QCOMPARE(meta.imagePath, path);
        QCOMPARE(meta.make, QString());
        // -1 stands for an orientation that was not found, which keeps it apart from the 1 of an
        // upright image.
        QCOMPARE(meta.orientation, -1);
        QVERIFY(!meta.isPanorama && !meta.isDrone && !meta.isFisheye);
        QVERIFY(!meta.captureTime.isValid());
        QVERIFY(!meta.hasLocation && !meta.hasFocal && !meta.hasExposure && !meta.hasOrientation);
        if (!content.isEmpty())
            QCOMPARE(CameraMetaFiles::readAll(path), content);
    }

    // Opens a file that is no image but holds a packet, and checks that finding the packet leaves
    // its bytes alone.
    void packetScanningLeavesTheFileUnchanged()
    {
        const QString path = packetFile(element("tiff:Make", "DJI"), QStringLiteral("scan.bin"));
        const QByteArray content = CameraMetaFiles::readAll(path);
        const CameraMeta meta(path);
        QCOMPARE(meta.make, QStringLiteral("DJI"));
        QVERIFY(meta.isDrone);
        QCOMPARE(CameraMetaFiles::readAll(path), content);
    }

    // The 35 mm focal length is no number, which ends the reading at that point. The make was read
    // before it and stays; the GPS values are valid but come later and are not reached. The test
    // thus depends on the order in which CameraMeta reads its fields.
    void toolkitErrorEndsTheReadingWithWhatItHad()
    {
        const CameraMeta meta(packetFile(element("tiff:Make", "Canon") + element("exif:FocalLengthIn35mmFilm", "wide")
                                          + element("exif:GPSLatitude", "47,30.5N")
                                          + element("exif:GPSLongitude", "8,15.25E")));
        QCOMPARE(meta.make, QStringLiteral("Canon"));
        QVERIFY(!meta.hasFocal);
        QVERIFY(!meta.hasLocation);
    }

    // The focal length in pixels matches the ratio of the diagonals: a 4000 x 3000 image has 5000
    // pixels, a 36 x 24 mm frame about 43.27 mm, and 24 * 5000 / 43.27 is about 2773.5. Without a
    // 35 mm value the focal stays 0.
    void loadImageDecodesOnceAndDerivesTheCamera_data()
    {
        QTest::addColumn<double>("focal35");
        QTest::addColumn<double>("focalPixels");
        QTest::newRow("24 mm equivalent") << 24.0 << 2773.5007;
        QTest::newRow("no 35 mm focal") << 0.0 << 0.0;
    }

    void loadImageDecodesOnceAndDerivesTheCamera()
    {
        QFETCH(double, focal35);
        QFETCH(double, focalPixels);
        const QString path = m_dir.filePath("large.jpg");
        // cv::Mat takes rows before columns, so this is 4000 wide and 3000 high.
        QVERIFY(cv::imwrite(path.toStdString(), cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(10, 20, 30))));
        // The default constructor reads no file, so the path and focal length set here are all the
        // record knows when it loads.
        CameraMeta meta;
        meta.imagePath = path;
        meta.focalLengthIn35mmFilm = focal35;
        QSignalSpy imageSpy(&meta, &CameraMeta::imageChanged);
        QCOMPARE(meta.width(), 0);
        QVERIFY(meta.loadImage(true));
        QCOMPARE(meta.width(), 4000);
        QCOMPARE(meta.height(), 3000);
        QCOMPARE(meta.property("width").toInt(), 4000);
        // Linear data was requested, but a JPEG is not delivered as linear, and the flag tells
        // what was delivered rather than what was asked for.
        QVERIFY(!meta.imageLinear);
        QVERIFY(!meta.displayProfile.valid);
        QCOMPARE(imageSpy.count(), 1);
        QVERIFY(std::abs(meta.initialCamera.focal - focalPixels) < 1e-3);
        // The principal point is the image centre, half of 4000 and half of 3000.
        QCOMPARE(meta.initialCamera.ppx, 2000.0);
        QCOMPARE(meta.initialCamera.ppy, 1500.0);
        QCOMPARE(meta.initialCamera.R.type(), CV_32F);
        QCOMPARE(cv::norm(meta.initialCamera.R, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 0.0);
        QCOMPARE(meta.thumbnail().width(), 320);
        QCOMPARE(meta.thumbnail().height(), 240);

        // An unchanged buffer address together with a single signal shows that neither later call
        // decoded again. For a JPEG the requested mode makes no difference, so switching it must
        // not cost a decode either.
        const uchar *pixels = meta.image.data;
        QVERIFY(meta.loadImage(false));
        QVERIFY(meta.loadImage(true));
        QCOMPARE(meta.image.data, pixels);
        QCOMPARE(imageSpy.count(), 1);
    }

    // A DNG has a linear and a display form, so here the mode matters: asking again in the same
    // mode keeps the pixels, asking in the other one replaces them along with the display profile.
    void dngDecodesAgainInTheOtherLinearMode()
    {
        DngTestFile::Options options;
        options.raw = cv::Mat(64, 96, CV_16UC1, cv::Scalar(3000));
        options.blackLevel = 100;
        options.whiteLevel = 4095;
        options.baselineExposure = 1.0;
        // The suffix in upper case has to be recognized as DNG too.
        const QString path = m_dir.filePath(QStringLiteral("raw.DNG"));
        QVERIFY(DngTestFile::write(path, options));
        CameraMeta meta;
        meta.imagePath = path;
        QSignalSpy imageSpy(&meta, &CameraMeta::imageChanged);

        QVERIFY(meta.loadImage(true));
        QVERIFY(meta.imageLinear);
        QVERIFY(meta.displayProfile.valid);
        QCOMPARE(meta.displayProfile.baselineExposure, 1.0);
        QCOMPARE(meta.thumbnail().width(), 320);
        // Only the address is kept, for comparison; the buffer may be gone after the load in the
        // other mode.
        const uchar *linearPixels = meta.image.data;
        QVERIFY(meta.loadImage(true));
        QCOMPARE(meta.image.data, linearPixels);

        QVERIFY(meta.loadImage(false));
        QVERIFY(!meta.imageLinear);
        QVERIFY(!meta.displayProfile.valid);
        // The profile has to be reset as a whole, or the exposure of the linear form would survive
        // next to non-linear pixels.
        QCOMPARE(meta.displayProfile.baselineExposure, 0.0);
        // One signal for each real decode; the repeated linear load in between adds none.
        QCOMPARE(imageSpy.count(), 2);
        QCOMPARE(meta.width(), 96);
    }

    // The thumbnail is brought to a width of 320 even when the picture has fewer columns, and it
    // is announced once per load.
    void narrowImageThumbnailIsEnlarged()
    {
        CameraMeta meta;
        meta.imagePath = fixture("plain.jpg");
        QSignalSpy thumbnailSpy(&meta, &CameraMeta::thumbnailChanged);
        QVERIFY(meta.loadImage(false));
        QCOMPARE(meta.thumbnail().size(), QSize(320, 240));
        QCOMPARE(thumbnailSpy.count(), 1);
    }

    void stripThumbnailKeepsOneRow()
    {
        // 320 / 4000 of 5 rows rounds to none
        const QString path = m_dir.filePath("strip.jpg");
        QVERIFY(cv::imwrite(path.toStdString(), cv::Mat(5, 4000, CV_8UC3, cv::Scalar(10, 20, 30))));
        CameraMeta meta;
        meta.imagePath = path;
        QVERIFY(meta.loadImage(false));
        // 5 * 320 / 4000 is 0.4, which would leave no rows and therefore no image, so the height
        // is held at 1.
        QCOMPARE(meta.thumbnail().size(), QSize(320, 1));
    }

    // A quarter turn about z is (0.707, 0, 0, 0.707). Permuted it becomes (0.707, -0.707, 0, 0), a
    // turn of -90 degrees about x, which takes (0, 1, 0) to (0, 0, -1).
    void gimbalRotatesTheInitialCamera_data()
    {
        QTest::addColumn<QQuaternion>("gimbal");
        QTest::addColumn<QVector3D>("axis");
        QTest::addColumn<QVector3D>("rotated");
        // the camera frame is the gimbal frame with its axes permuted: (w, -z, y, -x)
        QTest::newRow("quarter turn about z")
            << QQuaternion::fromAxisAndAngle(0, 0, 1, 90) << QVector3D(0, 1, 0) << QVector3D(0, 0, -1);
        // A quaternion of zero length cannot be normalized, so the matrix falls back to the
        // identity and the axis stays where it is.
        QTest::newRow("degenerate quaternion gives no rotation")
            << QQuaternion(0, 0, 0, 0) << QVector3D(0, 1, 0) << QVector3D(0, 1, 0);
        QTest::newRow("non-finite quaternion gives no rotation")
            << QQuaternion(NAN, 0, 0, 0) << QVector3D(1, 0, 0) << QVector3D(1, 0, 0);
    }

    void gimbalRotatesTheInitialCamera()
    {
        QFETCH(QQuaternion, gimbal);
        QFETCH(QVector3D, axis);
        QFETCH(QVector3D, rotated);
        CameraMeta meta;
        meta.imagePath = fixture("plain.jpg");
        // Has to be set before loadImage(), which derives the initial camera from it.
        meta.gimbalVector = gimbal;
        QVERIFY(meta.loadImage(false));
        const cv::Mat &R = meta.initialCamera.R;
        // The product below needs both matrices to have the same element type, and the vector is
        // made of floats.
        QCOMPARE(R.type(), CV_32F);
        const cv::Mat result = R * (cv::Mat_<float>(3, 1) << axis.x(), axis.y(), axis.z());
        QVERIFY2(cv::norm(result - (cv::Mat_<float>(3, 1) << rotated.x(), rotated.y(), rotated.z())) < 1e-5,
                 qPrintable(QDebug::toString(QVector3D(result.at<float>(0), result.at<float>(1), result.at<float>(2)))));
    }

    // One row for each decoding path, ordinary image and linear DNG, both with a file that does
    // not exist.
    void failedDecodeLeavesAnEmptyCamera_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("keepLinear");
        QTest::newRow("missing jpeg") << "missing.jpg" << false;
        QTest::newRow("missing dng, linear") << "missing.dng" << true;
    }

    void failedDecodeLeavesAnEmptyCamera()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, keepLinear);
        CameraMeta meta;
        meta.imagePath = m_dir.filePath(fileName);
        // A valid focal length and a profile marked valid are put in beforehand, so the zeros and
        // the false flag below show that the failed load reset them and not that they were never
        // set.
        meta.focalLengthIn35mmFilm = 24;
        meta.displayProfile.valid = true;
        QSignalSpy imageSpy(&meta, &CameraMeta::imageChanged);
        QVERIFY(!meta.loadImage(keepLinear));
        QVERIFY(meta.image.empty());
        QVERIFY(!meta.imageLinear);
        QVERIFY(!meta.displayProfile.valid);
        QCOMPARE(meta.initialCamera.focal, 0.0);
        QCOMPARE(meta.initialCamera.ppx, 0.0);
        QVERIFY(meta.thumbnail().isNull());
        // Nothing was decoded, so listeners must not be told about a new image.
        QCOMPARE(imageSpy.count(), 0);
    }

    void equality()
    {
        const CameraMeta first(fixture("dji.jpg"));
        CameraMeta second(fixture("dji.jpg"));
        QVERIFY(first == second);
        // Status, capture time and the panorama flag do not take part in the comparison, so
        // changing them keeps the records equal.
        second.setStatus(CameraMeta::WRONG_TIME);
        second.captureTime = QDateTime::currentDateTime();
        second.isPanorama = true;
        QVERIFY(first == second);
        // The altitude in this fixture is 20.5, so the change is about 5e-8 of it, far above the
        // 1e-12 that counts as equal.
        second.relativeAltitude += 1e-6;
        QVERIFY(first != second);
    }

    // Locations get an absolute tolerance near zero, so 1e-13 equals 0. The aperture is compared
    // only relatively, so even 1e-300 differs from 0. NaN differs from itself, which makes a
    // record holding one unequal to its own copy.
    void equalityTable_data()
    {
        QTest::addColumn<QPointF>("location");
        QTest::addColumn<double>("apertureA");
        QTest::addColumn<double>("apertureB");
        QTest::addColumn<bool>("equal");
        QTest::newRow("location within 1e-12 of zero") << QPointF(1e-13, 0) << 2.8 << 2.8 << true;
        QTest::newRow("location beyond 1e-12 of zero") << QPointF(1e-11, 0) << 2.8 << 2.8 << false;
        QTest::newRow("relative difference below 1e-12") << QPointF() << 2.8 << 2.8 * (1 + 1e-13) << true;
        QTest::newRow("zero equals only zero") << QPointF() << 0.0 << 1e-300 << false;
        QTest::newRow("NaN is never equal") << QPointF() << double(NAN) << double(NAN) << false;
    }

    void equalityTable()
    {
        QFETCH(QPointF, location);
        QFETCH(double, apertureA);
        QFETCH(double, apertureB);
        QFETCH(bool, equal);
        // Both records start from the same defaults, so the location and the apertures are the
        // only possible differences.
        CameraMeta a;
        CameraMeta b;
        a.aperture = apertureA;
        b.aperture = apertureB;
        b.location = location;
        QCOMPARE(a == b, equal);
    }

    // 2.8 * 2.8 / 0.01 is 784. The other rows expect 0 where the formula must not be used: when
    // the set of exposure values is incomplete, and when a time of 0 would mean a division by
    // zero.
    void exposureValue_data()
    {
        QTest::addColumn<double>("aperture");
        QTest::addColumn<double>("shutter");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<double>("value");
        QTest::newRow("f/2.8 at 1/100 s") << 2.8 << 0.01 << true << std::log2(784.0);
        QTest::newRow("without every exposure value") << 2.8 << 0.01 << false << 0.0;
        QTest::newRow("exposure time 0") << 2.8 << 0.0 << true << 0.0;
    }

    void exposureValue()
    {
        QFETCH(double, aperture);
        QFETCH(double, shutter);
        QFETCH(bool, complete);
        QFETCH(double, value);
        CameraMeta meta;
        meta.aperture = aperture;
        meta.shutterSpeed = shutter;
        meta.hasExposure = complete;
        // Read by its property name, so the test also fails when the value is no longer exposed
        // through the meta-object.
        QVERIFY(std::abs(meta.property("exposureValue").toDouble() - value) < 1e-12);
    }

    void setStatusEmitsOnChangeOnly()
    {
        CameraMeta meta;
        QSignalSpy spy(&meta, &CameraMeta::statusChanged);
        // A new record already has this status, so setting it again changes nothing and must stay
        // silent.
        meta.setStatus(CameraMeta::OK);
        QCOMPARE(spy.count(), 0);
        const CameraMeta::CameraAlignment flags = CameraMeta::UNSTABLE_YAW | CameraMeta::WRONG_FOCAL;
        // setProperty() returns true only if the property exists and accepts the type, so this
        // covers the writable property along with the setter.
        QVERIFY(meta.setProperty("status", QVariant::fromValue(flags)));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(meta.status, flags);
        // Pins the number behind the combined flags, so renumbering the enum values shows up here.
        QCOMPARE(int(meta.status), 48);
    }

    // A QObject should be deleted in the thread it belongs to. When the last handle is dropped
    // elsewhere, the deleter has to post the deletion to the owning thread instead of carrying it
    // out.
    void deleterDefersToTheOwningThread()
    {
        auto shared = CameraMeta::share(new CameraMeta);
        // QPointer does not own the record and turns null on its destruction, so it can be asked
        // safely afterwards.
        QPointer<CameraMeta> watched = shared.get();
        // The handle is moved, not copied, so that the main thread keeps none and the reset in the
        // worker is the last one.
        QThread *worker = QThread::create([record = std::move(shared)]() mutable { record.reset(); });
        worker->start();
        // The thread has to be finished before it is deleted; destroying a running QThread aborts
        // the program.
        QVERIFY(worker->wait(5000));
        delete worker;
        QVERIFY(!watched.isNull());
        // No event loop runs inside a test slot, so the posted deletion is delivered by hand.
        // Until then the record has to be alive, as the check before shows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(watched.isNull());
    }

    // A record without a thread has no event loop that could ever carry out a posted deletion, so
    // it would leak. The deleter has to destroy it on the spot, in whichever thread drops the last
    // handle.
    void deleterDeletesAThreadlessRecordAtOnce()
    {
        auto shared = CameraMeta::share(new CameraMeta);
        shared->moveToThread(nullptr);
        bool destroyedOnWorker = false;
        // The direct connection runs the lambda in the thread that destroys the record; a queued
        // call would never arrive, as the receiver has no thread. The flag is read only after
        // wait(), when the worker can no longer write it.
        QObject::connect(shared.get(), &QObject::destroyed, shared.get(),
                         [&] { destroyedOnWorker = QThread::currentThread() != qApp->thread(); },
                         Qt::DirectConnection);
        QThread *worker = QThread::create([record = std::move(shared)]() mutable { record.reset(); });
        worker->start();
        QVERIFY(worker->wait(5000));
        delete worker;
        QVERIFY(destroyedOnWorker);
    }
};

// A QCoreApplication is enough, since nothing here opens a window. The moc output is included
// afterwards because the class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(TestCameraMeta)
#include "tst_camerameta.moc"
