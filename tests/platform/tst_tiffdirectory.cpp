/*
 * Checks TiffFile and TiffDirectory against small files written by libtiff, in classic and BigTIFF
 * form. writeLayered() builds a known tree of directories; the tests read it back, redirect its
 * offsets with patch(), or request byte ranges around the end of the file. Sizes and tag values
 * appear both in writeLayered() and in the expectations, so they have to change together. After
 * each patch the file is opened again before it is read.
 */
#include "tiffdirectory.h"

#include <QTemporaryDir>
#include <QtTest>

#include <tiffio.h>

namespace {

/// A two-directory TIFF: IFD0 (4x2 RGB) with one SubIFD (2x1 grey) and IFD1 (1x1 grey).
bool writeLayered(const QString &path, bool bigTiff)
{
    // Mode "w8" makes libtiff write BigTIFF, with 64-bit offsets.
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), bigTiff ? "w8" : "w");
    if (!tiff)
        return false;
    // Fills the current directory only; the caller finishes it with TIFFWriteDirectory(), which
    // also starts the next one.
    auto image = [&](uint32_t width, uint32_t height, uint16_t samples, uint32_t subfile) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, subfile);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        std::vector<uchar> row(width * samples, 7);
        for (uint32_t y = 0; y < height; ++y)
            TIFFWriteScanline(tiff, row.data(), y, 0);
    };
    uint64_t subOffsets[1] = {0};
    // Announces one SubIFD with a placeholder offset. libtiff makes the next directory written
    // after this one the child and fills in its offset, so the 2x1 image must follow directly; the
    // one after it continues the main chain as IFD1.
    TIFFSetField(tiff, TIFFTAG_SUBIFD, uint16_t(1), subOffsets);
    // libtiff takes a C string here, so the text ends at the embedded zero and "Maker" is what
    // gets stored.
    TIFFSetField(tiff, TIFFTAG_MAKE, "Maker\0ignored");
    const float whitePoint[2] = {0.3457, 0.3585};
    TIFFSetField(tiff, TIFFTAG_WHITEPOINT, whitePoint);
    image(4, 2, 3, 1);
    TIFFWriteDirectory(tiff);
    image(2, 1, 1, 0);
    TIFFWriteDirectory(tiff);
    image(1, 1, 1, 0);
    const bool ok = TIFFWriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    return ok;
}

void patch(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile file(path);
    // ReadWrite keeps the rest of the file, whereas WriteOnly alone would truncate it.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(offset));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestTiffDirectory : public QObject
{
    Q_OBJECT

private slots:
    void readsChainAndSubDirectories_data();
    void readsChainAndSubDirectories();
    void refusesCorruptStructure();
    void boundsOfByteRanges();

private:
    QTemporaryDir dir;
};

void TestTiffDirectory::readsChainAndSubDirectories_data()
{
    QTest::addColumn<bool>("bigTiff");
    QTest::newRow("classic") << false;
    QTest::newRow("BigTIFF") << true;
}

void TestTiffDirectory::readsChainAndSubDirectories()
{
    QFETCH(bool, bigTiff);
    const QString path = dir.filePath("layered.tif");
    QVERIFY(writeLayered(path, bigTiff));

    TiffFile file;
    QVERIFY(file.open(path));
    QCOMPARE(file.isBigTiff(), bigTiff);
    const std::vector<TiffDirectory> chain = file.readChain();
    QCOMPARE(chain.size(), size_t(2));
    QCOMPARE(chain[0].unsignedValue(TiffTag::ImageWidth), std::optional<quint64>(4));
    QCOMPARE(chain[0].unsignedValue(TiffTag::NewSubFileType), std::optional<quint64>(1));
    // The writer set a single 8, but libtiff stores the value once per sample, hence three for
    // RGB.
    QCOMPARE(chain[0].unsignedValues(TiffTag::BitsPerSample), (std::vector<quint64>{8, 8, 8}));
    QCOMPARE(chain[0].asciiValue(TiffTag::Make), QByteArray("Maker"));
    // 318 is the number of the white point tag set in writeLayered(). Its values pass through
    // single precision, so they are compared with a tolerance.
    const std::vector<double> white = chain[0].realValues(318);
    QCOMPARE(white.size(), size_t(2));
    QVERIFY(std::abs(white[0] - 0.3457) < 1e-5 && std::abs(white[1] - 0.3585) < 1e-5);
    QCOMPARE(chain[1].unsignedValue(TiffTag::ImageWidth), std::optional<quint64>(1));
    QVERIFY(!chain[1].unsignedValue(TiffTag::ImageWidth, 1)); // index past the count
    QVERIFY(!chain[0].realValue(TiffTag::Model));

    const std::vector<TiffDirectory> subs = file.readChildren(chain[0], TiffTag::SubIFDs);
    QCOMPARE(subs.size(), size_t(1));
    QCOMPARE(subs[0].unsignedValue(TiffTag::ImageWidth), std::optional<quint64>(2));
    QCOMPARE(subs[0].unsignedValue(TiffTag::SamplesPerPixel), std::optional<quint64>(1));

    const quint64 stripOffset = *subs[0].unsignedValue(TiffTag::StripOffsets);
    // Two grey pixels of 8 bits take two bytes, and writeLayered() filled every sample with 7.
    QCOMPARE(file.readBytes(stripOffset, 2), QByteArray(2, 7));
}

void TestTiffDirectory::refusesCorruptStructure()
{
    const QString path = dir.filePath("loop.tif");
    QVERIFY(writeLayered(path, false));
    TiffFile file;
    QVERIFY(file.open(path));
    const std::vector<TiffDirectory> chain = file.readChain();
    QCOMPARE(chain.size(), size_t(2));

    // point IFD1's next offset back at IFD0: the chain must end, not spin
    QFile raw(path);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    // A classic directory is a 2-byte count, 12 bytes per entry and a 4-byte offset of the next
    // directory. The count is put together low byte first: with 10 entries that offset would lie 2
    // + 120 = 122 bytes after the start.
    raw.seek(qint64(chain[1].offset));
    const QByteArray count = raw.read(2);
    const quint64 entries = quint8(count[0]) | (quint64(quint8(count[1])) << 8);
    raw.close();
    // The patch takes the first four bytes of this 64-bit variable, which are its low half on a
    // little-endian machine. fromRawData() does not copy, so the variable must live until patch()
    // returns.
    const quint64 first = chain[0].offset;
    patch(path, qint64(chain[1].offset + 2 + entries * 12),
          QByteArray::fromRawData(reinterpret_cast<const char *>(&first), 4));
    QVERIFY(file.open(path));
    QCOMPARE(file.readChain().size(), size_t(2));

    // a first offset past the end of the file gives no directories
    patch(path, 4, QByteArray("\xff\xff\xff\x7f", 4));
    // Bytes 4 to 7 of a classic header hold the offset of the first directory. The header itself
    // is still well formed, so open() succeeds and the bad offset shows up in readChain().
    QVERIFY(file.open(path));
    QVERIFY(file.readChain().empty());

    QVERIFY(!file.open(dir.filePath("missing.tif")));
    const QString text = dir.filePath("text.tif");
    QFile plain(text);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("hello, not a TIFF");
    plain.close();
    // A TIFF starts with the byte order mark II or MM, which this text lacks.
    QVERIFY(!file.open(text));
}

void TestTiffDirectory::boundsOfByteRanges()
{
    const QString path = dir.filePath("bounds.tif");
    QVERIFY(writeLayered(path, false));
    TiffFile file;
    QVERIFY(file.open(path));
    // A range that ends exactly at the size is valid; one byte more gives nothing rather than a
    // shortened result. In the wrapping case below, 8 + (2^64 - 5) becomes 3, which a plain
    // comparison of the sum with the size would accept.
    const quint64 size = quint64(file.size());
    QCOMPARE(file.readBytes(size - 4, 4).size(), qsizetype(4));
    QVERIFY(file.readBytes(size - 4, 5).isEmpty());
    QVERIFY(file.readBytes(size + 1, 1).isEmpty());
    // offset + length wraps in 64 bits
    QVERIFY(file.readBytes(8, std::numeric_limits<quint64>::max() - 4).isEmpty());
    QVERIFY(file.readBytes(0, 0).isEmpty());
}

QTEST_GUILESS_MAIN(TestTiffDirectory)
#include "tst_tiffdirectory.moc"
