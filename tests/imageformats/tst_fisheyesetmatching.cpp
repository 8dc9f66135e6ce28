/*
 * Tests which groups of camera records count as a supported fisheye capture, which profile their
 * image sizes select, when calibration stored in a DNG replaces the generic one, and how lenses
 * are paired with images by role. Records come from a small owning helper and images are plain
 * black, since the checks turn on names, sizes and metadata. The two tests that count diagnostics
 * share one message list: they clear it, install a handler, set an environment switch, call the
 * matcher, then undo both before checking.
 */
#include "camerameta.h"
#include "fisheyeprofile.h"
#include "lensassignment.h"
#include "trailerwriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace TrailerWriter;

namespace {

// Owns the records and also offers them as the raw pointer list the matcher takes. Each record has
// its own heap allocation, so the pointers stay valid when the vector grows, but not beyond the
// life of the Capture.
struct Capture
{
    std::vector<std::unique_ptr<CameraMeta>> owned;
    QList<CameraMeta *> records;

    void add(const QString &path, const QString &make, const QString &model, bool fisheye = true)
    {
        auto record = std::make_unique<CameraMeta>();
        record->imagePath = path;
        record->make = make;
        record->model = model;
        record->isFisheye = fisheye;
        // Take the raw pointer before the move below, which leaves the local pointer null.
        records.append(record.get());
        owned.push_back(std::move(record));
    }
};

cv::Mat image(int cols, int rows)
{
    // cv::Mat takes rows first, while this helper takes width first like QSize. Mixing them up
    // would turn a 5888x2944 frame into the vertical one that must be refused.
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(0));
}

// At file scope because a Qt message handler is a plain function pointer and cannot carry state.
QStringList capturedDebug;

void captureDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        capturedDebug << message;
}

/// An X4 offset string of version 6 for the 18 MP frame: one unified-model lens per half.
QByteArray x4OffsetString()
{
    LensBlock left;
    left.fx = left.fy = 1650;
    // 1472 is half of 2944, the middle of the left square half.
    left.cx = left.cy = 1472;
    left.width = 5888;
    left.height = 2944;
    LensBlock right = left;
    // The centre is given in whole-frame coordinates: 2944 + 1472 = 4416, the middle of the right
    // half. The other intrinsics are copied from the left lens.
    right.cx = 2944 + 1472;
    right.translation = cv::Vec3d(0, 0, -0.032);
    return offsetString(left, right, 6);
}

} // namespace

// Qt Test runs a slot named with the suffix _data first, then the slot of the same name once per
// row, so rename such pairs together.
class TestFisheyeSetMatching : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void supportedSets_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("make");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("supported");
        // The two names differ in letter case as well as in the lens ending, so pairing must
        // ignore case.
        QTest::newRow("separate files of one capture")
            << QStringList{"/d/DJI_0001_UP.DNG", "/d/dji_0001_down.dng"} << "DJI" << "FCA188" << true;
        QTest::newRow("the same files as JPEG")
            << QStringList{"/d/DJI_0001_UP.JPG", "/d/DJI_0001_DOWN.JPG"} << "DJI" << "FCA188" << false;
        QTest::newRow("two up files") << QStringList{"/d/A_UP.dng", "/d/B_UP.dng"} << "DJI" << "FCA188" << false;
        QTest::newRow("captures with other names")
            << QStringList{"/d/A_UP.dng", "/d/B_DOWN.dng"} << "DJI" << "FCA188" << false;
        QTest::newRow("without lens endings") << QStringList{"/d/A.dng", "/d/B.dng"} << "DJI" << "FCA188" << false;
        QTest::newRow("one separate file") << QStringList{"/d/A_UP.dng"} << "DJI" << "FCA188" << false;
        QTest::newRow("one packed file") << QStringList{"/d/IMG_1.dng"} << "Arashi Vision" << "Insta360 X4" << true;
        QTest::newRow("packed file, make with blanks")
            << QStringList{"/d/IMG_1.DNG"} << " arashi vision " << "INSTA360 X4" << true;
        // Lens endings do not help here: for this camera one file already holds both lenses, so
        // two files are refused.
        QTest::newRow("two packed files") << QStringList{"/d/A_UP.dng", "/d/A_DOWN.dng"} << "Arashi Vision"
                                          << "Insta360 X4" << false;
        QTest::newRow("wrong make") << QStringList{"/d/IMG_1.dng"} << "Canon" << "Insta360 X4" << false;
    }

    void supportedSets()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, make);
        QFETCH(QString, model);
        QFETCH(bool, supported);
        Capture capture;
        for (const QString &path : paths)
            capture.add(path, make, model);
        QCOMPARE(FisheyeProfile::isSupportedCameraSet(capture.records), supported);
    }

    void recordsThatAreNoFisheyeFrames()
    {
        Capture capture;
        capture.add("/d/A_UP.dng", "DJI", "FCA188");
        // Names, make and model would form a valid pair, so the cleared fisheye flag alone must
        // cause the refusal.
        capture.add("/d/A_DOWN.dng", "DJI", "FCA188", false);
        QVERIFY(!FisheyeProfile::isSupportedCameraSet(capture.records));
        // The valid first record makes sure the null entry is what gets tested.
        QList<CameraMeta *> withNull{capture.records.first(), nullptr};
        QVERIFY(!FisheyeProfile::isSupportedCameraSet(withNull));
        QVERIFY(!FisheyeProfile::isSupportedCameraSet({}));
    }

    void matchBySize_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("make");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("profileId");
        const QStringList pair{"/d/C_UP.dng", "/d/C_DOWN.dng"};
        const QStringList packed{"/d/P.dng"};
        QTest::newRow("drone pair at 3840") << pair << "DJI" << "FCA188" << QSize(3840, 3840)
                                            << "dji_avata360_30mp_v1";
        QTest::newRow("drone pair at 7680") << pair << "DJI" << "FCA188" << QSize(7680, 7680)
                                            << "dji_avata360_v1";
        // An empty id means that no profile may match: a known camera is not enough without a
        // known size.
        QTest::newRow("drone pair at another size") << pair << "DJI" << "FCA188" << QSize(4000, 4000) << "";
        QTest::newRow("handheld vertical pack") << packed << "Osmo" << "OQ002" << QSize(3840, 7680)
                                                << "dji_osmo360_30mp_v1";
        QTest::newRow("X4 without embedded calibration")
            << packed << "Arashi Vision" << "Insta360 X4" << QSize(5888, 2944) << "insta360_x4_18mp_v1";
        QTest::newRow("X4 one column too wide") << packed << "Arashi Vision" << "Insta360 X4" << QSize(5889, 2944)
                                                << "";
        QTest::newRow("X4 turned vertical") << packed << "Arashi Vision" << "Insta360 X4" << QSize(2944, 5888) << "";
        // 5890 is exactly twice 2945, so the shape is right and the size alone must rule it out.
        QTest::newRow("X4 shorter side not 2944")
            << packed << "Arashi Vision" << "Insta360 X4" << QSize(5890, 2945) << "";
    }

    void matchBySize()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, make);
        QFETCH(QString, model);
        QFETCH(QSize, size);
        QFETCH(QString, profileId);
        Capture capture;
        std::vector<cv::Mat> images;
        for (const QString &path : paths) {
            capture.add(path, make, model);
            images.push_back(image(size.width(), size.height()));
        }
        capturedDebug.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
        qputenv("KESTRUNE_FISHEYE_DIAGNOSTICS", "1");
        const std::optional<FisheyeProfile> matched = FisheyeProfile::match(capture.records, images);
        qunsetenv("KESTRUNE_FISHEYE_DIAGNOSTICS");
        qInstallMessageHandler(previous);
        // No match becomes a null string, which compares equal to the empty id in the row.
        QCOMPARE(matched ? matched->id : QString(), profileId);
        // only packed sources of a make with embedded calibration try it
        const bool attempted = profileId.startsWith(QLatin1String("insta360"));
        // X4 rows with a refused size expect no message, so the size has to be checked before
        // calibration is tried.
        QCOMPARE(capturedDebug.size(), attempted ? 1 : 0);
        if (attempted) {
            QCOMPARE(capturedDebug.first(), QStringLiteral("Fisheye calibration source: generic profile Insta360 X4 "
                                                           "unreadable or unsupported DNG geometry"));
            // An empty matrix shows that the generic profile was kept.
            QVERIFY(matched->lenses.first().cameraMatrix.empty());
        }
    }

    void matchNeedsOneImagePerRecord()
    {
        Capture capture;
        capture.add("/d/C_UP.dng", "DJI", "FCA188");
        capture.add("/d/C_DOWN.dng", "DJI", "FCA188");
        QVERIFY(!FisheyeProfile::match(capture.records, {image(3840, 3840)}));
        QVERIFY(!FisheyeProfile::match({}, {}));
        // The counts agree here, so the empty second image must cause the refusal.
        QVERIFY(!FisheyeProfile::match(capture.records, {image(3840, 3840), cv::Mat()}));
    }

    void embeddedCalibrationRefinesThePackedProfile_data()
    {
        QTest::addColumn<QByteArray>("switchValue");
        QTest::addColumn<int>("lines");
        QTest::newRow("diagnostics on") << QByteArray("1") << 1;
        QTest::newRow("diagnostics off") << QByteArray("0") << 0;
        // Text that is not a number leaves the diagnostics off.
        QTest::newRow("diagnostics not a number") << QByteArray("yes") << 0;
    }

    void embeddedCalibrationRefinesThePackedProfile()
    {
        QFETCH(QByteArray, switchValue);
        QFETCH(int, lines);
        const QString path = m_dir.filePath(QStringLiteral("IMG_1.dng"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray info = bytesField(2, "Insta360 X4") + bytesField(54, x4OffsetString());
        file.write(tiffOfSize(QSize(5888, 2944)) + trailer({Record{1, 1, info}}));
        // Closing flushes the buffered bytes, so the matcher finds a complete file at this path.
        file.close();

        Capture capture;
        capture.add(path, "Arashi Vision", "Insta360 X4");
        capturedDebug.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
        qputenv("KESTRUNE_FISHEYE_DIAGNOSTICS", switchValue);
        const std::optional<FisheyeProfile> matched = FisheyeProfile::match(capture.records, {image(5888, 2944)});
        qunsetenv("KESTRUNE_FISHEYE_DIAGNOSTICS");
        qInstallMessageHandler(previous);

        QVERIFY(matched);
        // Embedded calibration changes the lens values but keeps the id of the generic profile.
        QCOMPARE(matched->id, QStringLiteral("insta360_x4_18mp_v1"));
        QCOMPARE(capturedDebug.size(), lines);
        if (lines)
            QVERIFY2(capturedDebug.first().startsWith(
                         QStringLiteral("Fisheye calibration source: metadata Insta360 X4 embedded V6; ")),
                     qPrintable(capturedDebug.first()));
        // These checks also run with diagnostics off, so the switch may affect only the logging
        // and not the calibration.
        for (const FisheyeProfile::Lens &lens : matched->lenses) {
            QCOMPARE(lens.cameraMatrix.rows, 3);
            const double fov = FisheyeProfileParts::fovDegreesForCircle(lens.cameraMatrix, lens.distortion,
                                                                         lens.circleCenter, lens.circleRadius);
            QCOMPARE(lens.fovDegrees, fov);
            // The profile's cutoff is an upper limit. With a limit of 190 and a computed view of
            // 200 the lens would get 190; with a view of 185 it would get 185.
            QCOMPARE(lens.cutoffFovDegrees, std::min(fov, matched->cutoffFovDegrees));
            // the unified lens reaches beyond 180 degrees within its circle
            QVERIFY2(lens.fovDegrees > 180, qPrintable(QString::number(lens.fovDegrees)));
        }
    }

    void lensesFollowTheRoles()
    {
        FisheyeProfile profile;
        profile.sourceMinDimension = 3840;
        FisheyeProfile::Lens up;
        up.role = "up";
        FisheyeProfile::Lens down;
        down.role = "down";
        profile.lenses = {up, down};
        const std::vector<cv::Mat> images{image(3000, 3000), image(3840, 3840)};
        std::vector<LensAssignment> assignments;

        // Results follow the order of the lenses, not of the sources: "up" is lens 0 but the
        // second source, hence index 1. Image sizes come from the actual image, so "down" reports
        // 3000 although the profile says 3840.
        QVERIFY(matchLensesToSources(profile, images, {"down", "up"}, assignments));
        QCOMPARE(assignments.size(), std::size_t(2));
        QCOMPARE(assignments[0].lens.role, QStringLiteral("up"));
        QCOMPARE(assignments[0].sourceIndex, 1);
        QCOMPARE(assignments[0].lens.imageSize, QSize(3840, 3840));
        QCOMPARE(assignments[1].lens.role, QStringLiteral("down"));
        QCOMPARE(assignments[1].sourceIndex, 0);
        QCOMPARE(assignments[1].lens.imageSize, QSize(3000, 3000));

        // The first "up" source wins. The "down" lens finds none, yet keeps its slot with index -1
        // and a default lens, so the list still has two entries.
        QVERIFY(!matchLensesToSources(profile, images, {"up", "up"}, assignments));
        QCOMPARE(assignments.size(), std::size_t(2));
        QCOMPARE(assignments[0].sourceIndex, 0);
        QCOMPARE(assignments[1].sourceIndex, -1);
        QVERIFY(assignments[1].lens.role.isEmpty());

        // Three sources for two lenses fail outright, and the entries left by the previous call
        // must be cleared.
        QVERIFY(!matchLensesToSources(profile, {images[0], images[1], images[0]}, {"up", "down", "up"}, assignments));
        QVERIFY(assignments.empty());
    }
};

// Runs without a GUI application. The moc include below is needed because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestFisheyeSetMatching)
#include "tst_fisheyesetmatching.moc"
