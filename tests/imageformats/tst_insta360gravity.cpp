/*
 * Writes small synthetic camera files and sample bursts, then checks the downward direction
 * derived from them. The helpers produce a message with model and image size, a record of motion
 * samples around one capture time, and a TIFF followed by a trailer that carries both. The
 * file-based tests pass the path to Insta360Calibration::gravityDown and check the vector and the
 * reported text, while the turning-camera and robust-mean tests call Insta360Gravity directly.
 * Encoding and decoding share captureTime and the two sensor ranges, so samples are written and
 * read on the same scale.
 */
#include "insta360calibration.h"
#include "insta360gravity.h"
#include "trailerwriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace TrailerWriter;

namespace {

// In microseconds, because sensorRecord adds microsecond offsets to it. It has to exceed the
// earliest offset in use: the widest burst starts at -450 ms, and 5000000 - 450000 = 4550000 stays
// positive.
constexpr quint64 captureTime = 5000000;
constexpr double accelRange = 16;
constexpr double gyroRange = 2000;

// A run of samples relative to captureTime, both ends included. The defaults describe a camera at
// rest: -50 to 50 ms in 1 ms steps is 101 samples of 1 g along z without rotation. stepUs has to
// be positive, or the loop in sensorRecord never ends.
struct Burst
{
    qint64 fromMs = -50;
    qint64 toMs = 50;
    qint64 stepUs = 1000;
    std::function<cv::Vec3d(qint64 us, int index)> accel = [](qint64, int) { return cv::Vec3d(0, 0, 1); };
    std::function<cv::Vec3d(qint64 us)> gyro = [](qint64) { return cv::Vec3d(0, 0, 0); };
};

QByteArray sensorRecord(const Burst &burst)
{
    QByteArray record;
    int index = 0;
    for (qint64 us = burst.fromMs * 1000; us <= burst.toMs * 1000; us += burst.stepUs, ++index)
        record += imuSample(quint64(qint64(captureTime) + us), burst.accel(us, index), burst.gyro(us), accelRange,
                            gyroRange);
    return record;
}

// Field 19 nests the image width and height. They match the default TIFF size of cameraFile, and
// the sensor data is refused when the two differ, as the row with a height of 2945 shows.
QByteArray infoMessage(const QString &model, const QByteArray &extra)
{
    return bytesField(2, model.toUtf8()) + bytesField(19, varintField(1, 5888) + varintField(2, 2944)) + extra;
}

QByteArray sensorInfo()
{
    return varintField(24, captureTime) + varintField(62, 1)
        + bytesField(65, varintField(1, quint64(accelRange)) + varintField(2, quint64(gyroRange)));
}

cv::Vec3d rotateZ(const cv::Vec3d &v, double degrees)
{
    const double a = degrees * CV_PI / 180.0;
    return cv::Vec3d(std::cos(a) * v[0] - std::sin(a) * v[1], std::sin(a) * v[0] + std::cos(a) * v[1], v[2]);
}

} // namespace

class TestInsta360Gravity : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Lays out the TIFF, 64 filler bytes and then the trailer. Each call overwrites the same
    // capture.insp, so a returned path has to be used before the next call. An empty sensor
    // argument leaves the sensor record out.
    QString cameraFile(const QString &model, const QByteArray &infoFields, const QByteArray &sensor = {},
                       QSize tiffSize = QSize(5888, 2944))
    {
        QList<Record> records;
        if (!sensor.isEmpty())
            records.append(Record{3, 0, sensor});
        records.append(Record{1, 1, infoMessage(model, infoFields)});
        const QString path = m_dir.filePath(QStringLiteral("capture.insp"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(tiffOfSize(tiffSize) + QByteArray(64, 'p') + trailer(records)) < 0)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    // The file offers two answers that disagree: the identity matrix gives (0, 1, 0), while the
    // default burst alone gives (0, 0, 1) on an X4, as the first row of the next test shows.
    // Getting the former proves that the matrix takes precedence.
    void storedOrientationIsUsedFirst()
    {
        const QString path = cameraFile("Insta360 X4", packedMatrixField(210, {1, 0, 0, 0, 1, 0, 0, 0, 1})
                                                           + sensorInfo(), sensorRecord(Burst()));
        cv::Vec3d down;
        QString detail;
        QVERIFY(Insta360Calibration::gravityDown(path, "Insta360 X4", down, detail));
        QCOMPARE(down, cv::Vec3d(0, 1, 0));
        QCOMPARE(detail, QStringLiteral("embedded capture orientation (field 210); tilt=0.00 deg"));
    }

    // The tilt is the angle between the expected vector and (0, 1, 0). For the X5 row the frame
    // (-y, -x, z) turns the reading (-0.75, 0, 0.75) into (0, 0.75, 0.75), which is normalised to
    // length 1 and lies 45 degrees from that axis.
    void staticCameraPerModel_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<cv::Vec3d>("accel");
        QTest::addColumn<cv::Vec3d>("down");
        QTest::addColumn<QString>("tilt");
        QTest::newRow("X4: frame (-y, -x, z)") << "Insta360 X4" << cv::Vec3d(0, 0, 1) << cv::Vec3d(0, 0, 1) << "90.00";
        // counts of a 16 g range hold 0.75 g exactly; 1.06 g lies within the accepted magnitude
        QTest::newRow("X5 tilted 45 degrees") << "Insta360 X5" << cv::Vec3d(-0.75, 0, 0.75)
                                              << cv::Vec3d(0, std::sqrt(0.5), std::sqrt(0.5)) << "45.00";
        QTest::newRow("X6 level") << "Insta360 X6" << cv::Vec3d(-1, 0, 0) << cv::Vec3d(0, 1, 0) << "0.00";
        QTest::newRow("A1: frame (x, y, -z)") << "Antigravity A1" << cv::Vec3d(0, -1, 0) << cv::Vec3d(0, -1, 0)
                                              << "180.00";
    }

    // A motionless default burst fixes the other figures in the text: 101 samples, a window of 100
    // ms and no scatter. The whole text is compared, so a change to its wording or decimals has to
    // be repeated here.
    void staticCameraPerModel()
    {
        QFETCH(QString, model);
        QFETCH(cv::Vec3d, accel);
        QFETCH(cv::Vec3d, down);
        QFETCH(QString, tilt);
        Burst burst;
        burst.accel = [&](qint64, int) { return accel; };
        const QString path = cameraFile(model, sensorInfo(), sensorRecord(burst));
        cv::Vec3d result;
        QString detail;
        QVERIFY(Insta360Calibration::gravityDown(path, model, result, detail));
        QVERIFY(cv::norm(result - down) < 1e-9);
        QCOMPARE(detail, QStringLiteral("101 gyro-aligned robust samples; tilt=%1 degrees, scatter=0.0000 g, "
                                        "window=100.0 ms, endpoint sensitivity=0.00 degrees")
                             .arg(tilt));
    }

    // The burst is off-centre on purpose. At the capture time the field has turned by 40 * 0.060 =
    // 2.4 degrees, but a plain mean would sit near the middle of the burst at 2.0 degrees. Those
    // 0.4 degrees move the horizontal 0.5 g by about 0.0035, more than the 2e-3 allowed, so an
    // estimate without gyro alignment fails.
    void turningCameraIsAlignedToTheCaptureTime()
    {
        // the camera turns about its z axis at 40 degrees per second in a tilted gravity field
        const cv::Vec3d gravityAtStart(0.5, 0.0, std::sqrt(0.75));
        const double rate = 40.0;
        Burst burst;
        burst.fromMs = -60;
        burst.toMs = 40;
        burst.gyro = [&](qint64) { return cv::Vec3d(0, 0, rate); };
        burst.accel = [&](qint64 us, int) {
            // Degrees turned since the first sample, with 1e-6 converting microseconds to seconds.
            // The angle is negated below because a fixed direction seen from a turning camera
            // appears to turn the other way.
            const double turned = rate * double(us - burst.fromMs * 1000) * 1e-6;
            return rotateZ(gravityAtStart, -turned);
        };
        std::vector<Insta360Gravity::ImuSample> samples;
        const QByteArray record = sensorRecord(burst);
        for (qsizetype offset = 0; offset < record.size(); offset += Insta360Gravity::sampleSize)
            samples.push_back(Insta360Gravity::decodeSample(record.constData() + offset, accelRange, gyroRange));
        Insta360Gravity::GravityEstimate estimate;
        QVERIFY(Insta360Gravity::estimateGravity(samples, captureTime, estimate));
        const cv::Vec3d expected = rotateZ(gravityAtStart, -rate * 0.060);
        QVERIFY2(cv::norm(estimate.gravity - expected) < 2e-3,
                 qPrintable(QString("%1 %2 %3").arg(estimate.gravity[0]).arg(estimate.gravity[1]).arg(estimate.gravity[2])));
        QVERIFY(estimate.scatter < 2e-3);
        QVERIFY(!estimate.lowConfidence);
    }

    void scatteredBurstIsApproximate()
    {
        // alternating 0.15 g either side: the weighted scatter is above 0.12 g, the spread below 0.25 g
        Burst burst;
        burst.accel = [](qint64, int index) { return cv::Vec3d(0, index % 2 ? 0.15 : -0.15, 1); };
        const QString path = cameraFile("Insta360 X5", sensorInfo(), sensorRecord(burst));
        cv::Vec3d down;
        QString detail;
        QVERIFY(Insta360Calibration::gravityDown(path, "Insta360 X5", down, detail));
        QVERIFY2(detail.endsWith(QStringLiteral(", approximate: low motion confidence")), qPrintable(detail));
        QVERIFY(std::abs(cv::norm(down) - 1.0) < 1e-12);
    }

    // Each row but the last breaks one condition of a working setup. Absent, malformed or
    // mismatched data reports the first text; readable samples with poor coverage or the wrong
    // motion report the second. An empty detail marks the row that has to succeed.
    void refusedBursts_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QByteArray>("infoFields");
        QTest::addColumn<QByteArray>("sensor");
        QTest::addColumn<QSize>("tiffSize");
        QTest::addColumn<QString>("detail");
        const QString unsupported = QStringLiteral("no supported capture-time gravity data");
        const QString unsuitable = QStringLiteral("motion is unsuitable for gravity leveling");
        const QSize size(5888, 2944);
        Burst short60;
        short60.fromMs = -30;
        short60.toMs = 30;
        QByteArray gapped = sensorRecord(Burst());
        // Samples take 20 bytes, so this drops numbers 30 to 34 and makes 29 and 35 neighbours.
        gapped.remove(20 * 30, 20 * 5); // 6 ms between two used samples
        QByteArray repeated = sensorRecord(Burst());
        // 20 * 200 / 4 is 1000, the start of sample 50. Its leading 8 bytes, the timestamp, are
        // overwritten with those of sample 49.
        repeated.replace(20 * 200 / 4, 8, repeated.mid(20 * 200 / 4 - 20, 8));
        Burst spinning;
        spinning.gyro = [](qint64) { return cv::Vec3d(0, 100, 0); };
        Burst falling;
        falling.accel = [](qint64, int) { return cv::Vec3d(0, 0, 0.5); };
        Burst wide;
        wide.fromMs = -450;
        wide.toMs = 450;
        QByteArray tooManyUsed;
        // These 4201 samples reach only 210 ms to either side, so none is dropped by the 400 ms
        // window and the count itself exceeds the limit.
        for (int i = -2100; i <= 2100; ++i)
            tooManyUsed += imuSample(quint64(qint64(captureTime) + i * 100), {0, 0, 1}, {0, 0, 0}, accelRange, gyroRange);

        QTest::newRow("X3 is not supported") << "Insta360 X3" << sensorInfo() << sensorRecord(Burst()) << size
                                              << unsupported;
        QTest::newRow("record of 1010 bytes") << "Insta360 X4" << sensorInfo() << sensorRecord(Burst()).left(1010)
                                              << size << unsupported;
        QTest::newRow("sensor samples not enabled")
            << "Insta360 X4" << sensorInfo().replace(varintField(62, 1), varintField(62, 2)) << sensorRecord(Burst())
            << size << unsupported;
        QTest::newRow("no directory of the trailer's size") << "Insta360 X4" << sensorInfo() << sensorRecord(Burst())
                                                            << QSize(5888, 2945) << unsupported;
        QTest::newRow("equal timestamps") << "Insta360 X4" << sensorInfo() << repeated << size << unsupported;
        QTest::newRow("more than 4096 samples in the window")
            << "Insta360 X4" << sensorInfo() << tooManyUsed << size << unsupported;
        QTest::newRow("60 ms span") << "Insta360 X4" << sensorInfo() << sensorRecord(short60) << size << unsuitable;
        QTest::newRow("6 ms gap") << "Insta360 X4" << sensorInfo() << gapped << size << unsuitable;
        QTest::newRow("turning too fast") << "Insta360 X4" << sensorInfo() << sensorRecord(spinning) << size
                                          << unsuitable;
        QTest::newRow("not one g") << "Insta360 X4" << sensorInfo() << sensorRecord(falling) << size << unsuitable;
        // Of 901 samples from -450 to 450 ms, those from -400 to 400 ms inclusive make 801.
        QTest::newRow("samples outside 400 ms are dropped, the rest pass")
            << "Insta360 X4" << sensorInfo() << sensorRecord(wide) << size << QString();
    }

    void refusedBursts()
    {
        QFETCH(QString, model);
        QFETCH(QByteArray, infoFields);
        QFETCH(QByteArray, sensor);
        QFETCH(QSize, tiffSize);
        QFETCH(QString, detail);
        const QString path = cameraFile(model, infoFields, sensor, tiffSize);
        // The non-zero start value proves that a refusal resets the vector to zero instead of
        // leaving it untouched.
        cv::Vec3d down(9, 9, 9);
        QString text;
        const bool found = Insta360Calibration::gravityDown(path, model, down, text);
        if (detail.isEmpty()) {
            QVERIFY(found);
            QVERIFY2(text.startsWith(QStringLiteral("801 gyro-aligned")), qPrintable(text));
            return;
        }
        QVERIFY(!found);
        QCOMPARE(text, detail);
        QCOMPARE(down, cv::Vec3d(0, 0, 0));
    }

    // The one outlier would pull a plain mean to x = 5 / 21, about 0.24, far beyond the 0.01
    // allowed. An empty range yields NaN, which callers have to expect.
    void robustMeanResistsOutliers()
    {
        std::vector<cv::Vec3d> samples(20, cv::Vec3d(0, 0, 1));
        samples.push_back(cv::Vec3d(5, 0, 1));
        const cv::Vec3d mean = Insta360Gravity::robustMean(samples.cbegin(), samples.cend());
        QVERIFY(cv::norm(mean - cv::Vec3d(0, 0, 1)) < 0.01);
        const std::vector<cv::Vec3d> none;
        QVERIFY(std::isnan(Insta360Gravity::robustMean(none.cbegin(), none.cend())[0]));
    }
};

QTEST_GUILESS_MAIN(TestInsta360Gravity)
#include "tst_insta360gravity.moc"
