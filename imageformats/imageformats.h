#pragma once

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

/// The export presets a panorama can be saved with. Stored by key, never by value: the key
/// order of ImageFormats::presetKeys() differs from the value order.
namespace ExportPreset {
Q_NAMESPACE

enum Id {
    Auto = 0,          ///< the format of the sources, see ImageFormats::resolve
    Jpeg = 1,
    Tiff = 2,          ///< 16-bit TIFF, BigTIFF when large
    DownscaledJpeg = 3,
    Dng = 4
};
Q_ENUM_NS(Id)

} // namespace ExportPreset

/// The one table of the formats Kestrune reads and writes and of its export presets. All
/// functions are static, side-effect free and safe on any thread.
class ImageFormats
{
public:
    struct Option
    {
        ExportPreset::Id id;
        const char *key;
        const char *label;      ///< translatable, context "ImageFormats"
        const char *filter;     ///< output name filter pattern, e.g. "*.jpg"
        const char *suffix;     ///< written suffix without the dot
        const char *inputLabel; ///< translatable; empty when the preset is not an input format
        const char *formatName; ///< translatable short name, e.g. "JPEG"
        QStringList inputSuffixes; ///< lower case, without the dot
    };

    static const QList<Option> &options();

    /// One map per preset with "value" (the id as int), "label" and "filter".
    static QVariantList exportOptions(bool includeAuto);
    static QStringList outputNameFilters();
    /// The key trimmed and lower-cased; "auto" is a key like the others.
    static std::optional<ExportPreset::Id> presetFromKey(const QString &key);
    static QStringList presetKeys();
    /// ".jpg", ".dng", ".tiff"; empty for Auto.
    static QString extension(ExportPreset::Id id);

    /// The readable format of a file, by its last suffix.
    static std::optional<ExportPreset::Id> inputFormat(const QString &path);
    /// The distinct formats of paths, sorted and joined with "+", e.g. "DNG+JPEG".
    static QString inputFormatsLabel(const QStringList &paths);
    /// Regular files with a readable format, keyed by their case-folded absolute path, so
    /// that names differing only in case share one key (the later entry wins).
    static QHash<QString, QFileInfo> indexInputFiles(const QList<QFileInfo> &files);
    /// The other files of path's shot (same folder and base name, another input suffix), in
    /// table order, as spelled on disk; never path itself.
    static QStringList matchingImageCompanions(const QString &path, const QHash<QString, QFileInfo> &index);
    /// Auto becomes the format of the sources: DNG over TIFF over JPEG.
    static ExportPreset::Id resolve(ExportPreset::Id preset, const QStringList &sourcePaths);

    static QStringList inputNameFilters();
    /// "*.jpg", "*.jpeg" (nonJpeg false) or "*.dng", "*.tif", "*.tiff" (nonJpeg true).
    static QStringList inputPatterns(bool nonJpeg);
    static QStringList inputPatterns();
};
