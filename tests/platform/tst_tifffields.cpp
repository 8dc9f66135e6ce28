/*
 * Checks that registerTiffFields() teaches libtiff private tags and keeps a previously installed
 * tag extender working. Registration affects the whole process, so order matters: initTestCase()
 * installs the counting extender, shows that the tags are refused, and then registers both tables.
 * The other slots rely on that state and write one-pixel files to test it.
 */
#include "tifffields.h"
#include "tiffopen.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr ttag_t firstTag = 65000;
constexpr ttag_t secondTag = 65001;

// Read and write counts of 1 with no count passed mean that TIFFSetField() takes one uint32_t and
// TIFFGetField() fills one. The name member is a plain char *, hence the cast.
const TIFFFieldInfo firstTable[] = {
    {firstTag, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("FirstTestTag")},
};
const TIFFFieldInfo secondTable[] = {
    {secondTag, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("SecondTestTag")},
};

int earlierExtenderCalls = 0;

void countingExtender(TIFF *)
{
    ++earlierExtenderCalls;
}

/// A one-pixel grey TIFF with the given values in both test tags.
bool writeTagged(const QString &path, uint32_t first, uint32_t second)
{
    TIFF *tiff = openTiffQuietly(path, "w");
    if (!tiff)
        return false;
    const uint8_t pixel = 0;
    // The chain stops at the first failure. For an unknown tag TIFFSetField() returns 0, so the
    // result is false before any pixel is written.
    const bool written = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(1))
                         && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(1))
                         && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8))
                         && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1))
                         && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK))
                         && TIFFSetField(tiff, firstTag, first) && TIFFSetField(tiff, secondTag, second)
                         && TIFFWriteScanline(tiff, const_cast<uint8_t *>(&pixel), 0, 0) == 1
                         && TIFFWriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    return written;
}

std::optional<uint32_t> tagValue(const QString &path, ttag_t tag)
{
    TIFF *tiff = openTiffQuietly(path, "r");
    if (!tiff)
        return std::nullopt;
    uint32_t value = 0;
    const bool found = TIFFGetField(tiff, tag, &value) == 1;
    TIFFClose(tiff);
    return found ? std::optional<uint32_t>(value) : std::nullopt;
}

} // namespace

class TestTiffFields : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void registeredTagsRoundTrip();
    void earlierExtenderStillRuns();

private:
    QTemporaryDir dir;
};

void TestTiffFields::initTestCase()
{
    QVERIFY(dir.isValid());
    // Has to come before the registrations, or there would be no earlier extender for them to
    // preserve.
    TIFFSetTagExtender(countingExtender);
    // unknown to libtiff before any registration
    QVERIFY(!writeTagged(dir.filePath("unregistered.tif"), 1, 2));
    registerTiffFields(firstTable);
    registerTiffFields(secondTable);
    registerTiffFields(firstTable); // a table given again changes nothing
}

void TestTiffFields::registeredTagsRoundTrip()
{
    const QString path = dir.filePath("tagged.tif");
    QVERIFY(writeTagged(path, 1234, 98765));
    QCOMPARE(tagValue(path, firstTag), std::optional<uint32_t>(1234));
    // 98765 does not fit in 16 bits, so this also shows that the full LONG survives.
    QCOMPARE(tagValue(path, secondTag), std::optional<uint32_t>(98765));
}

void TestTiffFields::earlierExtenderStillRuns()
{
    const int before = earlierExtenderCalls;
    QVERIFY(writeTagged(dir.filePath("counted.tif"), 5, 6));
    // Compared with "greater", as the number of calls per file is up to libtiff.
    QVERIFY(earlierExtenderCalls > before);
}

QTEST_GUILESS_MAIN(TestTiffFields)
#include "tst_tifffields.moc"
