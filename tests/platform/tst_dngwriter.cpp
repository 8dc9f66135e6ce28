/*
 * Writes DNG files through DngWriter and reads them back with independent software: LibRaw for the
 * samples, libtiff for the raw directory and exiftool, where installed, for the metadata. The
 * synthetic images each aim at a coding case, and requestFor() wraps them in a complete request.
 * The slots share one temporary directory but use different file names, so none depends on a file
 * of another. The remaining checks cover the sRGB table, refused requests and a write cut short by
 * a file size limit.
 */
#include "dngwriter.h"
#include "losslessjpeg.h"

#include "filesizelimit.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <libraw/libraw.h>
#include <tiffio.h>

#include <opencv2/imgproc.hpp>

#include <memory>

// Test data columns are stored by metatype, so addColumn() and QFETCH need these OpenCV types
// declared.
Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(cv::Size)

namespace {

cv::Mat noiseImage(cv::Size size, unsigned seed)
{
    cv::Mat image(size, CV_16UC3);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so 65536 allows samples up to 65535. The fixed seed repeats
    // the same noise on each run, which keeps a failure reproducible.
    rng.fill(image, cv::RNG::UNIFORM, 0, 65536);
    return image;
}

// The channels step by 97 along a row, 131 down a column, and 53 in both directions. At 300 x 257
// the peaks are 299 * 97 = 29003, 256 * 131 = 33536 and 555 * 53 = 29415, so the ushort casts do
// not wrap.
cv::Mat smoothImage(cv::Size size)
{
    cv::Mat image(size, CV_16UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            image.at<cv::Vec3w>(y, x) = cv::Vec3w(ushort(x * 97), ushort(y * 131), ushort((x + y) * 53));
    return image;
}

/// Every difference is +-32768: the category without extra bits.
cv::Mat alternatingImage(cv::Size size)
{
    cv::Mat image(size, CV_16UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            image.at<cv::Vec3w>(y, x) = cv::Vec3w::all(ushort(((x + y) % 2) * 32768));
    return image;
}

// Fills in the thumbnail and the preview as well, so a test can spoil one part and know which part
// caused a refusal.
DngWriteRequest requestFor(const cv::Mat &image, bool compressed, bool linear = true)
{
    DngWriteRequest request;
    request.image = image;
    request.compressed = compressed;
    request.linear = linear;
    request.uniqueCameraModel = "Kestrune";
    request.thumbnail = cv::Mat(16, 24, CV_8UC3, cv::Scalar(10, 20, 30));
    request.jpegPreview = TestSupport::encodedImage(".jpg", cv::Mat(32, 48, CV_8UC3, cv::Scalar(40, 50, 60)));
    // cv::Mat takes rows first and cv::Size width first, so this matches the 32-row, 48-column
    // preview above.
    request.jpegPreviewSize = cv::Size(48, 32);
    return request;
}

/// The raw samples as LibRaw unpacks them, as B, G, R; empty when LibRaw cannot read the file.
cv::Mat unpackedByLibRaw(const QString &path)
{
    auto raw = std::make_unique<LibRaw>();
    // color4_image stays null when LibRaw unpacks into another kind of buffer; that counts as
    // unreadable too.
    if (raw->open_file(QFile::encodeName(path).constData()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS
        || !raw->imgdata.rawdata.color4_image)
        return {};
    const libraw_image_sizes_t &sizes = raw->imgdata.sizes;
    // Wraps LibRaw's buffer without copying, with raw_pitch as the row length in bytes. cvtColor()
    // below fills a new matrix, so the result outlives the LibRaw object.
    const cv::Mat four(sizes.raw_height, sizes.raw_width, CV_16UC4, raw->imgdata.rawdata.color4_image,
                       sizes.raw_pitch);
    cv::Mat bgr;
    cv::cvtColor(four(cv::Rect(sizes.left_margin, sizes.top_margin, sizes.width, sizes.height)), bgr,
                 cv::COLOR_RGBA2BGR);
    return bgr;
}

struct RawIfd
{
    uint16_t compression = 0;
    uint16_t photometric = 0;
    uint32_t linearizationEntries = 0;
    uint16_t lastLinearizationEntry = 0;
};

// Takes the first of exactly two SubIFDs of IFD0 as the raw image. Another count gives nullopt, so
// the number of SubIFDs is part of what is tested.
std::optional<RawIfd> rawIfdOf(const QString &path)
{
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return std::nullopt;
    uint16_t count = 0;
    uint64_t *offsets = nullptr;
    std::optional<RawIfd> result;
    // The offsets belong to libtiff and to the current directory, so they must not be used after
    // the switch to the SubIFD.
    if (TIFFGetField(tiff, TIFFTAG_SUBIFD, &count, &offsets) && count == 2
        && TIFFSetSubDirectory(tiff, offsets[0])) {
        RawIfd raw;
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &raw.compression);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &raw.photometric);
        uint16_t *table = nullptr;
        uint16_t entries = 0;
        if (TIFFGetField(tiff, TIFFTAG_LINEARIZATIONTABLE, &entries, &table) && table) {
            raw.linearizationEntries = entries;
            // Copied out here because the table belongs to libtiff and is gone after TIFFClose().
            raw.lastLinearizationEntry = table[entries - 1];
        }
        result = raw;
    }
    TIFFClose(tiff);
    return result;
}

} // namespace

class TestDngWriter : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() before each test function and data row, so a missing temporary directory
    // shows up before anything is written.
    void init() { QVERIFY(dir.isValid()); }

    void libRawReadsSamplesExactly_data();
    void libRawReadsSamplesExactly();
    void layoutAndTags_data();
    void layoutAndTags();
    void exiftoolValidates();
    void srgbLinearizationTable();
    void refusals();
    void failedWriteKeepsOldFile();

private:
    QTemporaryDir dir;
};

void TestDngWriter::libRawReadsSamplesExactly_data()
{
    QTest::addColumn<cv::Mat>("image");
    QTest::addColumn<bool>("compressed");
    // edge tiles of 300 x 257 are padded; noise reaches every difference category and
    // produces 0xFF bytes that need stuffing
    QTest::newRow("smooth, lossless JPEG tiles") << smoothImage({300, 257}) << true;
    QTest::newRow("noise, lossless JPEG tiles") << noiseImage({256, 64}, 7) << true;
    QTest::newRow("differences of 32768") << alternatingImage({300, 40}) << true;
    QTest::newRow("one value only") << cv::Mat(40, 270, CV_16UC3, cv::Scalar::all(12345)) << true;
    // Compression is requested, but layoutAndTags() expects an image narrower than a tile to be
    // stored uncompressed; its samples must survive that path too.
    QTest::newRow("narrower than a tile") << noiseImage({100, 30}, 5) << true;
    QTest::newRow("smooth, uncompressed") << smoothImage({300, 257}) << false;
}

void TestDngWriter::libRawReadsSamplesExactly()
{
    QFETCH(cv::Mat, image);
    QFETCH(bool, compressed);
    const QString path = dir.filePath("exact.dng");
    QCOMPARE(DngWriter::write(path, requestFor(image, compressed)), DngWriter::Status::Written);
    const cv::Mat unpacked = unpackedByLibRaw(path);
    // An unreadable file gives an empty matrix and fails here, before absdiff() would throw on
    // unequal sizes.
    QCOMPARE(unpacked.size(), image.size());
    cv::Mat difference;
    cv::absdiff(unpacked, image, difference);
    cv::Point where;
    double largest = 0;
    // minMaxLoc() reports a position for single-channel data only, so reshape(1) lays the three
    // channels side by side. where.x therefore counts samples: 301 is the second channel of pixel
    // 100.
    cv::minMaxLoc(difference.reshape(1), nullptr, &largest, nullptr, &where);
    QVERIFY2(largest == 0, qPrintable(QString("sample %1 of row %2 differs").arg(where.x).arg(where.y)));
}

void TestDngWriter::layoutAndTags_data()
{
    QTest::addColumn<cv::Size>("size");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<bool>("linear");
    QTest::addColumn<int>("expectedCompression");
    QTest::addColumn<int>("expectedTableEntries");
    QTest::newRow("linear, compressed") << cv::Size(280, 60) << true << true << 7 << 0;
    QTest::newRow("linear, uncompressed") << cv::Size(280, 60) << false << true << 1 << 0;
    QTest::newRow("narrower than a tile: uncompressed") << cv::Size(80, 60) << true << true << 1 << 0;
    // 65535 is also the largest count that the 16-bit variable in rawIfdOf() can receive.
    QTest::newRow("sRGB-encoded: linearisation table") << cv::Size(280, 60) << true << false << 7 << 65535;
}

void TestDngWriter::layoutAndTags()
{
    QFETCH(cv::Size, size);
    QFETCH(bool, compressed);
    QFETCH(bool, linear);
    QFETCH(int, expectedCompression);
    QFETCH(int, expectedTableEntries);
    const QString path = dir.filePath("layout.dng");
    QCOMPARE(DngWriter::write(path, requestFor(smoothImage(size), compressed, linear)),
             DngWriter::Status::Written);
    const std::optional<RawIfd> raw = rawIfdOf(path);
    QVERIFY(raw);
    QCOMPARE(int(raw->compression), expectedCompression);
    // The photometric value is the same for linear and sRGB-encoded input; the table is what tells
    // them apart.
    QCOMPARE(int(raw->photometric), 34892);
    QCOMPARE(int(raw->linearizationEntries), expectedTableEntries);
    if (expectedTableEntries > 0)
        QCOMPARE(int(raw->lastLinearizationEntry), 65535);
}

void TestDngWriter::exiftoolValidates()
{
    const QString exiftool = QStandardPaths::findExecutable("exiftool");
    if (exiftool.isEmpty())
        QSKIP("exiftool is not installed");
    const QString path = dir.filePath("valid.dng");
    DngWriteRequest request = requestFor(smoothImage({300, 257}), true);
    request.baselineExposure = 1.5;
    QCOMPARE(DngWriter::write(path, request), DngWriter::Status::Written);
    QProcess process;
    // With -s exiftool prints tag names and with -n plain numbers, and the patterns below match
    // that form.
    process.start(exiftool, {"-validate", "-warning", "-a", "-s", "-ColorimetricReference", "-ProfileName",
                             "-BaselineExposure", "-PreviewColorSpace", "-AntiAliasStrength", "-n", path});
    // Also false when the process could not be started, so a broken installation fails instead of
    // hanging.
    QVERIFY(process.waitForFinished(30000));
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    // libtiff stores SubIFDs with the IFD type, which exiftool flags as its one warning
    const bool valid = output.contains(QRegularExpression("Validate\\s*:\\s*OK"))
                       || (output.contains(QRegularExpression("Validate\\s*:\\s*0 1 0"))
                           && output.contains("Non-standard format (ifd) for IFD0 0x014a"));
    QVERIFY2(valid, qPrintable(output));
    QVERIFY2(output.contains(QRegularExpression("ProfileName\\s*:\\s*Embedded")), qPrintable(output));
    QVERIFY2(output.contains(QRegularExpression("BaselineExposure\\s*:\\s*1.5")), qPrintable(output));
    QVERIFY2(output.contains(QRegularExpression("ColorimetricReference\\s*:\\s*0")), qPrintable(output));
    QVERIFY2(output.contains(QRegularExpression("AntiAliasStrength\\s*:\\s*1")), qPrintable(output));
}

void TestDngWriter::srgbLinearizationTable()
{
    const std::vector<quint16> table = DngWriter::srgbLinearizationTable();
    // The last index is 65534. DNG readers map samples past the end of the table to its last
    // entry, so the 65535 stored there serves input 65535 as well.
    QCOMPARE(table.size(), size_t(65535));
    QCOMPARE(table.front(), quint16(0));
    QCOMPARE(table.back(), quint16(65535));
    // sRGB 0.5 decodes to 0.21404 (IEC 61966-2-1)
    QVERIFY(std::abs(table[32768] - 0.21404 * 65535) < 2);
    // the linear toe: 0.04045 / 12.92
    QVERIFY(std::abs(table[2650] - 2650 / 12.92) < 1);
    // Equal neighbours are allowed, and the toe needs them: one input step there is 1 / 12.92 of
    // an output step.
    QVERIFY(std::is_sorted(table.begin(), table.end()));
}

void TestDngWriter::refusals()
{
    const QString path = dir.filePath("refused.dng");
    DngWriteRequest eightBit = requestFor(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(1)), true);
    QCOMPARE(DngWriter::write(path, eightBit), DngWriter::Status::InvalidRequest);
    DngWriteRequest noPreview = requestFor(smoothImage({40, 30}), true);
    noPreview.jpegPreview.clear();
    QCOMPARE(DngWriter::write(path, noPreview), DngWriter::Status::InvalidRequest);
    QVERIFY(!QFile::exists(path));
    // The request is valid this time, so the status can only stem from the missing parent folder.
    QCOMPARE(DngWriter::write(dir.filePath("missing/folder/out.dng"), requestFor(smoothImage({40, 30}), true)),
             DngWriter::Status::CannotCreate);
    QVERIFY(LosslessJpeg::encode(nullptr, 4, 4, 3, 12).isEmpty());
    // One row of 4 pixels with 3 samples needs 12 values. The buffer holds them, which leaves the
    // stride of 11 as the reason for the refusal.
    const std::vector<quint16> samples(12, 0);
    QVERIFY(LosslessJpeg::encode(samples.data(), 4, 1, 3, 11).isEmpty()); // stride shorter than a row
}

void TestDngWriter::failedWriteKeepsOldFile()
{
    // A folder of its own, so the listing at the end is not mixed with files of the other slots.
    const QTemporaryDir folder;
    const QString path = folder.filePath("kept.dng");
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content");
    }
    DngWriter::Status status;
    {
        // the disk fills up after 20 KB
        const FileSizeLimit limit(20000);
        QVERIFY(limit.isActive());
        // 256 x 256 pixels of 6 bytes are 393216 bytes, and uniform noise hardly compresses, so
        // the output runs far past the limit of 20000 bytes.
        status = DngWriter::write(path, requestFor(noiseImage({256, 256}, 3), true));
    }
    QCOMPARE(status, DngWriter::Status::WriteFailed);
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("old content"));
    // Hidden files are listed too, so a leftover temporary with a leading dot would be noticed.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"kept.dng"});
}

QTEST_GUILESS_MAIN(TestDngWriter)
#include "tst_dngwriter.moc"
