/*
 * Checks how Insta360Calibration::initialize refines a FisheyeProfile from the calibration stored
 * in a camera file. The tests build LensBlock pairs, turn them into offset strings, and write them
 * into a small synthetic file, either in a trailer behind a TIFF or in a note inside it. They then
 * load a profile, call initialize with the decoded image size, and compare the return value, the
 * detail text and the lenses. The files go into one temporary directory, where cameraFile reuses a
 * single name, so a path has to be used before the next file is written.
 */
#include "fisheyeprofile.h"
#include "insta360calibration.h"
#include "trailerwriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>

using namespace TrailerWriter;

namespace {

/// A block pair of an X4 at 72 MP with a lens of the unified model and no distortion.
std::pair<LensBlock, LensBlock> x4Blocks()
{
    // The left block keeps the LensBlock defaults, and the tests rely on these: a focal length of
    // 3300, xi of 1.2 and a centre at 2976, 2976.
    LensBlock left;
    LensBlock right;
    // Centres are given in the whole frame of 11904 x 5952, so the right lens lies one lens width
    // further on, at 8928. The translation is in metres: -0.032 is reported as a separation of 32
    // mm.
    right.cx = 5952 + 2976;
    right.translation = cv::Vec3d(0, 0, -0.032);
    right.angles = cv::Vec3d(0, 0, 90);
    return {left, right};
}

// Brings both blocks to five coefficients before labelling the string 3. The blocks are taken by
// value, so the caller can still write a version 6 string from its own.
QByteArray version3(LensBlock first, LensBlock second)
{
    first.coeffs.resize(5);
    second.coeffs.resize(5);
    return offsetString(first, second, 3);
}

FisheyeProfile profileById(const QString &id)
{
    for (const FisheyeProfile &profile : FisheyeProfile::loadProfiles()) {
        if (profile.id == id)
            return profile;
    }
    // qFatal ends the program, so a misspelt id stops the run here. The return after it is never
    // reached.
    qFatal("no profile %s", qPrintable(id));
    return FisheyeProfile();
}

/// Equidistant radius in pixels of the fitted lens at angle theta.
double fittedRadius(const FisheyeProfile::Lens &lens, double theta)
{
    // The factor is 1 + k1 t^2 + k2 t^4 + k3 t^6 + k4 t^8 for the angle t in radians. The powers
    // are taken of t squared, so i = 1 gives t^4. Multiplied by the focal length and t, this is
    // the radius of OpenCV's fisheye model.
    const double t2 = theta * theta;
    double factor = 1.0;
    for (int i = 0; i < 4; ++i)
        factor += lens.distortion.at<double>(i) * std::pow(t2, i + 1);
    return lens.cameraMatrix.at<double>(0, 0) * theta * factor;
}

} // namespace

class TestInsta360Calibration : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and is deleted with it, so the files of all rows are
    // cleaned up together.
    QTemporaryDir m_dir;

    /// A camera file: a TIFF of the packed size, then a trailer whose info record names the
    /// model, the image size (that of the TIFF unless given) and the offset strings (field 54
    /// then field 111).
    QString cameraFile(const QString &model, QSize size, const QList<QByteArray> &strings,
                       QSize trailerSize = QSize(), const QByteArray &extraInfo = {})
    {
        // A default QSize is invalid and selects the size of the TIFF. Passing another one makes
        // the trailer and the TIFF disagree.
        const QSize recorded = trailerSize.isValid() ? trailerSize : size;
        QByteArray info = bytesField(2, model.toUtf8())
            + bytesField(19, varintField(1, quint64(recorded.width())) + varintField(2, quint64(recorded.height())));
        // An empty list writes neither field, and strings after the second are ignored. The
        // position in the list decides the field, which the test of the version order uses.
        if (!strings.isEmpty())
            info += bytesField(54, strings[0]);
        if (strings.size() > 1)
            info += bytesField(111, strings[1]);
        info += extraInfo;
        const QString path = m_dir.filePath(QStringLiteral("camera.dng"));
        QFile file(path);
        // The filler bytes keep the trailer from starting right where the TIFF ends. The QFile is
        // closed when the function returns, so the data is on disk before the caller opens the
        // path.
        if (!file.open(QIODevice::WriteOnly)
            || file.write(tiffOfSize(size) + QByteArray(32, 'p') + trailer({Record{1, 1, info}})) < 0)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    void supportedMake_data();
    void supportedMake();

    void fitReproducesTheUnifiedLens()
    {
        const auto [left, right] = x4Blocks();
        FisheyeProfile profile = profileById("insta360_x4_72mp_v1");
        const QString path = cameraFile("Insta360 X4", QSize(11904, 5952), {offsetString(left, right, 6)});
        QString detail;
        QVERIFY(Insta360Calibration::initialize(path, QSize(11904, 5952), profile, detail));
        // Only the start and the end of the text are compared, which leaves the RMS figures in
        // between free to vary.
        QVERIFY2(detail.startsWith(QStringLiteral("embedded V6; approximation RMS=[")), qPrintable(detail));
        QVERIFY2(detail.endsWith(QStringLiteral("; optical centers=metadata, separation=32.000mm; orientations=metadata")),
                 qPrintable(detail));
        for (const FisheyeProfile::Lens &lens : profile.lenses) {
            QCOMPARE(lens.imageSize, QSize(5952, 5952));
            QCOMPARE(lens.distortion.rows, 4);
            // the fitted model meets the camera's own projection to a fraction of a pixel
            for (double degrees : {10.0, 45.0, 80.0, 95.0}) {
                const double theta = degrees * CV_PI / 180.0;
                // The unified model projects a ray at angle theta to f sin(theta) / (cos(theta) +
                // xi). At 95 degrees this is 3300 * 0.9962 / 1.1128, about 2954 pixels, still
                // inside the half width of 2976.
                const double truth = 3300 * std::sin(theta) / (std::cos(theta) + 1.2);
                QVERIFY2(std::abs(fittedRadius(lens, theta) - truth) < 0.5,
                         qPrintable(QString::number(fittedRadius(lens, theta) - truth)));
            }
            // Both lenses have the same centre because it is relative to the lens's own half: 8928
            // - 5952 = 2976 for the right one. The circle may not reach beyond that half.
            QCOMPARE(lens.circleCenter, cv::Point2d(2976, 2976));
            QVERIFY(lens.circleRadius <= 2976);
        }
        // nominal angles give the nominal rig orientation of each lens
        QCOMPARE(cv::norm(profile.lenses[0].rotation, cv::Mat(cv::Matx33d(0, 0, 1, 0, 1, 0, -1, 0, 0)), cv::NORM_INF),
                 0.0);
        // QVERIFY leaves the test when the optional is empty, so the next line dereferences it
        // only when there is a value.
        QVERIFY(profile.lenses[0].opticalCenterPosition);
        // The origin lies midway between the lenses, so each gets half of the 32 mm, and the z
        // translation of the block ends up on the x axis of the rig.
        QVERIFY(cv::norm(*profile.lenses[0].opticalCenterPosition - cv::Vec3d(-0.016, 0, 0)) < 1e-12);
    }

    void metadataUse_data()
    {
        QTest::addColumn<cv::Vec3d>("translation");
        QTest::addColumn<cv::Vec3d>("angles");
        QTest::addColumn<QString>("rigLayout");
        QTest::addColumn<QString>("tail");
        // Positions and orientations are accepted or refused independently of each other, and the
        // tail of the detail text names the source of each. The first two rows place the smallest
        // usable separation between 0.5 and 2 mm.
        QTest::newRow("centres 2 mm apart")
            << cv::Vec3d(0, 0, -0.002) << cv::Vec3d(0, 0, 90) << "horizontal_left_right"
            << "; optical centers=metadata, separation=2.000mm; orientations=metadata";
        QTest::newRow("centres 0.5 mm apart are not used")
            << cv::Vec3d(0, 0, -0.0005) << cv::Vec3d(0, 0, 90) << "horizontal_left_right"
            << "; optical centers=profile (embedded positions unusable); orientations=metadata";
        QTest::newRow("roll of 6 degrees keeps the profile rotations")
            << cv::Vec3d(0, 0, -0.032) << cv::Vec3d(6, 0, 90) << "horizontal_left_right"
            << "; optical centers=metadata, separation=32.000mm; orientations=profile";
        QTest::newRow("another rig layout uses neither")
            << cv::Vec3d(0, 0, -0.032) << cv::Vec3d(0, 0, 90) << "vertical_up_down"
            << "; optical centers=profile (embedded positions unusable); orientations=profile";
    }

    void metadataUse()
    {
        QFETCH(cv::Vec3d, translation);
        QFETCH(cv::Vec3d, angles);
        QFETCH(QString, rigLayout);
        QFETCH(QString, tail);
        auto [left, right] = x4Blocks();
        // The left block stays at its defaults, so the translation of the right one alone sets the
        // separation.
        right.translation = translation;
        right.angles = angles;
        FisheyeProfile profile = profileById("insta360_x4_72mp_v1");
        profile.rigLayout = rigLayout;
        // Taken after the layout is changed and before initialize runs, so that it holds the
        // values the profile must fall back on.
        const FisheyeProfile original = profile;
        const QString path = cameraFile("Insta360 X4", QSize(11904, 5952), {offsetString(left, right, 6)});
        QString detail;
        // The call succeeds in each row, even where both positions and orientations stay with the
        // profile.
        QVERIFY(Insta360Calibration::initialize(path, QSize(11904, 5952), profile, detail));
        QVERIFY2(detail.endsWith(tail), qPrintable(detail));
        // The text alone would not show that the values were left as they were, so rows that name
        // the profile as source are compared with the copy as well.
        if (tail.contains(QStringLiteral("orientations=profile")))
            QCOMPARE(cv::norm(profile.lenses[1].rotation, original.lenses[1].rotation, cv::NORM_INF), 0.0);
        if (tail.contains(QStringLiteral("optical centers=profile")))
            QCOMPARE(*profile.lenses[1].opticalCenterPosition, *original.lenses[1].opticalCenterPosition);
    }

    void versionSixBeforeVersionThree_data()
    {
        QTest::addColumn<QList<QByteArray>>("strings");
        QTest::addColumn<QString>("version");
        const auto [left, right] = x4Blocks();
        const QByteArray v6 = offsetString(left, right, 6);
        const QByteArray v3 = version3(left, right);
        // The version 3 string sits in the first field and still loses, so the search for version
        // 6 has to go through all strings before version 3 is tried.
        QTest::newRow("version 3 first in the list") << QList<QByteArray>{v3, v6} << "V6";
        QTest::newRow("only version 3") << QList<QByteArray>{v3} << "V3";
        // The first string has the content of version 6 under the label 3, so it can be read as
        // neither. The search must go on to the second string and not give up at the first
        // failure.
        QTest::newRow("a version 6 string labelled 3 fails both passes")
            << QList<QByteArray>{offsetString(left, right, 3), v3} << "V3";
    }

    void versionSixBeforeVersionThree()
    {
        QFETCH(QList<QByteArray>, strings);
        QFETCH(QString, version);
        FisheyeProfile profile = profileById("insta360_x4_72mp_v1");
        QString detail;
        QVERIFY(Insta360Calibration::initialize(cameraFile("Insta360 X4", QSize(11904, 5952), strings),
                                                QSize(11904, 5952), profile, detail));
        // The semicolon closes the version, so a longer version name would not pass.
        QVERIFY2(detail.startsWith(QStringLiteral("embedded ") + version + ";"), qPrintable(detail));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("profileId");
        QTest::addColumn<QString>("sourceLayout");
        QTest::addColumn<QSize>("decodedSize");
        QTest::addColumn<QSize>("fileSize");
        QTest::addColumn<QSize>("trailerSize");
        QTest::addColumn<QByteArray>("string");
        QTest::addColumn<QString>("detail");
        // Reported when no string could be used at all. The other text means that a string was
        // read but its lens did not fit the image or the fisheye model.
        const QString none = QStringLiteral("no supported embedded calibration");
        const QString inaccurate =
            QStringLiteral("embedded calibration has unsupported crop or inaccurate fisheye approximation");
        const QString x4 = QStringLiteral("insta360_x4_72mp_v1");
        const QSize full(11904, 5952);
        const auto [left, right] = x4Blocks();
        const QByteArray good = offsetString(left, right, 6);
        // Applies the same change to copies of both blocks, so the originals stay intact for the
        // rows that follow.
        const auto modified = [&](const std::function<void(LensBlock &)> &change) {
            LensBlock a = left;
            LensBlock b = right;
            change(a);
            change(b);
            return offsetString(a, b, 6);
        };

        QTest::newRow("vertical stack for an X4") << x4 << "vertical_stack" << full << full << QSize() << good << none;
        QTest::newRow("X3 with a lens size of 3000")
            << "insta360_x3_72mp_v1" << QString() << QSize(3000, 6000) << QSize(3000, 6000) << QSize() << good << none;
        // The TIFF agrees with the decoded size, and only the size recorded in the trailer
        // differs.
        QTest::newRow("embedded size differs from the decoded one")
            << "insta360_x4_18mp_v1" << QString() << QSize(5760, 2880) << QSize(5760, 2880) << QSize(7680, 3840) << good
            << "embedded image dimensions do not match decoded DNG";
        // The TIFF is one row short. The trailer records 5951 too, yet the expected text is the
        // one about the geometry, so that check has to report first.
        QTest::newRow("no directory of the decoded size")
            << x4 << QString() << full << QSize(11904, 5951) << QSize() << good << "unreadable or unsupported DNG geometry";
        // The string is written for an X4, while cameraFile names the model of the profile, here
        // an X5.
        QTest::newRow("code of another model") << "insta360_x5_72mp_v1" << QString() << QSize(15744, 7872)
                                               << QSize(15744, 7872) << QSize() << good << none;
        // The denominator cos(theta) + 0.15 reaches zero at about 98.6 degrees, where the radius
        // grows without bound.
        QTest::newRow("xi 0.15 turns the projection before 100 degrees")
            << x4 << QString() << full << full << QSize() << modified([](LensBlock &b) { b.xi = 0.15; }) << inaccurate;
        // Near the axis the model expands to a first coefficient of 1 / (2 (1 + xi)) - 1/6. That
        // is about 0.167 for xi = 0.5, against 0.061 for the usual 1.2.
        QTest::newRow("k1 above 0.12") << x4 << QString() << full << full << QSize()
                                       << modified([](LensBlock &b) { b.xi = 0.5; b.fx = b.fy = 2000; }) << inaccurate;
        QTest::newRow("radius stops growing")
            << x4 << QString() << full << full << QSize() << modified([](LensBlock &b) { b.coeffs[0] = -2; }) << inaccurate;
        // The centres are moved to a quarter and three quarters of 11900, so they fit the new
        // width and only the lens size of 5950 instead of 5952 is wrong. The comparison with 5000
        // tells the right block from the left.
        QTest::newRow("calibrated for another lens size")
            << x4 << QString() << full << full << QSize()
            << modified([](LensBlock &b) { b.width = 11900; b.cx = b.cx > 5000 ? 8925 : 2975; }) << inaccurate;
        // The centres move to 3376 and 9328, each still in its own half, so the string is read and
        // the lens is refused afterwards.
        QTest::newRow("principal point off centre")
            << x4 << QString() << full << full << QSize() << modified([](LensBlock &b) { b.cx += 400; }) << inaccurate;
        // With both centres at 100 the right lens lies in the left half, and the string itself is
        // rejected.
        QTest::newRow("centre in the other half") << x4 << QString() << full << full << QSize()
                                                  << modified([](LensBlock &b) { b.cx = 100; }) << none;
        // The X4 string is taken whole, so the extra words spoil it. For the X3 the text ends at
        // the first blank, as x3VerticalStringOnlyFirstWord shows.
        QTest::newRow("text after a blank is parsed for the X4")
            << x4 << QString() << full << full << QSize() << good + " serial 123" << none;
    }

    void refusals()
    {
        QFETCH(QString, profileId);
        QFETCH(QString, sourceLayout);
        QFETCH(QSize, decodedSize);
        QFETCH(QSize, fileSize);
        QFETCH(QSize, trailerSize);
        QFETCH(QByteArray, string);
        QFETCH(QString, detail);
        FisheyeProfile profile = profileById(profileId);
        // An empty layout keeps the one the profile was loaded with.
        if (!sourceLayout.isEmpty())
            profile.sourceLayout = sourceLayout;
        const QString path = cameraFile(profile.model, fileSize, {string}, trailerSize);
        FisheyeProfile refined = profile;
        QString text;
        QVERIFY(!Insta360Calibration::initialize(path, decodedSize, refined, text));
        QCOMPARE(text, detail);
        // A refusal must leave the profile as it was loaded: no camera matrix yet, and the optical
        // centres unchanged.
        QVERIFY(refined.lenses[0].cameraMatrix.empty());
        QCOMPARE(refined.lenses[0].opticalCenterPosition, profile.lenses[0].opticalCenterPosition);
    }

    void storedWindow_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<bool>("calibrated");
        // Builds field 27 from the size of the calibrated window, the size it is stored at and the
        // horizontal crop. cameraFile appends it to the info record as extra bytes.
        const auto window = [](quint64 width, quint64 height, quint64 storedWidth, quint64 storedHeight,
                               quint64 cropX) {
            return bytesField(27, varintField(1, width) + varintField(2, height) + varintField(3, storedWidth)
                                      + varintField(4, storedHeight) + varintField(5, cropX));
        };
        // 5952 is half of the calibrated width of 11904, and 2944 is half of the decoded width of
        // 5888. The window thus links the two sizes, and the calibration can be scaled.
        QTest::newRow("full calibration window stored at the lens size")
            << window(5952, 5952, 2944, 2944, 0) << true;
        // A crop of a single pixel is enough for a refusal, since scaling alone would then no
        // longer place the centre.
        QTest::newRow("cropped window") << window(5952, 5952, 2944, 2944, 1) << false;
        QTest::newRow("window of another calibration") << window(5000, 5952, 2944, 2944, 0) << false;
        QTest::newRow("stored at another size") << window(5952, 5952, 3000, 3000, 0) << false;
        QTest::newRow("no window for a calibration of another size") << QByteArray() << false;
    }

    void storedWindow()
    {
        // an 18 MP frame whose lens calibration was made at 72 MP
        QFETCH(QByteArray, window);
        QFETCH(bool, calibrated);
        const auto [left, right] = x4Blocks();
        FisheyeProfile profile = profileById("insta360_x4_18mp_v1");
        // The invalid QSize keeps the recorded size equal to that of the TIFF, so a refusal is due
        // to the window alone.
        const QString path =
            cameraFile("Insta360 X4", QSize(5888, 2944), {offsetString(left, right, 6)}, QSize(), window);
        QString detail;
        QCOMPARE(Insta360Calibration::initialize(path, QSize(5888, 2944), profile, detail), calibrated);
        if (!calibrated) {
            QCOMPARE(detail, QStringLiteral("embedded calibration has unsupported crop or inaccurate fisheye "
                                            "approximation"));
            return;
        }
        // The calibration is scaled by 2944 / 5952, which takes the centre from 2976 to 1472, the
        // middle of the smaller lens image.
        for (const FisheyeProfile::Lens &lens : profile.lenses) {
            QCOMPARE(lens.imageSize, QSize(2944, 2944));
            QCOMPARE(lens.circleCenter, cv::Point2d(1472, 1472));
        }
    }

    void x3VerticalStringOnlyFirstWord()
    {
        // the X3 writes a vertical calibration of 5952 x 11904 with its own tag
        LensBlock top;
        top.width = 5952;
        top.height = 11904;
        LensBlock bottom = top;
        // The lenses are stacked here, so the second centre is one lens height further down and x
        // stays the same.
        bottom.cy = 5952 + 2976;
        bottom.translation = cv::Vec3d(0, 0, -0.0265);
        // The words after the blank must be ignored for this model, or the call below would fail.
        const QByteArray text = offsetString(top, bottom, 6, 2816) + " trailing words";
        FisheyeProfile profile = profileById("insta360_x3_72mp_v1");
        QString detail;
        QVERIFY2(Insta360Calibration::initialize(cameraFile("Insta360 X3", QSize(5984, 11968), {text}),
                                                 QSize(5984, 11968), profile, detail),
                 qPrintable(detail));
        QVERIFY2(detail.contains(QStringLiteral("separation=26.500mm")), qPrintable(detail));
        // The decoded lens is slightly larger than the calibrated one. The centre therefore moves
        // from 2976 to 2992, half of 5984, and y is counted from the top of the lower lens's own
        // half.
        const double scale = 5984.0 / 5952.0;
        QVERIFY(std::abs(profile.lenses[1].circleCenter.y - 2976 * scale) < 1e-6);
    }

    void versionOneFromTheMakerNote()
    {
        FisheyeProfile profile = profileById("insta360_one_x2_18mp_v1");
        // The checks below trace these numbers: 1550, 1530 and 1510 belong to the top lens, and
        // 1500, 1520 and 4570 to the bottom one. There is no trailer, so the note is the only
        // source.
        const QByteArray note = "ab2_1550_1530_1510_0_0_180_1500_1520_4570_0_0_0_3040_6080_3113\0cd";
        const QString path = m_dir.filePath(QStringLiteral("x2.dng"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(tiffOfSize(QSize(3040, 6080), note));
        // The QFile is still in scope, so it has to be closed to flush its buffer before
        // initialize opens the path.
        file.close();
        QString detail;
        QVERIFY(Insta360Calibration::initialize(path, QSize(3040, 6080), profile, detail));
        QCOMPARE(detail, QStringLiteral("embedded V1; centers, circle scale and orientations=metadata; "
                                        "radial distortion=profile; optical centers=unknown"));
        const FisheyeProfile::Lens &top = profile.lenses[0];
        QCOMPARE(top.circleCenter, cv::Point2d(1530, 1510));
        // The stored radius of 1550 is cut to the distance from the nearest edge: 1510 from the
        // top, and also 3040 - 1530 = 1510 from the right.
        QCOMPARE(top.circleRadius, 1510.0);
        // The focal length grows with the circle: 880.8725 is scaled by the stored radius of 1550,
        // not the cut one, over the half width of 1520, which gives about 898.26.
        QVERIFY(std::abs(top.cameraMatrix.at<double>(0, 0) - 880.8725 * 1550 / 1520) < 1e-6);
        QCOMPARE(cv::norm(top.rotation, cv::Mat(cv::Matx33d(0, 1, 0, 0, 0, -1, -1, 0, 0)), cv::NORM_INF), 0.0);
        const FisheyeProfile::Lens &bottom = profile.lenses[1];
        // The y value is relative to the lower lens: 4570 - 3040 = 1530. The radius of 1500 lies
        // within the nearest edge at 1510, so it is kept.
        QCOMPARE(bottom.circleCenter, cv::Point2d(1520, 1530));
        QCOMPARE(bottom.circleRadius, 1500.0);
        // Version 1 supplies no radial terms here, so the lens takes the initial distortion of the
        // profile.
        QCOMPARE(cv::norm(bottom.distortion, profile.initialDistortion, cv::NORM_INF), 0.0);
    }
};

void TestInsta360Calibration::supportedMake_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<bool>("supported");

    // Case and a trailing blank make no difference. Words after a known name are accepted, but a
    // part of a name is not, so Arashi alone fails.
    QTest::newRow("Arashi Vision in capitals") << "ARASHI VISION" << true;
    QTest::newRow("Arashi Vision with a trailing blank") << "Arashi Vision " << true;
    QTest::newRow("Yingling in lower case") << "yingling" << true;
    QTest::newRow("Yingling with further words") << "Yingling Technology" << true;
    QTest::newRow("first word of Arashi Vision") << "Arashi" << false;
    QTest::newRow("DJI") << "DJI" << false;
    QTest::newRow("empty") << "" << false;
}

void TestInsta360Calibration::supportedMake()
{
    QFETCH(QString, make);
    QFETCH(bool, supported);
    QCOMPARE(Insta360Calibration::isSupportedMake(make), supported);
}

// Runs with a QCoreApplication and so without a display, as the tests only read and write files
// and compare numbers.
QTEST_GUILESS_MAIN(TestInsta360Calibration)
#include "tst_insta360calibration.moc"
