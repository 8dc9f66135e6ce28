/*
 * Checks the ImageFormats functions that turn preset keys, file suffixes and lists of source files
 * into export presets, dialog filters and an index of input files. In the table-driven tests one
 * slot fills rows, and the slot it is named after fetches a row and compares the result of a
 * single call with it. The other slots compare fixed lists or, for the index and the companion
 * lookup, create real files in a temporary directory of their own. No state passes from one test
 * to the next, so each can be run alone.
 */
#include "imageformats.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <optional>

using PresetOrNone = std::optional<ExportPreset::Id>;
// addColumn and QFETCH carry test values by meta type, and this declaration makes the optional
// one. The macro must stand outside a namespace, hence its place before the anonymous one.
Q_DECLARE_METATYPE(PresetOrNone)

namespace {

// Creates an empty file, or truncates one already there, and lets the QFile destructor close it.
// Returns false when the file cannot be opened, so callers wrap it in QVERIFY and stop before
// testing against a missing file.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace

// QTest runs the private slots in the order of declaration. A slot ending in _data is not a test
// itself but is called first to fill the table of its namesake.
class TestImageFormats : public QObject
{
    Q_OBJECT

private slots:
    void presetKeys();
    void presetFromKey_data();
    void presetFromKey();
    void keyRoundTrip();
    void extension_data();
    void extension();
    void inputFormat_data();
    void inputFormat();
    void inputFormatsLabel_data();
    void inputFormatsLabel();
    void resolve_data();
    void resolve();
    void exportOptions();
    void nameFilters();
    void inputPatterns();
    void presetTravelsThroughVariant();
    void indexFoldsCaseAndSkipsOtherFiles();
    void companionsOfOneShot();
    void companionsOfFileWithoutFormat();
};

void TestImageFormats::presetKeys()
{
    // The order counts as well as the content: keyRoundTrip takes the element at index 2 and
    // expects dng there.
    QCOMPARE(ImageFormats::presetKeys(), QStringList({"auto", "jpeg", "dng", "tiff", "downscaled-jpeg"}));
}

void TestImageFormats::presetFromKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<PresetOrNone>("preset");

    // Surrounding blanks and case do not matter. A key that matches nothing gives an empty
    // optional, written PresetOrNone() here, and not a default preset.
    QTest::newRow("blanks and capitals") << " DNG " << PresetOrNone(ExportPreset::Dng);
    QTest::newRow("auto is a key") << "auto" << PresetOrNone(ExportPreset::Auto);
    QTest::newRow("hyphenated key") << "Downscaled-JPEG" << PresetOrNone(ExportPreset::DownscaledJpeg);
    QTest::newRow("unknown format") << "png" << PresetOrNone();
    // The key is jpeg while jpg is the suffix, so a file suffix must not be passed in place of a
    // key.
    QTest::newRow("suffix is not a key") << "jpg" << PresetOrNone();
    QTest::newRow("empty") << "" << PresetOrNone();
}

void TestImageFormats::presetFromKey()
{
    QFETCH(QString, key);
    QFETCH(PresetOrNone, preset);
    QCOMPARE(ImageFormats::presetFromKey(key), preset);
}

void TestImageFormats::keyRoundTrip()
{
    // Keys are not in enum order, so each id must come back from its own option's key.
    for (const ImageFormats::Option &option : ImageFormats::options())
        QCOMPARE(ImageFormats::presetFromKey(QLatin1String(option.key)), PresetOrNone(option.id));
    // Index 2 holds dng, whose id is 4 according to presetTravelsThroughVariant. Code that took a
    // list position for an id would fail here.
    QCOMPARE(ImageFormats::presetFromKey(ImageFormats::presetKeys().at(2)), PresetOrNone(ExportPreset::Dng));
}

void TestImageFormats::extension_data()
{
    // The id travels as int so that the last row can hold 42, a number without a preset of its
    // own.
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("extension");

    // Auto has no suffix. A file name can be completed only after resolve has picked a concrete
    // preset.
    QTest::newRow("Auto") << int(ExportPreset::Auto) << "";
    QTest::newRow("Jpeg") << int(ExportPreset::Jpeg) << ".jpg";
    QTest::newRow("DownscaledJpeg") << int(ExportPreset::DownscaledJpeg) << ".jpg";
    QTest::newRow("Dng") << int(ExportPreset::Dng) << ".dng";
    QTest::newRow("Tiff has four letters") << int(ExportPreset::Tiff) << ".tiff";
    QTest::newRow("unknown id is looked up as Jpeg") << 42 << ".jpg";
}

void TestImageFormats::extension()
{
    QFETCH(int, id);
    QFETCH(QString, extension);
    QCOMPARE(ImageFormats::extension(ExportPreset::Id(id)), extension);
}

void TestImageFormats::inputFormat_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<PresetOrNone>("format");

    QTest::newRow("upper-case JPEG") << "/p/photo.JPEG" << PresetOrNone(ExportPreset::Jpeg);
    QTest::newRow("jpg") << "photo.jpg" << PresetOrNone(ExportPreset::Jpeg);
    // The text after the last dot decides: tar is passed over and dng counts.
    QTest::newRow("last suffix counts") << "archive.tar.dng" << PresetOrNone(ExportPreset::Dng);
    QTest::newRow("tif") << "scan.tif" << PresetOrNone(ExportPreset::Tiff);
    QTest::newRow("tiff") << "scan.TIFF" << PresetOrNone(ExportPreset::Tiff);
    QTest::newRow("no dot") << "/p/README" << PresetOrNone();
    // The suffix belongs to the file name alone, so the jpg of the folder must not make this a
    // JPEG.
    QTest::newRow("dot in folder only") << "/p.jpg/README" << PresetOrNone();
    QTest::newRow("other format") << "photo.png" << PresetOrNone();
}

void TestImageFormats::inputFormat()
{
    QFETCH(QString, path);
    QFETCH(PresetOrNone, format);
    QCOMPARE(ImageFormats::inputFormat(path), format);
}

void TestImageFormats::inputFormatsLabel_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("label");

    // Each format is named once however many files have it, and DNG comes first although the list
    // starts with JPEGs.
    QTest::newRow("two JPEGs and a DNG") << QStringList({"a.jpg", "b.JPEG", "c.dng"}) << "DNG+JPEG";
    QTest::newRow("all three, unknown skipped") << QStringList({"a.tif", "b.png", "c.jpg", "d.dng"})
                                                << "DNG+JPEG+TIFF";
    QTest::newRow("one TIFF") << QStringList({"a.tiff"}) << "TIFF";
    // Files of unknown format add nothing, so the label is as empty as that of an empty list.
    QTest::newRow("no known format") << QStringList({"a.png", "b"}) << "";
    QTest::newRow("empty list") << QStringList() << "";
}

void TestImageFormats::inputFormatsLabel()
{
    QFETCH(QStringList, paths);
    QFETCH(QString, label);
    QCOMPARE(ImageFormats::inputFormatsLabel(paths), label);
}

void TestImageFormats::resolve_data()
{
    QTest::addColumn<int>("preset");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<int>("resolved");

    // The stream operator takes the type from its argument, so ids are turned into int to fit the
    // int columns.
    const int autoPreset = ExportPreset::Auto;
    // Auto goes by rank and not by position or number: DNG beats TIFF, and TIFF beats JPEG. Here
    // the DNG comes last and still decides.
    QTest::newRow("DNG wins") << autoPreset << QStringList({"a.jpg", "b.tif", "c.dng"}) << int(ExportPreset::Dng);
    QTest::newRow("DNG before TIFF") << autoPreset << QStringList({"c.dng", "b.tif"}) << int(ExportPreset::Dng);
    QTest::newRow("TIFF over JPEG") << autoPreset << QStringList({"a.jpg", "b.tif"}) << int(ExportPreset::Tiff);
    QTest::newRow("JPEG only") << autoPreset << QStringList({"a.jpg"}) << int(ExportPreset::Jpeg);
    // With nothing to match, Auto falls back to JPEG, so a caller still gets a preset that has an
    // extension.
    QTest::newRow("unknown formats") << autoPreset << QStringList({"a.png"}) << int(ExportPreset::Jpeg);
    QTest::newRow("no sources") << autoPreset << QStringList() << int(ExportPreset::Jpeg);
    // A chosen preset stands even when the sources have another format.
    QTest::newRow("explicit preset kept") << int(ExportPreset::Tiff) << QStringList({"a.dng"})
                                          << int(ExportPreset::Tiff);
}

void TestImageFormats::resolve()
{
    QFETCH(int, preset);
    QFETCH(QStringList, sources);
    QFETCH(int, resolved);
    QCOMPARE(int(ImageFormats::resolve(ExportPreset::Id(preset), sources)), resolved);
}

void TestImageFormats::exportOptions()
{
    const QVariantList withoutAuto = ImageFormats::exportOptions(false);
    QCOMPARE(withoutAuto.size(), 4);
    const QVariantMap first = withoutAuto.first().toMap();
    QCOMPARE(first.value("value").toInt(), int(ExportPreset::Jpeg));
    QCOMPARE(first.value("label").toString(), QStringLiteral("JPEG panorama files"));
    // The filter is the label followed by the extension as a pattern. Auto has no extension, so
    // its filter further down carries no pattern.
    QCOMPARE(first.value("filter").toString(), QStringLiteral("JPEG panorama files (*.jpg)"));

    const QVariantList withAuto = ImageFormats::exportOptions(true);
    QCOMPARE(withAuto.size(), 5);
    const QVariantMap automatic = withAuto.first().toMap();
    QCOMPARE(automatic.value("value").toInt(), int(ExportPreset::Auto));
    QCOMPARE(automatic.value("filter").toString(), QStringLiteral("Auto - Matches the input file format"));
    QCOMPARE(withAuto.last().toMap().value("value").toInt(), int(ExportPreset::DownscaledJpeg));
}

void TestImageFormats::nameFilters()
{
    // An output filter has the one suffix that is written, while an input filter lists every
    // accepted one: TIFF is written as tiff but read as tif too. Auto does not appear among the
    // output filters.
    QCOMPARE(ImageFormats::outputNameFilters(),
             QStringList({"JPEG panorama files (*.jpg)", "DNG panorama files (*.dng)", "TIFF panorama files (*.tiff)",
                          "Downscaled for social media (*.jpg)"}));
    QCOMPARE(ImageFormats::inputNameFilters(),
             QStringList({"JPEG image files (*.jpg *.jpeg)", "DNG image files (*.dng)",
                          "TIFF image files (*.tif *.tiff)"}));
}

void TestImageFormats::inputPatterns()
{
    // False selects the JPEG patterns and true the remaining ones. Without an argument both lists
    // are joined, JPEG first.
    QCOMPARE(ImageFormats::inputPatterns(false), QStringList({"*.jpg", "*.jpeg"}));
    QCOMPARE(ImageFormats::inputPatterns(true), QStringList({"*.dng", "*.tif", "*.tiff"}));
    QCOMPARE(ImageFormats::inputPatterns(), QStringList({"*.jpg", "*.jpeg", "*.dng", "*.tif", "*.tiff"}));
}

void TestImageFormats::presetTravelsThroughVariant()
{
    // The variant keeps the enum type, so the typed value comes back, and toInt yields the number
    // behind it. That number is pinned to 4, so renumbering the enum breaks this test.
    const QVariant stored = QVariant::fromValue(ExportPreset::Dng);
    QCOMPARE(stored.value<ExportPreset::Id>(), ExportPreset::Dng);
    QCOMPARE(stored.toInt(), 4);
    const QMetaEnum metaEnum = QMetaEnum::fromType<ExportPreset::Id>();
    QCOMPARE(QByteArray(metaEnum.valueToKey(ExportPreset::DownscaledJpeg)), QByteArray("DownscaledJpeg"));
}

void TestImageFormats::indexFoldsCaseAndSkipsOtherFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(touch(dir.filePath("IMG_0001.JPG")));
    QVERIFY(touch(dir.filePath("img_0001.jpg"))); // the same key on a case-insensitive disk
    QVERIFY(touch(dir.filePath("notes.txt")));
    // A folder with an image suffix passes a check of the name alone, so it must be dropped for
    // not being a file.
    QVERIFY(QDir(dir.path()).mkdir("folder.dng"));

    // The list is built after the files exist, since a QFileInfo may cache what it finds on disk.
    // The lower-case name follows the upper-case one, which the last check depends on.
    const QList<QFileInfo> files = {QFileInfo(dir.filePath("IMG_0001.JPG")), QFileInfo(dir.filePath("notes.txt")),
                                    QFileInfo(dir.filePath("folder.dng")), QFileInfo(dir.filePath("img_0001.jpg")),
                                    QFileInfo(dir.filePath("missing.jpg"))};
    const QHash<QString, QFileInfo> index = ImageFormats::indexInputFiles(files);
    // Of five entries the text file, the folder and the missing file drop out, and the two photos
    // share one key.
    QCOMPARE(index.size(), 1);
    // Keys are case-folded absolute paths, so a lookup has to fold its path in the same way.
    const QString key = QFileInfo(dir.filePath("IMG_0001.JPG")).absoluteFilePath().toCaseFolded();
    QVERIFY(index.contains(key));
    QCOMPARE(index.value(key).fileName(), QStringLiteral("img_0001.jpg")); // the later entry wins
}

void TestImageFormats::companionsOfOneShot()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The names stay distinct on a case-insensitive disk, because each differs in stem or suffix.
    // The PNG shares a stem with others but has no input format, so it must not turn up as a
    // companion.
    const QStringList names = {"IMG_0001.JPG", "IMG_0001.dng", "img_0001.jpeg", "IMG_0002.dng", "IMG_0001.png"};
    QList<QFileInfo> files;
    for (const QString &name : names) {
        QVERIFY(touch(dir.filePath(name)));
        files.append(QFileInfo(dir.filePath(name)));
    }
    const QHash<QString, QFileInfo> index = ImageFormats::indexInputFiles(files);

    // JPEG suffixes come before DNG ones; the file itself never appears.
    QCOMPARE(ImageFormats::matchingImageCompanions(dir.filePath("IMG_0001.JPG"), index),
             QStringList({QFileInfo(dir.filePath("img_0001.jpeg")).absoluteFilePath(),
                          QFileInfo(dir.filePath("IMG_0001.dng")).absoluteFilePath()}));
    // Seen from the DNG, jpg comes before jpeg, as in inputPatterns. The paths keep their spelling
    // on disk, which the folded key could not give back; it comes from the indexed QFileInfo.
    QCOMPARE(ImageFormats::matchingImageCompanions(dir.filePath("IMG_0001.dng"), index),
             QStringList({QFileInfo(dir.filePath("IMG_0001.JPG")).absoluteFilePath(),
                          QFileInfo(dir.filePath("img_0001.jpeg")).absoluteFilePath()}));
    QVERIFY(ImageFormats::matchingImageCompanions(dir.filePath("IMG_0002.dng"), index).isEmpty());
}

void TestImageFormats::companionsOfFileWithoutFormat()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(touch(dir.filePath("IMG_0001.jpg")));
    const QHash<QString, QFileInfo> index = ImageFormats::indexInputFiles({QFileInfo(dir.filePath("IMG_0001.jpg"))});
    // A common stem is not enough: the path asked about must have an input format itself.
    QVERIFY(ImageFormats::matchingImageCompanions(dir.filePath("IMG_0001.png"), index).isEmpty());
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc include is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestImageFormats)
#include "tst_imageformats.moc"
