// The reading constructor's work: every metadata field of a CameraMeta from the file's XMP.

#include "camerameta.h"

#include "fisheyeprofile.h"
#include "insta360calibration.h"
#include "metadatavalues.h"
#include "xmpfile.h"
#include "xmpnamespaces.h"

#include <QCoreApplication>
#include <QDebug>

#include <cmath>
#include <initializer_list>

namespace {

using namespace XmpNamespaces;

// Compared in isStitchedCameraRaw(), where it counts only together with three samples per pixel.
constexpr int linearRawPhotometric = 34892;

/// Typed reads from one packet that stop at the first toolkit error: afterwards every read
/// gives nothing, and the reading ends with what it had.
class PacketValues
{
public:
    explicit PacketValues(const XmpPacket &packet)
        : m_packet(packet)
    {
    }

    bool failed() const { return !m_error.isEmpty(); }
    const QString &error() const { return m_error; }

    // After a failure this is false even for a property that exists, so false means absence only
    // while failed() is false.
    bool has(const char *ns, const char *name) const { return !failed() && m_packet.hasProperty(ns, name); }

    std::optional<QString> string(const char *ns, const char *name)
    {
        return failed() ? std::nullopt : m_packet.string(ns, name, &m_error);
    }

    std::optional<int> integer(const char *ns, const char *name)
    {
        return failed() ? std::nullopt : m_packet.integer(ns, name, &m_error);
    }

    std::optional<double> real(const char *ns, const char *name)
    {
        return failed() ? std::nullopt : m_packet.real(ns, name, &m_error);
    }

    /// A real rounded to single precision, as angles are stored.
    std::optional<float> angle(const char *ns, const char *name)
    {
        const std::optional<double> value = real(ns, name);
        return value ? std::optional<float>(float(*value)) : std::nullopt;
    }

    // Text that is no rational gives nothing but leaves m_error empty, so one malformed value does
    // not stop the reading.
    std::optional<double> rational(const char *ns, const char *name)
    {
        const std::optional<QString> text = string(ns, name);
        return text ? MetadataValues::rational(*text) : std::nullopt;
    }

    // XMP arrays count from 1, so index 1 is the first item.
    std::optional<QString> firstItem(const char *ns, const char *arrayName)
    {
        return failed() ? std::nullopt : m_packet.arrayItem(ns, arrayName, 1, &m_error);
    }

    /// A structure field in the structure's own namespace, read as a decimal number; a text
    /// that is no finite number counts as absent.
    std::optional<float> numericField(const char *ns, const char *structName, const char *fieldName)
    {
        if (failed())
            return std::nullopt;
        // The namespace is passed twice, once for the structure and once for the field inside it.
        const std::optional<QString> text = m_packet.structField(ns, structName, ns, fieldName, &m_error);
        if (!text)
            return std::nullopt;
        bool ok = false;
        const double value = text->toDouble(&ok);
        if (!ok || !std::isfinite(value))
            return std::nullopt;
        return float(value);
    }

private:
    // Held by reference: the packet has to outlive this object.
    const XmpPacket &m_packet;
    // Doubles as the stop flag: a toolkit error fills it, and nothing in this class clears it
    // again.
    QString m_error;
};

/// QQuaternion::fromEulerAngles(pitch, yaw, roll), normalised.
QQuaternion attitude(float pitch, float yaw, float roll)
{
    // The attitude steps below pass roll first and pitch last, so roll degrees turn about Qt's x
    // axis, yaw degrees about y and pitch degrees about z. New callers must keep that order, or
    // the vectors of different makers are no longer comparable.
    return QQuaternion::fromEulerAngles(pitch, yaw, roll).normalized();
}

// Refuses a quaternion with a non-finite component or almost no length. The identity, which a
// default QQuaternion holds, passes with a squared length of 1.
bool isUsableAttitude(const QQuaternion &quaternion)
{
    const QVector4D components = quaternion.toVector4D();
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(components[i]))
            return false;
    }
    return quaternion.lengthSquared() > 1e-5f;
}

// Matches inside longer text and ignores case, so "MY CAMERA 2" matches "camera". Short parts
// therefore match widely.
bool containsAny(const QString &text, std::initializer_list<const char *> parts)
{
    for (const char *part : parts) {
        if (text.contains(QLatin1String(part), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

/// Copies a value that was read into its field; a missing one leaves the field as it was.
template <typename Field, typename Value>
void assignIfPresent(Field &field, const std::optional<Value> &value)
{
    if (value)
        field = *value;
}

// Three angles in degrees, kept optional so that a recorded 0 differs from a missing value;
// isComplete() tests presence, not size.
struct Orientation
{
    std::optional<float> roll;
    std::optional<float> yaw;
    std::optional<float> pitch;

    bool isComplete() const { return roll && yaw && pitch; }
};

/// Fills one record from its packet, step by step in the order the fields depend on each other.
class MetadataReading
{
public:
    MetadataReading(CameraMeta &record, const XmpPacket &packet)
        : m_record(record)
        , m_values(packet)
    {
    }

    /// False when a toolkit error ended the reading early; the error is in `error()`.
    bool run()
    {
        using Step = void (MetadataReading::*)();
        // The order matters: readCamera() supplies the make and model that later steps test,
        // readImageKind() sets the flag markFisheyeAsDrone() uses, and readOrientationCode() must
        // precede the drone steps because readDroneAttitudeSet() corrects the gimbal roll by it.
        const Step steps[] = {
            &MetadataReading::readCamera,     &MetadataReading::readImageKind,
            &MetadataReading::readCaptureTime, &MetadataReading::readOrientationCode,
            &MetadataReading::readFocal,      &MetadataReading::readExposure,
            &MetadataReading::readPosition,   &MetadataReading::readDjiAttitude,
            &MetadataReading::markFisheyeAsDrone, &MetadataReading::readSptAttitude,
            &MetadataReading::readSkydioAttitude, &MetadataReading::readPix4dAttitude,
        };
        bool completed = true;
        for (const Step step : steps) {
            (this->*step)();
            // Checked after the step, so values that the failing step stored before the error stay
            // in the record.
            if (m_values.failed()) {
                completed = false;
                break;
            }
        }
        // Runs after an early stop too, because a step may have stored a vector before a later
        // read failed.
        dropUnusableAttitude();
        return completed;
    }

    const QString &error() const { return m_values.error(); }

private:
    void readCamera()
    {
        assignIfPresent(m_record.make, m_values.string(Tiff, "Make"));
        assignIfPresent(m_record.model, m_values.string(Tiff, "Model"));
    }

    void readImageKind()
    {
        // The tests run from left to right and stop at the first that holds; the last one needs
        // the make from readCamera().
        m_record.isPanorama = isEquirectangular() || m_values.has(PanoramaProfile, "Transformation")
            || isWrittenByThisApplication() || isStitchedCameraRaw();
        // The panorama flag wins, so a stitched image from a fisheye camera is not treated as
        // fisheye. The short circuit also spares loading the camera profiles.
        m_record.isFisheye =
            !m_record.isPanorama && FisheyeProfile::isSupportedCamera(m_record.make, m_record.model);
    }

    bool isEquirectangular()
    {
        // Case and surrounding spaces are ignored below, so " Equirectangular " counts as well.
        const auto projection = m_values.string(GPano, "ProjectionType");
        return projection
            && projection->trimmed().compare(QLatin1String("equirectangular"), Qt::CaseInsensitive) == 0;
    }

    bool isWrittenByThisApplication()
    {
        const QString name = QCoreApplication::applicationName();
        const auto creator = m_values.string(XmpBasic, "CreatorTool");
        // an empty name would be found in every creator text
        return !name.isEmpty() && creator && creator->contains(name, Qt::CaseInsensitive);
    }

    bool isStitchedCameraRaw()
    {
        // Make and file ending are tested first, so the two tags are read only for candidates. A
        // file with one sample per pixel fails the last test.
        if (!Insta360Calibration::isSupportedMake(m_record.make)
            || !m_record.imagePath.endsWith(QLatin1String(".dng"), Qt::CaseInsensitive))
            return false;
        const auto samples = m_values.integer(Tiff, "SamplesPerPixel");
        const auto photometric = m_values.integer(Tiff, "PhotometricInterpretation");
        return samples && photometric && *samples == 3 && *photometric == linearRawPhotometric;
    }

    void readCaptureTime()
    {
        // CreateDate has priority. DateTimeOriginal is consulted when that leaves no valid time,
        // and its result then replaces whatever captureTime held.
        if (const auto created = m_values.string(XmpBasic, "CreateDate"))
            m_record.captureTime = MetadataValues::captureTime(*created);
        if (m_record.captureTime.isValid())
            return;
        if (const auto original = m_values.string(Exif, "DateTimeOriginal"))
            m_record.captureTime = MetadataValues::captureTime(*original);
    }

    void readOrientationCode()
    {
        // A missing tag leaves the earlier value, which readDroneAttitudeSet() then uses for its
        // portrait test.
        assignIfPresent(m_record.orientation, m_values.integer(Tiff, "Orientation"));
    }

    void readFocal()
    {
        assignIfPresent(m_record.focalLength, m_values.rational(Exif, "FocalLength"));
        // hasFocal follows the 35 mm equivalent alone; a plain FocalLength does not set it.
        if (const auto focal35 = m_values.integer(Exif, "FocalLengthIn35mmFilm")) {
            m_record.focalLengthIn35mmFilm = *focal35;
            m_record.hasFocal = true;
        }
        assignIfPresent(m_record.subjectDistance, m_values.rational(Exif, "SubjectDistance"));
        assignIfPresent(m_record.digitalZoomRatio, m_values.rational(Exif, "DigitalZoomRatio"));
    }

    void readExposure()
    {
        const auto time = m_values.rational(Exif, "ExposureTime");
        const auto fNumber = m_values.rational(Exif, "FNumber");
        const auto bias = m_values.rational(Exif, "ExposureBiasValue");
        const auto iso = m_values.firstItem(Exif, "ISOSpeedRatings");
        assignIfPresent(m_record.shutterSpeed, time);
        assignIfPresent(m_record.aperture, fNumber);
        assignIfPresent(m_record.exposureBias, bias);
        if (iso)
            m_record.isoSpeed = MetadataValues::isoSpeed(*iso);
        // Values that were found are stored one by one above, but the flag needs the four
        // together. For ISO the presence of the text counts, not what isoSpeed() makes of it.
        m_record.hasExposure = time && fNumber && bias && iso;
        assignIfPresent(m_record.maxAperture, m_values.rational(Exif, "MaxApertureValue"));
        assignIfPresent(m_record.GPSAltitude, m_values.rational(Exif, "GPSAltitude"));
    }

    void readPosition()
    {
        const auto latitudeText = m_values.string(Exif, "GPSLatitude");
        const auto longitudeText = m_values.string(Exif, "GPSLongitude");
        if (!latitudeText || !longitudeText)
            return;
        const auto latitude = MetadataValues::gpsCoordinate(*latitudeText, QLatin1Char('N'), QLatin1Char('S'));
        const auto longitude = MetadataValues::gpsCoordinate(*longitudeText, QLatin1Char('E'), QLatin1Char('W'));
        // a coordinate without its hemisphere is no position, not a point on the equator
        if (!latitude || !longitude)
            return;
        // x() holds the latitude and y() the longitude, the reverse of the usual map axes.
        m_record.location = QPointF(*latitude, *longitude);
        m_record.hasLocation = true;
    }

    void readDjiAttitude()
    {
        if (!containsAny(m_record.make, {"dji", "hasselblad"}))
            return;
        m_record.isDrone = true;
        // The flight roll tag decides which namespace is read, and the two are not mixed. With
        // neither, the image still counts as a drone's but gets no altitude or attitude from this
        // step.
        if (m_values.has(Dji, "FlightRollDegree"))
            readDroneAttitudeSet(Dji);
        else if (m_values.has(Uav, "FlightRollDegree"))
            readDroneAttitudeSet(Uav);
    }

    void markFisheyeAsDrone()
    {
        // Needs isFisheye from readImageKind() and applies whatever the make is.
        if (m_record.isFisheye)
            m_record.isDrone = true;
    }

    void readSptAttitude()
    {
        if (!containsAny(m_record.make, {"spt"}))
            return;
        m_record.isDrone = true;
        // Read without testing for the set first, unlike in readDjiAttitude(); missing tags simply
        // come back empty.
        readDroneAttitudeSet(Spt);
    }

    // Shared by the makers that use the same tag names under different namespaces. It expects
    // model and orientation to be filled already, and the altitudes it finds are kept even when
    // the angles are incomplete.
    void readDroneAttitudeSet(const char *ns)
    {
        assignIfPresent(m_record.absoluteAltitude, m_values.real(ns, "AbsoluteAltitude"));
        if (const auto altitude = m_values.real(ns, "RelativeAltitude"))
            m_record.relativeAltitude = std::abs(*altitude);

        const auto flightRoll = m_values.angle(ns, "FlightRollDegree");
        const auto flightYaw = m_values.angle(ns, "FlightYawDegree");
        const auto flightPitch = m_values.angle(ns, "FlightPitchDegree");
        // A missing yaw counts as 0, since the gimbal vector and the relative yaw need a number
        // even when the aircraft's angles are incomplete.
        const float aircraftYaw = flightYaw.value_or(0.0f);
        if (flightRoll && flightYaw && flightPitch)
            m_record.aircraftVector = attitude(*flightRoll, -*flightYaw, *flightPitch);

        const auto gimbalRollValue = m_values.angle(ns, "GimbalRollDegree");
        const auto gimbalYawValue = m_values.angle(ns, "GimbalYawDegree");
        const auto gimbalPitchValue = m_values.angle(ns, "GimbalPitchDegree");
        // After an error the empty angles are unread rather than absent; leaving here keeps the
        // zeros below from being taken for measurements.
        if (m_values.failed())
            return;
        const bool gimbalComplete = gimbalRollValue && gimbalYawValue && gimbalPitchValue;
        // Not const, because the portrait test may clear it: with an orientation code of 2 or
        // more, a roll of 87 or -87 lies within 5 degrees of the quarter turn and becomes 0, while
        // 84 is kept.
        float gimbalRoll = gimbalRollValue.value_or(0.0f);
        const float gimbalYaw = gimbalYawValue.value_or(0.0f);
        const float gimbalPitch = gimbalPitchValue.value_or(0.0f);
        // a portrait shot records the sensor's quarter turn as gimbal roll
        if (m_record.orientation >= 2 && std::abs(std::abs(gimbalRoll) - 90.0f) < 5.0f)
            gimbalRoll = 0.0f;
        // The heading comes from the aircraft; the gimbal's own yaw only enters the relative yaw.
        // For roll 0, aircraft yaw 200 and pitch -90 the scalar part is cos(-100°) * cos(-45°),
        // about -0.12, so the pole case below rebuilds the vector with yaw 180 - 200 = -20 and
        // pitch 90.
        if (gimbalComplete)
            m_record.gimbalVector = attitude(gimbalRoll, -aircraftYaw, gimbalPitch);
        // straight down, the yaw flips through the pole
        if (m_record.gimbalVector.scalar() < 0 && qFuzzyCompare(double(gimbalPitch), -90.0))
            m_record.gimbalVector = attitude(-gimbalRoll, 180.0f - aircraftYaw, -gimbalPitch);
        // Needs three aircraft and three gimbal angles; the handheld case below overrides this.
        m_record.hasOrientation = flightRoll && flightYaw && flightPitch && gimbalComplete;
        m_record.relativeYaw = MetadataValues::relativeYaw(aircraftYaw, gimbalYaw);
        // A gimbal with nothing but zeros, recorded or missing, has no heading to compare, so an
        // aircraft yaw of 120 must not turn into an offset.
        if (gimbalRoll == 0.0f && gimbalYaw == 0.0f && gimbalPitch == 0.0f)
            m_record.relativeYaw = 0.0f;
        // handheld gimbals record their own heading and no aircraft
        if (containsAny(m_record.model, {"Osmo", "Pocket"}) && gimbalComplete) {
            // Replaces the vector built above: the gimbal's own yaw goes in without a sign change,
            // while roll and pitch are negated.
            m_record.gimbalVector = attitude(-gimbalRoll, gimbalYaw, -gimbalPitch);
            m_record.relativeYaw = 0.0f;
            m_record.hasOrientation = true;
        }

        assignIfPresent(m_record.camReverse, m_values.real(ns, "CamReverse"));
        assignIfPresent(m_record.gimbalReverse, m_values.real(ns, "GimbalReverse"));
    }

    /// A maker that records one altitude: it stands for the absolute and the relative one.
    void readSingleAltitude(const char *ns, const char *name)
    {
        // A value of -12.5 is kept as -12.5 absolute and 12.5 relative.
        if (const auto altitude = m_values.real(ns, name)) {
            m_record.absoluteAltitude = *altitude;
            m_record.relativeAltitude = std::abs(*altitude);
        }
    }

    // Fields that are missing or not numeric stay empty, so callers must ask isComplete() before
    // they use the three angles as an attitude.
    Orientation skydioOrientation(const char *structName)
    {
        Orientation orientation;
        orientation.roll = m_values.numericField(Skydio, structName, "Roll");
        orientation.yaw = m_values.numericField(Skydio, structName, "Yaw");
        orientation.pitch = m_values.numericField(Skydio, structName, "Pitch");
        return orientation;
    }

    void readSkydioAttitude()
    {
        if (!containsAny(m_record.make, {"skydio"}))
            return;
        m_record.isDrone = true;
        readSingleAltitude(Skydio, "AbsoluteAltitude");
        const Orientation vehicle = skydioOrientation("VehicleOrientationNED");
        const Orientation camera = skydioOrientation("CameraOrientationNED");
        // An orientation cut short by an error is not judged as incomplete: hasOrientation and
        // relativeYaw stay as they were.
        if (m_values.failed())
            return;
        // The two vectors are set independently, but hasOrientation needs both. The relative yaw
        // takes whichever yaws were read, with 0 for a missing one.
        if (vehicle.isComplete())
            m_record.aircraftVector = attitude(*vehicle.roll, -*vehicle.yaw, *vehicle.pitch);
        if (camera.isComplete())
            m_record.gimbalVector = attitude(*camera.roll, -*camera.yaw, *camera.pitch);
        m_record.hasOrientation = vehicle.isComplete() && camera.isComplete();
        m_record.relativeYaw = MetadataValues::relativeYaw(vehicle.yaw.value_or(0.0f), camera.yaw.value_or(0.0f));
    }

    void readPix4dAttitude()
    {
        // "camera" also matches makes that merely contain the word, so this test is wider than one
        // maker.
        if (!containsAny(m_record.make, {"autel", "camera"}))
            return;
        m_record.isDrone = true;
        readSingleAltitude(Pix4d, "AboveGroundAltitude");
        const auto roll = m_values.angle(Pix4d, "Roll");
        const auto yaw = m_values.angle(Pix4d, "Yaw");
        const auto pitch = m_values.angle(Pix4d, "Pitch");
        // Set before the completeness test, so it holds even when no attitude follows.
        m_record.relativeYaw = 0.0f;
        if (!roll || !yaw || !pitch)
            return;
        // the camera's pitch is stored from the horizon; 90 degrees turn it to the nadir frame
        const float cameraPitch = *pitch < 0 ? *pitch : *pitch - 90.0f;
        // These tags give a single attitude, so the aircraft is taken as level and gets the same
        // yaw as the camera.
        m_record.aircraftVector = attitude(0.0f, -*yaw, 0.0f);
        // For cameraPitch, a stored 60 gives -30 and 0 gives -90, while -45 is already negative
        // and stays -45.
        m_record.gimbalVector = attitude(*roll, -*yaw, cameraPitch);
        m_record.hasOrientation = true;
    }

    void dropUnusableAttitude()
    {
        // One unusable vector discards both, since hasOrientation and relativeYaw describe the
        // pair. The reset value is the identity, which passes this test itself.
        if (isUsableAttitude(m_record.gimbalVector) && isUsableAttitude(m_record.aircraftVector))
            return;
        qWarning().noquote() << "Unusable orientation in" << m_record.imagePath << "- ignoring it";
        m_record.gimbalVector = QQuaternion();
        m_record.aircraftVector = QQuaternion();
        m_record.hasOrientation = false;
        m_record.relativeYaw = 0.0f;
    }

    // Filled in place, so fields the packet does not supply generally keep what they held.
    CameraMeta &m_record;
    PacketValues m_values;
};

} // namespace

// Tries the smart handler first and a packet scan second. Nothing is returned: if neither opens
// the file or no packet is found, the metadata fields stay as they were and callers can judge the
// outcome only by them.
void CameraMeta::readMetadata()
{
    // read-only with either handler: reading metadata never rewrites a source image
    XmpFile file;
    if (!file.open(imagePath, XmpFile::Access::Read, XmpFile::Handler::Smart)) {
        qDebug() << "No smart handler available" << "Trying packet scanning.";
        if (!file.open(imagePath, XmpFile::Access::Read, XmpFile::Handler::PacketScanning)) {
            qDebug().noquote() << "Unable to open " + imagePath;
            return;
        }
    }
    QString error;
    std::optional<XmpPacket> packet = file.packet(&error);
    // An empty error is treated as a file without metadata and is not reported.
    if (!packet) {
        if (!error.isEmpty())
            qDebug().noquote() << "ERROR: " + error;
        return;
    }
    // Moved into the record before the reading starts, because MetadataReading keeps a reference
    // to xmp and would otherwise lose its packet halfway.
    xmp = std::move(*packet);
    MetadataReading reading(*this, xmp);
    // The error is only logged; what was read before it remains in the record.
    if (!reading.run())
        qDebug().noquote() << "ERROR: " + reading.error();
    file.close();
}
