/*
 * Answers questions about image formats from one static table: export choices, file dialog
 * filters, extensions, preset keys and the format of an input file. Input is recognised by suffix
 * alone, so rows without input suffixes serve only as export choices. Row order decides the order
 * of the lists built from the table. Labels are stored untranslated and translated on each call,
 * so they follow the language in force at that moment.
 */
#include "imageformats.h"

#include <QCoreApplication>
#include <QDir>
#include <QVariantMap>

#include <algorithm>

namespace {

// The context must equal the one given to QT_TRANSLATE_NOOP in the table, otherwise the lookup
// misses and the source text is shown.
QString translated(const char *text)
{
    return QCoreApplication::translate("ImageFormats", text);
}

// An id without a row falls back to the JPEG row. That row must stay in the table, or the fallback
// would call itself without end. The reference remains valid because the table is static.
const ImageFormats::Option &optionFor(ExportPreset::Id id)
{
    const QList<ImageFormats::Option> &options = ImageFormats::options();
    const auto found = std::find_if(options.begin(), options.end(),
                                    [id](const ImageFormats::Option &option) { return option.id == id; });
    if (found != options.end())
        return *found;
    return optionFor(ExportPreset::Jpeg);
}

QString filterEntry(const ImageFormats::Option &option)
{
    const QString label = translated(option.label);
    // Auto has no pattern, so its label stands alone; JPEG gives "JPEG panorama files (*.jpg)"
    // before translation.
    if (!*option.filter)
        return label;
    return label + QStringLiteral(" (") + QLatin1String(option.filter) + QLatin1Char(')');
}

QStringList patternsOf(const ImageFormats::Option &option)
{
    QStringList patterns;
    for (const QString &suffix : option.inputSuffixes)
        patterns.append(QStringLiteral("*.") + suffix);
    return patterns;
}

} // namespace

const QList<ImageFormats::Option> &ImageFormats::options()
{
    // Unused texts must be "" and not null, since filterEntry and extension read their first
    // character. Keys and input suffixes must be lower case, and suffixes carry no dot, because
    // lookups lower-case the other side before comparing.
    static const QList<Option> table = {
        {ExportPreset::Auto, "auto", QT_TRANSLATE_NOOP("ImageFormats", "Auto - Matches the input file format"), "",
         "", "", "", {}},
        {ExportPreset::Jpeg, "jpeg", QT_TRANSLATE_NOOP("ImageFormats", "JPEG panorama files"), "*.jpg", "jpg",
         QT_TRANSLATE_NOOP("ImageFormats", "JPEG image files"), QT_TRANSLATE_NOOP("ImageFormats", "JPEG"),
         {QStringLiteral("jpg"), QStringLiteral("jpeg")}},
        {ExportPreset::Dng, "dng", QT_TRANSLATE_NOOP("ImageFormats", "DNG panorama files"), "*.dng", "dng",
         QT_TRANSLATE_NOOP("ImageFormats", "DNG image files"), QT_TRANSLATE_NOOP("ImageFormats", "DNG"),
         {QStringLiteral("dng")}},
        {ExportPreset::Tiff, "tiff", QT_TRANSLATE_NOOP("ImageFormats", "TIFF panorama files"), "*.tiff", "tiff",
         QT_TRANSLATE_NOOP("ImageFormats", "TIFF image files"), QT_TRANSLATE_NOOP("ImageFormats", "TIFF"),
         {QStringLiteral("tif"), QStringLiteral("tiff")}},
        {ExportPreset::DownscaledJpeg, "downscaled-jpeg",
         QT_TRANSLATE_NOOP("ImageFormats", "Downscaled for social media"), "*.jpg", "jpg", "", "", {}},
    };
    return table;
}

QVariantList ImageFormats::exportOptions(bool includeAuto)
{
    QVariantList entries;
    for (const Option &option : options()) {
        if (option.id == ExportPreset::Auto && !includeAuto)
            continue;
        QVariantMap entry;
        // Leaving out Auto shifts the list positions, so a choice is identified by this value and
        // not by its index.
        entry.insert(QStringLiteral("value"), int(option.id));
        entry.insert(QStringLiteral("label"), translated(option.label));
        entry.insert(QStringLiteral("filter"), filterEntry(option));
        entries.append(entry);
    }
    return entries;
}

// JPEG and the downscaled preset both yield "*.jpg", so the pattern alone does not tell which
// preset was picked.
QStringList ImageFormats::outputNameFilters()
{
    QStringList filters;
    for (const Option &option : options()) {
        if (option.id != ExportPreset::Auto)
            filters.append(filterEntry(option));
    }
    return filters;
}

// Matches whole keys after trimming and lower-casing: " TIFF " finds Tiff, while "tif" is a suffix
// but no key and gives nullopt.
std::optional<ExportPreset::Id> ImageFormats::presetFromKey(const QString &key)
{
    const QString normalised = key.trimmed().toLower();
    for (const Option &option : options()) {
        if (normalised == QLatin1String(option.key))
            return option.id;
    }
    return std::nullopt;
}

QStringList ImageFormats::presetKeys()
{
    QStringList keys;
    for (const Option &option : options())
        keys.append(QLatin1String(option.key));
    return keys;
}

// Includes the dot, as in ".tiff". Auto gives an empty string, so it has to go through resolve
// first to get an extension.
QString ImageFormats::extension(ExportPreset::Id id)
{
    const char *suffix = optionFor(id).suffix;
    return *suffix ? QStringLiteral(".") + QLatin1String(suffix) : QString();
}

// The file is not opened. "a.b.JPEG" has the suffix "jpeg" and gives Jpeg; Auto and DownscaledJpeg
// cannot result because their suffix lists are empty.
std::optional<ExportPreset::Id> ImageFormats::inputFormat(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix.isEmpty())
        return std::nullopt;
    for (const Option &option : options()) {
        if (option.inputSuffixes.contains(suffix))
            return option.id;
    }
    return std::nullopt;
}

QString ImageFormats::inputFormatsLabel(const QStringList &paths)
{
    QStringList names;
    for (const QString &path : paths) {
        if (const std::optional<ExportPreset::Id> format = inputFormat(path))
            names.append(translated(optionFor(*format).formatName));
    }
    // Removing duplicates and sorting makes the label independent of file order: two JPEGs and a
    // DNG give "DNG+JPEG". Unrecognised files add nothing.
    names.removeDuplicates();
    std::sort(names.begin(), names.end());
    return names.join(QLatin1Char('+'));
}

QHash<QString, QFileInfo> ImageFormats::indexInputFiles(const QList<QFileInfo> &files)
{
    QHash<QString, QFileInfo> index;
    for (const QFileInfo &file : files) {
        // Case-folded keys let "IMG.JPG" and "img.jpg" match. Where two paths differ only in case,
        // the later file replaces the earlier one.
        if (file.isFile() && inputFormat(file.fileName()))
            index.insert(file.absoluteFilePath().toCaseFolded(), file);
    }
    return index;
}

QStringList ImageFormats::matchingImageCompanions(const QString &path, const QHash<QString, QFileInfo> &index)
{
    if (!inputFormat(path))
        return {};
    const QFileInfo info(path);
    const QString self = info.absoluteFilePath().toCaseFolded();
    // Follows the key form of indexInputFiles. For "/a/IMG_1.DNG" the stem is "/a/img_1", and
    // "/a/img_1.jpg" is among the candidates tried; only the last suffix is cut off.
    const QString stem = QDir(info.absolutePath()).filePath(info.completeBaseName()).toCaseFolded();
    QStringList companions;
    for (const Option &option : options()) {
        for (const QString &suffix : option.inputSuffixes) {
            const QString candidate = stem + QLatin1Char('.') + suffix;
            const auto entry = index.constFind(candidate);
            // The file itself is left out, and the path comes from the index entry because the
            // candidate has lost its original case.
            if (entry != index.constEnd() && candidate != self)
                companions.append(entry->absoluteFilePath());
        }
    }
    return companions;
}

ExportPreset::Id ImageFormats::resolve(ExportPreset::Id preset, const QStringList &sourcePaths)
{
    if (preset != ExportPreset::Auto)
        return preset;
    ExportPreset::Id resolved = ExportPreset::Jpeg;
    // DNG outranks TIFF, and TIFF outranks JPEG. One DNG settles the result at once, whereas a
    // TIFF must wait in case a DNG follows. An empty or unrecognised list gives JPEG.
    for (const QString &path : sourcePaths) {
        const std::optional<ExportPreset::Id> format = inputFormat(path);
        if (format == ExportPreset::Dng)
            return ExportPreset::Dng;
        if (format == ExportPreset::Tiff)
            resolved = ExportPreset::Tiff;
    }
    return resolved;
}

QStringList ImageFormats::inputNameFilters()
{
    QStringList filters;
    for (const Option &option : options()) {
        if (option.inputSuffixes.isEmpty())
            continue;
        filters.append(translated(option.inputLabel) + QStringLiteral(" (") + patternsOf(option).join(QLatin1Char(' '))
                       + QLatin1Char(')'));
    }
    return filters;
}

QStringList ImageFormats::inputPatterns(bool nonJpeg)
{
    QStringList patterns;
    for (const Option &option : options()) {
        // Auto and DownscaledJpeg count as non-JPEG here but add nothing while their suffix lists
        // are empty.
        if ((option.id != ExportPreset::Jpeg) == nonJpeg)
            patterns.append(patternsOf(option));
    }
    return patterns;
}

// Puts the JPEG patterns first: *.jpg, *.jpeg, *.dng, *.tif, *.tiff.
QStringList ImageFormats::inputPatterns()
{
    return inputPatterns(false) + inputPatterns(true);
}
