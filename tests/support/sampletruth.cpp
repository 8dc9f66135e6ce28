/*
 * Loads the known camera geometry of one sample set from JSON into a plain value, and returns an
 * empty optional when the file cannot be opened, holds no object or has a malformed rotation.
 */
#include "sampletruth.h"

#include "testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

std::optional<SampleTruth> SampleTruth::read(const QString &sampleFolder)
{
    QFile file(TestSupport::samplePath(sampleFolder + QStringLiteral("/truth.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Invalid JSON gives a null document whose object is empty, so it leaves by the same exit as
    // an empty object.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    if (root.isEmpty())
        return std::nullopt;

    SampleTruth truth;
    truth.imageSize = cv::Size(root.value(QStringLiteral("width")).toInt(), root.value(QStringLiteral("height")).toInt());
    truth.focal = root.value(QStringLiteral("focal_px")).toDouble();
    for (const QJsonValue &entry : root.value(QStringLiteral("views")).toArray()) {
        const QJsonObject view = entry.toObject();
        const QJsonArray rows = view.value(QStringLiteral("R")).toArray();
        // One view without exactly three rows rejects the whole set, so no partial list is
        // returned.
        if (rows.size() != 3)
            return std::nullopt;
        View parsed;
        parsed.file = view.value(QStringLiteral("file")).toString();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                parsed.rotation(r, c) = rows[r].toArray()[c].toDouble();
        truth.views.push_back(parsed);
    }
    return truth;
}
