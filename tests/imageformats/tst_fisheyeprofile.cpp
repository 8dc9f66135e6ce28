/*
 * Tests the fisheye camera profiles: loading them from JSON, refusing malformed ones, fitting a
 * lens to an image size, and matching cameras and file names. The built-in profiles are compared
 * with tables of expected fields and rotations. For the parser, one valid JSON object is built
 * afresh for each row and changed by small composable mutations, so a row shows the effect of its
 * own change. The scaling tests start from a built-in profile, whose lenses carry no image size or
 * camera matrix until they are fitted to an image.
 */
#include "fisheyeprofile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <functional>

// Lets a cv::Mat be a column of a data table and be read back with QFETCH.
Q_DECLARE_METATYPE(cv::Mat)

namespace {

// A valid packed profile that the broken-resource rows mutate one check at a time.
QJsonObject validProfileObject()
{
    // The numbers are chosen to sit close to the limits under test: the circle radius of 1430 is
    // below half of 2944, which is 1472. Neither lens has a rotation, so rows that need one add
    // it.
    const char *json = R"({
      "id": "test_x4", "name": "Test", "make": "Arashi Vision", "model": "Insta360 X4",
      "projection": "opencv_fisheye_equidistant", "sourceLayout": "horizontal_stack",
      "rigLayout": "horizontal_left_right", "sourceMinDimension": 2944, "cutoffFovDegrees": 190.0,
      "initialCircleRadius": 1430.0, "initialF": 784.506705,
      "initialDistortion": [0.0415196349, 0.0228601936, -0.0142566948, 0.0014037333],
      "lenses": [
        { "role": "left", "sourceRegion": "left", "opticalCenterPosition": [-0.016, 0.0, 0.0] },
        { "role": "right", "sourceRegion": "right", "opticalCenterPosition": [0.016, 0.0, 0.0] }
      ]})";
    return QJsonDocument::fromJson(json).object();
}

using Mutation = std::function<void(QJsonObject &)>;

// Starts from a new object on each call, so changes never carry over from one row to the next.
QByteArray mutatedProfile(const Mutation &mutate)
{
    QJsonObject root = validProfileObject();
    mutate(root);
    return QJsonDocument(root).toJson();
}

// Key and value are captured by copy because the mutation runs after this function has returned.
// An existing key is overwritten, and a missing one is added.
Mutation setKey(const QString &key, const QJsonValue &value)
{
    return [=](QJsonObject &root) { root.insert(key, value); };
}

Mutation removeKey(const QString &key)
{
    return [=](QJsonObject &root) { root.remove(key); };
}

// The Qt JSON classes hand out copies, so the changed lens has to be put back into the array and
// the array back into the root; without both steps the mutation would have no effect. The index
// must be that of an existing lens, 0 or 1.
Mutation setLensKey(int lensIndex, const QString &key, const QJsonValue &value)
{
    return [=](QJsonObject &root) {
        QJsonArray lenses = root.value(QStringLiteral("lenses")).toArray();
        QJsonObject lens = lenses.at(lensIndex).toObject();
        lens.insert(key, value);
        lenses[lensIndex] = lens;
        root.insert(QStringLiteral("lenses"), lenses);
    };
}

// Runs the mutations in order, the second on the result of the first. The result is itself a
// mutation, so calls can be nested to combine three changes.
Mutation both(const Mutation &first, const Mutation &second)
{
    return [=](QJsonObject &root) {
        first(root);
        second(root);
    };
}

// Rows may differ in length, which a cv::Mat could not express; the malformed rotations below
// depend on that.
QJsonArray rows(std::initializer_list<std::initializer_list<double>> matrix)
{
    QJsonArray result;
    for (const auto &row : matrix) {
        QJsonArray values;
        for (double value : row)
            values.append(value);
        result.append(values);
    }
    return result;
}

cv::Mat matrixFromRows(std::initializer_list<double> rowMajor)
{
    // The temporary matrix only points at the list's own storage, which is gone after the call.
    // The clone gives the result its own memory. The list must hold nine values, since the 3 x 3
    // header reads that many without checking.
    return cv::Mat(3, 3, CV_64F, const_cast<double *>(rowMajor.begin())).clone();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Comparing with the full size also catches a partial write.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const FisheyeProfile &builtInProfile(const QString &id)
{
    // Loaded once and kept until the program ends, so the returned reference stays valid. All
    // tests share these objects, and a copied cv::Mat still points at the same data, so tests must
    // not write into their matrices.
    static const QList<FisheyeProfile> profiles = FisheyeProfile::loadProfiles();
    for (const FisheyeProfile &profile : profiles) {
        if (profile.id == id)
            return profile;
    }
    // Ends the program, which is why no return follows for an unknown id.
    qFatal("no built-in profile %s", qPrintable(id));
}

} // namespace

class TestFisheyeProfile : public QObject
{
    Q_OBJECT

private slots:
    void builtInProfilesLoadInFileNameOrder();
    void builtInProfileFields_data();
    void builtInProfileFields();
    void builtInLensOrientations_data();
    void builtInLensOrientations();

    void brokenResourceIsDropped_data();
    void brokenResourceIsDropped();
    void acceptedResourceVariants_data();
    void acceptedResourceVariants();
    void directoryLoadSkipsOnlyTheBrokenFile();

    void rotationTest_data();
    void rotationTest();
    void fovForCircle_data();
    void fovForCircle();

    void scaleGenericLens_data();
    void scaleGenericLens();
    void scaleCalibratedLens();
    void scaleToEmptySizeKeepsLens();
    void scaledLensOwnsItsMatrices();

    void makeAndModelRule_data();
    void makeAndModelRule();
    void lensRoleAndPairKey_data();
    void lensRoleAndPairKey();
};

void TestFisheyeProfile::builtInProfilesLoadInFileNameOrder()
{
    const QList<FisheyeProfile> profiles = FisheyeProfile::loadProfiles();
    QStringList ids;
    for (const FisheyeProfile &profile : profiles)
        ids.append(profile.id);
    // The list is not sorted by id: dji_avata360_v1 comes before dji_avata360_30mp_v1, although a
    // digit sorts before a letter. The order is that of the resource file names.
    const QStringList expected = {
        "antigravity_a1_14mp_v1", "antigravity_a1_55mp_v1", "dji_avata360_v1",        "dji_avata360_30mp_v1",
        "dji_osmo360_120mp_v1",   "dji_osmo360_30mp_v1",    "insta360_one_rs_21mp_v1", "insta360_one_x2_18mp_v1",
        "insta360_x3_18mp_v1",    "insta360_x3_72mp_v1",    "insta360_x4_18mp_v1",     "insta360_x4_72mp_v1",
        "insta360_x5_18mp_v1",    "insta360_x5_72mp_v1",    "insta360_x6_120mp_v1",    "insta360_x6_30mp_v1"};
    QCOMPARE(ids, expected);
    for (const FisheyeProfile &profile : profiles)
        QVERIFY2(profile.isValid(), qPrintable(profile.id));
}

// Each row's name is also the id of the profile it describes, so renaming a row makes the lookup
// fail.
void TestFisheyeProfile::builtInProfileFields_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("rig");
    QTest::addColumn<int>("minDimension");
    QTest::addColumn<double>("cutoff");
    // A radius of 0 means that the resource gives none; scaling then falls back to the circle
    // inscribed in the image.
    QTest::addColumn<double>("circleRadius");
    QTest::addColumn<double>("focal");
    QTest::addColumn<double>("k1");
    QTest::addColumn<double>("k4");
    QTest::addColumn<bool>("packed");
    QTest::addColumn<double>("separation"); // -1: no separation

    // Short names for the repeated strings: three source layouts and two rig layouts.
    const QString h = "horizontal_stack", v = "vertical_stack", s = "separate_files";
    const QString ud = "vertical_up_down", lr = "horizontal_left_right";
    const QString av = "Arashi Vision";
    QTest::newRow("antigravity_a1_14mp_v1") << "Yingling" << "Antigravity A1" << h << ud << 2624 << 190.0 << 1300.0
                                            << 750.6394475 << 0.0223832136 << 0.0000192370 << true << 0.0712;
    QTest::newRow("antigravity_a1_55mp_v1") << "Yingling" << "Antigravity A1" << h << ud << 5248 << 190.0 << 2600.0
                                            << 1501.278895 << 0.0223832136 << 0.0000192370 << true << 0.0712;
    QTest::newRow("dji_avata360_v1") << "DJI" << "FCA188" << s << ud << 7680 << 184.0 << 0.0 << 2260.0 << 0.05
                                     << 0.0 << false << -1.0;
    QTest::newRow("dji_avata360_30mp_v1") << "DJI" << "FCA188" << s << ud << 3840 << 184.0 << 0.0 << 1130.0 << 0.05
                                          << 0.0 << false << -1.0;
    // The two sizes of one camera share their distortion, while the focal length follows the image
    // size: 2260 for 7680 pixels and 1130 for 3840.
    QTest::newRow("dji_osmo360_120mp_v1") << "Osmo" << "OQ002" << v << lr << 7680 << 184.0 << 0.0 << 2260.0 << 0.05
                                          << 0.0 << true << -1.0;
    QTest::newRow("dji_osmo360_30mp_v1") << "Osmo" << "OQ002" << v << lr << 3840 << 184.0 << 0.0 << 1130.0 << 0.05
                                         << 0.0 << true << -1.0;
    QTest::newRow("insta360_one_rs_21mp_v1") << av << "Insta360 OneRS" << v << lr << 3264 << 190.0 << 0.0
                                             << 1185.125592 << -0.07687525234 << 0.000000124735 << true << -1.0;
    QTest::newRow("insta360_one_x2_18mp_v1") << av << "Insta360 ONE X2" << v << lr << 3040 << 190.0 << 0.0
                                             << 880.8725 << 0.06510675167 << 0.0003006852615 << true << -1.0;
    QTest::newRow("insta360_x3_18mp_v1") << av << "Insta360 X3" << v << lr << 2976 << 190.0 << 1430.0 << 784.567861
                                         << 0.0451303940 << 0.0012926737 << true << 0.0265;
    QTest::newRow("insta360_x3_72mp_v1") << av << "Insta360 X3" << v << lr << 5984 << 190.0 << 2875.0 << 1569.135723
                                         << 0.0451303940 << 0.0012926737 << true << 0.0265;
    QTest::newRow("insta360_x4_18mp_v1") << av << "Insta360 X4" << h << lr << 2944 << 190.0 << 1430.0 << 784.506705
                                         << 0.0415196349 << 0.0014037333 << true << 0.032;
    QTest::newRow("insta360_x4_72mp_v1") << av << "Insta360 X4" << h << lr << 5952 << 190.0 << 2860.0 << 1569.013410
                                         << 0.0415196349 << 0.0014037333 << true << 0.032;
    QTest::newRow("insta360_x5_18mp_v1") << av << "Insta360 X5" << h << lr << 2944 << 190.0 << 1290.0 << 711.9835835
                                         << 0.0217302490 << 0.0001796617 << true << 0.032;
    QTest::newRow("insta360_x5_72mp_v1") << av << "Insta360 X5" << h << lr << 5952 << 190.0 << 2580.0 << 1423.967167
                                         << 0.0217302490 << 0.0001796617 << true << 0.032;
    QTest::newRow("insta360_x6_120mp_v1") << av << "Insta360 X6" << h << lr << 7760 << 196.0 << 3880.0
                                          << 2089.085146 << 0.0870444016 << -0.0004343813 << true << 0.032;
    QTest::newRow("insta360_x6_30mp_v1") << av << "Insta360 X6" << h << lr << 3888 << 196.0 << 1940.0 << 1044.542573
                                         << 0.0870444016 << -0.0004343813 << true << 0.032;
}

void TestFisheyeProfile::builtInProfileFields()
{
    QFETCH(QString, make);
    QFETCH(QString, model);
    QFETCH(QString, layout);
    QFETCH(QString, rig);
    QFETCH(int, minDimension);
    QFETCH(double, cutoff);
    QFETCH(double, circleRadius);
    QFETCH(double, focal);
    QFETCH(double, k1);
    QFETCH(double, k4);
    QFETCH(bool, packed);
    QFETCH(double, separation);

    // The row name is the only source of the id; no column repeats it.
    const FisheyeProfile &profile = builtInProfile(QTest::currentDataTag());
    QCOMPARE(profile.make, make);
    QCOMPARE(profile.model, model);
    QCOMPARE(profile.projection, QStringLiteral("opencv_fisheye_equidistant"));
    QCOMPARE(profile.sourceLayout, layout);
    QCOMPARE(profile.rigLayout, rig);
    QCOMPARE(profile.sourceMinDimension, minDimension);
    QCOMPARE(profile.cutoffFovDegrees, cutoff);
    // QCOMPARE on doubles allows a tiny relative difference, so these checks hold for decimal
    // constants read from JSON.
    QCOMPARE(profile.initialF, focal);
    // cv::Size is width by height, so this asks for a column of four coefficients.
    QCOMPARE(profile.initialDistortion.size(), cv::Size(1, 4));
    QCOMPARE(profile.initialDistortion.at<double>(0), k1);
    QCOMPARE(profile.initialDistortion.at<double>(3), k4);
    QCOMPARE(profile.isPacked(), packed);
    QCOMPARE(profile.lenses.size(), 2);
    for (const FisheyeProfile::Lens &lens : profile.lenses) {
        QCOMPARE(lens.circleRadius, circleRadius);
        QCOMPARE(lens.cutoffFovDegrees, cutoff);
        // A loaded lens is still independent of any image. The size and the matrices are filled in
        // by scaledLensForImage, which the scaling tests cover.
        QVERIFY(!lens.imageSize.isValid());
        QVERIFY(lens.cameraMatrix.empty());
        QVERIFY(lens.distortion.empty());
    }
    const std::optional<double> measured = profile.lensSeparationMeters();
    // Any negative number in the table stands for an absent value, so an unexpected separation
    // fails here as well as a missing one.
    QCOMPARE(measured.has_value(), separation >= 0.0);
    if (measured)
        QVERIFY(std::abs(*measured - separation) < 1e-12);
}

// The A1 lists the down lens first and the Avata the up lens, with the same two matrices in
// exchanged places. The default therefore has to follow the role and not the position in the list.
// In the left/right rows the third matrix row is (-1, 0, 0) for the left lens and (1, 0, 0) for
// the right one, also where the resource gives the rotation; those rows differ in the roll about
// that axis.
void TestFisheyeProfile::builtInLensOrientations_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("firstRole");
    QTest::addColumn<QString>("firstRegion");
    QTest::addColumn<cv::Mat>("firstRotation");
    QTest::addColumn<cv::Mat>("secondRotation");

    // Rows without a "rotation" key in the resource show the defaults for role and rig layout.
    QTest::newRow("A1 down/up defaults") << "antigravity_a1_14mp_v1" << "down" << "left"
                                         << matrixFromRows({-1, 0, 0, 0, 0, 1, 0, 1, 0})
                                         << matrixFromRows({1, 0, 0, 0, 0, 1, 0, -1, 0});
    QTest::newRow("Avata up/down defaults, no regions") << "dji_avata360_30mp_v1" << "up" << ""
                                                        << matrixFromRows({1, 0, 0, 0, 0, 1, 0, -1, 0})
                                                        << matrixFromRows({-1, 0, 0, 0, 0, 1, 0, 1, 0});
    QTest::newRow("X4 left/right defaults") << "insta360_x4_18mp_v1" << "left" << "left"
                                            << matrixFromRows({0, 0, 1, 0, 1, 0, -1, 0, 0})
                                            << matrixFromRows({0, 0, -1, 0, 1, 0, 1, 0, 0});
    QTest::newRow("ONE RS rotation from the resource") << "insta360_one_rs_21mp_v1" << "left" << "top"
                                                       << matrixFromRows({0, 0, -1, 0, -1, 0, -1, 0, 0})
                                                       << matrixFromRows({0, 0, 1, 0, -1, 0, 1, 0, 0});
    QTest::newRow("ONE X2 rotation from the resource") << "insta360_one_x2_18mp_v1" << "left" << "top"
                                                       << matrixFromRows({0, 1, 0, 0, 0, -1, -1, 0, 0})
                                                       << matrixFromRows({0, -1, 0, 0, 0, -1, 1, 0, 0});
}

void TestFisheyeProfile::builtInLensOrientations()
{
    QFETCH(QString, id);
    QFETCH(QString, firstRole);
    QFETCH(QString, firstRegion);
    QFETCH(cv::Mat, firstRotation);
    QFETCH(cv::Mat, secondRotation);

    const FisheyeProfile &profile = builtInProfile(id);
    QCOMPARE(profile.lenses[0].role, firstRole);
    QCOMPARE(profile.lenses[0].sourceRegion, firstRegion);
    // An exact comparison is possible because all entries are 0, 1 or -1.
    QCOMPARE(cv::norm(profile.lenses[0].rotation, firstRotation, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(profile.lenses[1].rotation, secondRotation, cv::NORM_INF), 0.0);
}

// A row should break one rule and leave the others satisfied, since a dropped profile does not
// tell which check refused it. Where a change would break a second rule too, the row removes that
// cause as well.
void TestFisheyeProfile::brokenResourceIsDropped_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("not JSON") << QByteArray("{ \"id\": ");
    QTest::newRow("root is an array") << QByteArray("[1, 2]");
    QTest::newRow("empty id") << mutatedProfile(setKey("id", ""));
    QTest::newRow("id not a string") << mutatedProfile(setKey("id", 7));
    QTest::newRow("projection in other case") << mutatedProfile(setKey("projection", "OpenCV_Fisheye_Equidistant"));
    QTest::newRow("projection missing") << mutatedProfile(removeKey("projection"));
    QTest::newRow("unknown layout") << mutatedProfile(setKey("sourceLayout", "diagonal_stack"));
    // The circle radius goes too: a radius without a minimum dimension is refused by itself, as a
    // later row shows, and would hide the check meant here.
    QTest::newRow("min dimension missing") << mutatedProfile(both(removeKey("sourceMinDimension"),
                                                                  removeKey("initialCircleRadius")));
    QTest::newRow("min dimension not integral") << mutatedProfile(setKey("sourceMinDimension", 2944.5));
    QTest::newRow("min dimension a string") << mutatedProfile(setKey("sourceMinDimension", "2944"));
    QTest::newRow("min dimension negative") << mutatedProfile(both(setKey("sourceMinDimension", -2944),
                                                                   removeKey("initialCircleRadius")));
    // Half of 2944 is 1472, so 1472.5 is just outside. The accepted variants hold the matching row
    // with exactly 1472.
    QTest::newRow("circle radius above half the dimension") << mutatedProfile(setKey("initialCircleRadius", 1472.5));
    QTest::newRow("circle radius zero") << mutatedProfile(setKey("initialCircleRadius", 0));
    QTest::newRow("circle radius negative") << mutatedProfile(setKey("initialCircleRadius", -10));
    QTest::newRow("circle radius a string") << mutatedProfile(setKey("initialCircleRadius", "1430"));
    QTest::newRow("circle radius without min dimension") << mutatedProfile(removeKey("sourceMinDimension"));
    QTest::newRow("cutoff zero") << mutatedProfile(setKey("cutoffFovDegrees", 0));
    // The key is present but holds no number; such a value is refused, not replaced by a default.
    QTest::newRow("cutoff null") << mutatedProfile(setKey("cutoffFovDegrees", QJsonValue::Null));
    QTest::newRow("focal negative") << mutatedProfile(setKey("initialF", -784.5));
    // The fisheye model takes exactly four coefficients, so one too few and one too many are both
    // tried.
    QTest::newRow("distortion of 3") << mutatedProfile(setKey("initialDistortion", QJsonArray{0.1, 0.0, 0.0}));
    QTest::newRow("distortion of 5") << mutatedProfile(setKey("initialDistortion", QJsonArray{0.1, 0, 0, 0, 0}));
    QTest::newRow("distortion not an array") << mutatedProfile(setKey("initialDistortion", 0.1));
    QTest::newRow("no lenses") << mutatedProfile(removeKey("lenses"));
    // The third lens has a role of its own, so the row does not fail merely because two roles are
    // equal.
    QTest::newRow("three lenses") << mutatedProfile([](QJsonObject &root) {
        QJsonArray lenses = root.value("lenses").toArray();
        lenses.append(QJsonObject{{"role", "up"}, {"sourceRegion", "left"}});
        root.insert("lenses", lenses);
    });
    QTest::newRow("lens not an object") << mutatedProfile([](QJsonObject &root) {
        QJsonArray lenses = root.value("lenses").toArray();
        lenses[1] = 5;
        root.insert("lenses", lenses);
    });
    QTest::newRow("lens with cameraMatrix") << mutatedProfile(setLensKey(1, "cameraMatrix", QJsonArray{1, 0, 0}));
    // The key itself is forbidden, whatever its value: even null drops the profile. Calibrated
    // matrices do not belong in a resource.
    QTest::newRow("lens with distortion") << mutatedProfile(setLensKey(0, "distortion", QJsonValue::Null));
    QTest::newRow("empty role") << mutatedProfile(setLensKey(0, "role", "  "));
    // Roles are compared after trimming and without regard to case, so this one collides with the
    // other lens's left.
    QTest::newRow("roles differ in case and blanks") << mutatedProfile(setLensKey(1, "role", " LEFT "));
    // The rows are orthonormal, but the determinant is -1, so an orthonormality check alone would
    // let the matrix through.
    QTest::newRow("rotation is a reflection")
        << mutatedProfile(setLensKey(0, "rotation", rows({{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}})));
    // The first row has a squared length of 1.01 * 1.01 = 1.0201, about 0.02 away from 1. The
    // determinant is positive, so the length is what has to be noticed.
    QTest::newRow("rotation not orthonormal")
        << mutatedProfile(setLensKey(0, "rotation", rows({{1.01, 0, 0}, {0, 1, 0}, {0, 0, 1}})));
    QTest::newRow("rotation row of 2") << mutatedProfile(setLensKey(0, "rotation", rows({{1, 0}, {0, 1, 0}, {0, 0, 1}})));
    QTest::newRow("rotation of 2 rows") << mutatedProfile(setLensKey(0, "rotation", rows({{1, 0, 0}, {0, 1, 0}})));
    QTest::newRow("position as strings")
        << mutatedProfile(setLensKey(0, "opticalCenterPosition", QJsonArray{"0", "0", "0"}));
    QTest::newRow("position of 2") << mutatedProfile(setLensKey(0, "opticalCenterPosition", QJsonArray{0.0, 0.0}));
    QTest::newRow("packed lens without region") << mutatedProfile(setLensKey(1, "sourceRegion", ""));
    // Both regions are valid for this layout taken singly; the fault is that both lenses would
    // read the same half of the image.
    QTest::newRow("both lenses on the left") << mutatedProfile(setLensKey(1, "sourceRegion", "left"));
    // Top and bottom form a proper pair, but only for a vertical stack, and this profile is a
    // horizontal one.
    QTest::newRow("region of the other layout") << mutatedProfile(both(setLensKey(0, "sourceRegion", "top"),
                                                                       setLensKey(1, "sourceRegion", "bottom")));
    QTest::newRow("vertical stack with two tops")
        << mutatedProfile(both(setKey("sourceLayout", "vertical_stack"),
                               both(setLensKey(0, "sourceRegion", "top"), setLensKey(1, "sourceRegion", "top"))));
}

void TestFisheyeProfile::brokenResourceIsDropped()
{
    QFETCH(QByteArray, json);
    // The parser reports a refusal by an empty optional, without a reason.
    QVERIFY(!FisheyeProfileParts::parseProfile(json));
}

void TestFisheyeProfile::acceptedResourceVariants_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("packed");

    QTest::newRow("unchanged") << mutatedProfile([](QJsonObject &) {}) << true;
    QTest::newRow("circle radius exactly half") << mutatedProfile(setKey("initialCircleRadius", 1472)) << true;
    QTest::newRow("layout in capitals") << mutatedProfile(setKey("sourceLayout", "HORIZONTAL_STACK")) << true;
    // Regions are matched like roles, without regard to blanks at the ends or to case.
    QTest::newRow("regions with blanks and capitals")
        << mutatedProfile(both(setLensKey(0, "sourceRegion", " Left"), setLensKey(1, "sourceRegion", "RIGHT ")))
        << true;
    QTest::newRow("any rig layout") << mutatedProfile(setKey("rigLayout", "tripod")) << true;
    QTest::newRow("unknown keys ignored") << mutatedProfile(setKey("colour", "blue")) << true;
    QTest::newRow("separate files without regions")
        << mutatedProfile(both(setKey("sourceLayout", "separate_files"),
                               both(setLensKey(0, "sourceRegion", ""), setLensKey(1, "sourceRegion", ""))))
        << false;
    // The lenses keep their left and right regions here, so regions are tolerated in a profile
    // that is not packed.
    QTest::newRow("layout missing means separate files")
        << mutatedProfile(removeKey("sourceLayout")) << false;
    // The array has its four elements, and the parser checks that count but not the type of each
    // element.
    QTest::newRow("non-numeric distortion element reads as 0")
        << mutatedProfile(setKey("initialDistortion", QJsonArray{"x", 0.0, 0.0, 0.0})) << true;
}

void TestFisheyeProfile::acceptedResourceVariants()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, packed);
    const std::optional<FisheyeProfile> profile = FisheyeProfileParts::parseProfile(json);
    // Must come before the access below: reading through an empty optional is undefined behaviour.
    QVERIFY(profile);
    QCOMPARE(profile->isPacked(), packed);
}

// The six entries cover good files, one refused profile, a file with another suffix and a folder.
// Three ids are expected, and their order shows that the files are sorted by name, whatever order
// they were created in.
void TestFisheyeProfile::directoryLoadSkipsOnlyTheBrokenFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto withId = [](const char *id) { return mutatedProfile(setKey("id", id)); };
    QVERIFY(writeFile(dir.filePath("b_second.json"), withId("b")));
    QVERIFY(writeFile(dir.filePath("Z_first.json"), withId("Z"))); // capitals sort first in code-unit order
    // Valid JSON that the parser refuses because of the lens's cameraMatrix key. The files after
    // it must still load.
    QVERIFY(writeFile(dir.filePath("c_broken.json"), mutatedProfile(setLensKey(0, "cameraMatrix", 1))));
    QVERIFY(writeFile(dir.filePath("d_third.json"), withId("d")));
    QVERIFY(writeFile(dir.filePath("e_not_a_profile.txt"), withId("e")));
    // A folder whose name matches the JSON pattern must not be taken for a profile.
    QVERIFY(QDir(dir.path()).mkdir("f_folder.json"));

    QStringList ids;
    for (const FisheyeProfile &profile : FisheyeProfileParts::loadProfilesFrom(dir.path()))
        ids.append(profile.id);
    QCOMPARE(ids, QStringList({"Z", "b", "d"}));
    // A directory that does not exist gives an empty list and not a failure.
    QVERIFY(FisheyeProfileParts::loadProfilesFrom(dir.filePath("missing")).isEmpty());
}

void TestFisheyeProfile::rotationTest_data()
{
    QTest::addColumn<cv::Mat>("matrix");
    QTest::addColumn<bool>("isRotation");

    cv::Mat tilted;
    // Builds a rotation about a slanted axis, so that the test also sees a matrix without zeros
    // and ones in the usual places.
    cv::Rodrigues(cv::Vec3d(0.3, -0.2, 1.1), tilted);
    cv::Mat almost = cv::Mat::eye(3, 3, CV_64F);
    // A single off-diagonal entry e makes the first two rows have a dot product of e and leaves
    // the determinant at 1. The values 0.0009 and 0.0011 thus enclose an orthonormality tolerance
    // of about 0.001.
    almost.at<double>(0, 1) = 0.0009;
    cv::Mat tooFar = cv::Mat::eye(3, 3, CV_64F);
    tooFar.at<double>(0, 1) = 0.0011;
    // The outer cv::Mat turns the matrix expression into a real matrix, which the column type
    // requires.
    QTest::newRow("identity") << cv::Mat(cv::Mat::eye(3, 3, CV_64F)) << true;
    QTest::newRow("general rotation") << tilted << true;
    QTest::newRow("within tolerance") << almost << true;
    QTest::newRow("beyond tolerance") << tooFar << false;
    // Exchanging x and y keeps all lengths and right angles, but the determinant is -1.
    QTest::newRow("reflection") << matrixFromRows({0, 1, 0, 1, 0, 0, 0, 0, 1}) << false;
    // The values are those of a rotation; the element type alone makes it fail, so callers must
    // pass CV_64F.
    QTest::newRow("single precision") << cv::Mat(cv::Mat::eye(3, 3, CV_32F)) << false;
    QTest::newRow("empty") << cv::Mat() << false;
    QTest::newRow("4x4") << cv::Mat(cv::Mat::eye(4, 4, CV_64F)) << false;
}

void TestFisheyeProfile::rotationTest()
{
    QFETCH(cv::Mat, matrix);
    QFETCH(bool, isRotation);
    QCOMPARE(FisheyeProfileParts::isRotationMatrix(matrix), isRotation);
}

void TestFisheyeProfile::fovForCircle_data()
{
    QTest::addColumn<cv::Mat>("cameraMatrix");
    QTest::addColumn<cv::Mat>("distortion");
    QTest::addColumn<double>("radius");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("tolerance");

    // With a focal length of 1000 pixels and no distortion, a radius of 1500 is a ray angle of 1.5
    // rad, and the full field is twice that, about 171.9 degrees.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 1000, 0, 2000, 0, 1000, 2000, 0, 0, 1);
    const cv::Mat none = cv::Mat::zeros(4, 1, CV_64F);
    // Without distortion the ray angle of the circle is radius / focal.
    QTest::newRow("undistorted, 1.5 rad") << K << none << 1500.0 << 3.0 * 180.0 / M_PI << 1e-6;
    // Beyond pi the undistorted model is clamped to the half turn.
    QTest::newRow("undistorted, beyond pi") << K << none << 3500.0 << 360.0 << 1e-6;
    // k1 = -0.1: the slope 1 - 0.3 theta^2 falls to 0.25 at theta = sqrt(2.5).
    QTest::newRow("slope limit bounds the angle") << K << cv::Mat((cv::Mat_<double>(4, 1) << -0.1, 0, 0, 0))
                                                  << 1900.0 << std::sqrt(2.5) * 360.0 / M_PI << 1e-6;
    // This row and the next two lack something the computation needs and get the fallback of 180
    // degrees. The tolerance of 0 asks for exactly that number.
    QTest::newRow("no distortion given") << K << cv::Mat() << 1500.0 << 180.0 << 0.0;
    QTest::newRow("no radius") << K << none << 0.0 << 180.0 << 0.0;
    QTest::newRow("zero focal length") << cv::Mat(cv::Mat::zeros(3, 3, CV_64F)) << none << 1500.0 << 180.0 << 0.0;
}

// The circle centre passed in equals the principal point of the camera matrix, so the circle is
// centred on the optical axis and the radius gives one angle all round. In the slope-limit row the
// projection at the limit angle reaches only about 1186 pixels, so the radius of 1900 has no
// solution and the limit itself is the answer, about 181.2 degrees.
void TestFisheyeProfile::fovForCircle()
{
    QFETCH(cv::Mat, cameraMatrix);
    QFETCH(cv::Mat, distortion);
    QFETCH(double, radius);
    QFETCH(double, expected);
    QFETCH(double, tolerance);
    const double fov =
        FisheyeProfileParts::fovDegreesForCircle(cameraMatrix, distortion, cv::Point2d(2000, 2000), radius);
    QVERIFY2(std::abs(fov - expected) <= tolerance, qPrintable(QString::number(fov, 'f', 9)));
}

// Halving the image halves radius and focal length alike, 1430 to 715 and 784.5 to 392.25, so
// their ratio and with it the field of view stay at 196.70 degrees. The cutoff is a separate limit
// from the profile and does not follow the computed field.
void TestFisheyeProfile::scaleGenericLens_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("radius");
    QTest::addColumn<double>("focal");
    QTest::addColumn<double>("fov");
    QTest::addColumn<double>("cutoff");

    QTest::newRow("X4 18 MP at full size") << "insta360_x4_18mp_v1" << QSize(2944, 2944) << 1430.0 << 784.506705
                                           << 196.70 << 190.0;
    QTest::newRow("X4 18 MP at half size") << "insta360_x4_18mp_v1" << QSize(1472, 1472) << 715.0 << 392.2533525
                                           << 196.70 << 190.0;
    // no circle radius in the resource: the inscribed circle
    QTest::newRow("Avata 30 MP at full size") << "dji_avata360_30mp_v1" << QSize(3840, 3840) << 1920.0 << 1130.0
                                              << 202.66 << 184.0;
}

void TestFisheyeProfile::scaleGenericLens()
{
    QFETCH(QString, id);
    QFETCH(QSize, size);
    QFETCH(double, radius);
    QFETCH(double, focal);
    QFETCH(double, fov);
    QFETCH(double, cutoff);

    const FisheyeProfile &profile = builtInProfile(id);
    const FisheyeProfile::Lens lens = profile.scaledLensForImage(profile.lenses[0], size);
    QCOMPARE(lens.imageSize, size);
    // A generic lens has no measured centre, so the circle and the principal point both go to the
    // middle of the image.
    QCOMPARE(lens.circleCenter, cv::Point2d(0.5 * size.width(), 0.5 * size.height()));
    QVERIFY(std::abs(lens.circleRadius - radius) < 1e-9);
    const cv::Mat expected =
        (cv::Mat_<double>(3, 3) << focal, 0, 0.5 * size.width(), 0, focal, 0.5 * size.height(), 0, 0, 1);
    QVERIFY(cv::norm(lens.cameraMatrix, expected, cv::NORM_INF) < 1e-9);
    // The coefficients act on the ray angle and not on pixels, so they are the same for every
    // image size.
    QCOMPARE(cv::norm(lens.distortion, profile.initialDistortion, cv::NORM_INF), 0.0);
    QVERIFY2(std::abs(lens.fovDegrees - fov) < 0.005, qPrintable(QString::number(lens.fovDegrees, 'f', 4)));
    QCOMPARE(lens.cutoffFovDegrees, cutoff);
}

void TestFisheyeProfile::scaleCalibratedLens()
{
    const FisheyeProfile &profile = builtInProfile("insta360_x4_18mp_v1");
    FisheyeProfile::Lens calibrated = profile.lenses[0];
    calibrated.imageSize = QSize(2944, 2944);
    // The focal lengths and the centre differ between x and y, so an exchange of the axes or a
    // reset to the image centre would show up.
    calibrated.cameraMatrix = (cv::Mat_<double>(3, 3) << 790, 0, 1470, 0, 792, 1476, 0, 0, 1);
    calibrated.circleCenter = cv::Point2d(1470, 1476);
    calibrated.circleRadius = 1420;
    calibrated.fovDegrees = 195.0;

    // Only the width is halved. In the matrix, the x entries go from 790 and 1470 to 395 and 735,
    // while the y entries 792 and 1476 stay as they are.
    const FisheyeProfile::Lens lens = profile.scaledLensForImage(calibrated, QSize(1472, 2944));
    QCOMPARE(lens.imageSize, QSize(1472, 2944));
    const cv::Mat expected = (cv::Mat_<double>(3, 3) << 395, 0, 735, 0, 792, 1476, 0, 0, 1);
    QCOMPARE(cv::norm(lens.cameraMatrix, expected, cv::NORM_INF), 0.0);
    QCOMPARE(lens.circleCenter, cv::Point2d(735, 1476));
    // A circle has one radius for two scales, so their mean is used: (0.5 + 1) / 2 = 0.75, which
    // turns 1420 into 1065.
    QCOMPARE(lens.circleRadius, 1420 * 0.75);
    QCOMPARE(lens.distortion.size(), cv::Size(1, 4)); // none given: zeros
    QCOMPARE(cv::countNonZero(lens.distortion), 0);
    // A field of view that the calibrated lens already has is kept and not computed again from the
    // scaled circle.
    QCOMPARE(lens.fovDegrees, 195.0);
    QCOMPARE(lens.cutoffFovDegrees, 190.0);
    QCOMPARE(calibrated.cameraMatrix.at<double>(0, 0), 790.0); // the input keeps its matrix

    // Without a size of its own the lens takes the circle from its principal point.
    calibrated.imageSize = QSize();
    const FisheyeProfile::Lens unsized = profile.scaledLensForImage(calibrated, QSize(2944, 2944));
    QCOMPARE(unsized.circleCenter, cv::Point2d(1470, 1476));
    // The circle reaches to the nearest image edge: the distances from (1470, 1476) are 1470 to
    // the left, 1474 to the right, 1476 to the top and 2944 - 1476 = 1468 to the bottom.
    QCOMPARE(unsized.circleRadius, 1468.0);
    QCOMPARE(cv::norm(unsized.cameraMatrix, calibrated.cameraMatrix, cv::NORM_INF), 0.0);
}

// One side of zero is enough to make the size empty. The lens then comes back as it went in, still
// without an image size or a matrix and with its unscaled radius, so callers can recognise an
// unfitted lens by its empty matrix.
void TestFisheyeProfile::scaleToEmptySizeKeepsLens()
{
    const FisheyeProfile &profile = builtInProfile("insta360_x4_18mp_v1");
    const FisheyeProfile::Lens lens = profile.scaledLensForImage(profile.lenses[0], QSize(0, 100));
    QVERIFY(lens.cameraMatrix.empty());
    QVERIFY(!lens.imageSize.isValid());
    QCOMPARE(lens.circleRadius, 1430.0);
}

void TestFisheyeProfile::scaledLensOwnsItsMatrices()
{
    // Profiles are passed around by value with shared matrix buffers: scaling must hand out
    // matrices of its own, or calibrating one lens would change every copy of the profile.
    const FisheyeProfile &profile = builtInProfile("insta360_x4_18mp_v1");
    // Copied as a number before the write below; a matrix kept for comparison could share the
    // buffer and change along with it.
    const double k1 = profile.initialDistortion.at<double>(0);
    FisheyeProfile::Lens lens = profile.scaledLensForImage(profile.lenses[0], QSize(2944, 2944));
    // If the buffer were shared, this would also change the static profile that the other tests
    // read.
    lens.distortion.at<double>(0) = 0.5;
    QCOMPARE(profile.initialDistortion.at<double>(0), k1);

    const FisheyeProfile::Lens rescaled = profile.scaledLensForImage(lens, QSize(1472, 1472));
    // Comparing the data pointers shows separate memory directly, without another write.
    QVERIFY(rescaled.cameraMatrix.data != lens.cameraMatrix.data);
}

// Make and model must fit together: a known make with another camera's model is refused, as in the
// DJI row with OQ002. Most makes are compared as a whole, apart from blanks at the ends and case,
// so DJI Mavic fails. Yingling is the exception: further words may follow it, but it must come
// first and be complete.
void TestFisheyeProfile::makeAndModelRule_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("supported");

    QTest::newRow("lower case with blanks") << "  arashi vision " << "insta360 x4" << true;
    QTest::newRow("known make, unknown model") << "Arashi Vision" << "Insta360 X9" << false;
    QTest::newRow("Yingling with further words") << "Yingling Technology Co." << "Antigravity A1" << true;
    QTest::newRow("first letters of Yingling") << "Yingl" << "Antigravity A1" << false;
    QTest::newRow("word before Yingling") << "Shenzhen Yingling" << "Antigravity A1" << false;
    QTest::newRow("Yingling with another model") << "Yingling" << "Insta360 X4" << false;
    QTest::newRow("DJI drone") << "DJI" << "FCA188" << true;
    // A blank or empty model is no wildcard, even when the make is known.
    QTest::newRow("DJI with blank model") << "DJI" << "  " << false;
    QTest::newRow("DJI with empty model") << "DJI" << "" << false;
    QTest::newRow("empty make") << "" << "FCA188" << false;
    QTest::newRow("make as prefix is not enough") << "DJI Mavic" << "FCA188" << false;
    QTest::newRow("model of another make") << "DJI" << "OQ002" << false;
}

void TestFisheyeProfile::makeAndModelRule()
{
    QFETCH(QString, make);
    QFETCH(QString, model);
    QFETCH(bool, supported);
    QCOMPARE(FisheyeProfile::isSupportedCamera(make, model), supported);
}

// The role comes back in lower case, while the key keeps the case of the file name and loses the
// folder, the lens ending and the suffix. Two files of one shot, DJI_0001_UP and DJI_0001_DOWN,
// thus share the key DJI_0001.
void TestFisheyeProfile::lensRoleAndPairKey_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("key");

    QTest::newRow("lower-case _up") << "/data/DJI_0001_up.dng" << "up" << "DJI_0001";
    QTest::newRow("_DOWN, upper-case suffix") << "/data/dji_0001_DOWN.DNG" << "down" << "dji_0001";
    QTest::newRow("no lens ending") << "/data/DJI_0001.dng" << "" << "";
    // Nothing stands before the ending, so the key is empty although a role is found. An empty key
    // therefore does not imply an empty role.
    QTest::newRow("only _UP") << "/data/_UP.dng" << "up" << "";
    QTest::newRow("point instead of underscore") << "/data/DJI_0001.UP.dng" << "" << "";
    // Only the last suffix is removed, which leaves DJI_0001_UP.tar, and that does not end in a
    // lens name.
    QTest::newRow("second suffix after _UP") << "/data/DJI_0001_UP.tar.dng" << "" << "";
    QTest::newRow("no suffix at all") << "DJI_0002_DOWN" << "down" << "DJI_0002";
}

void TestFisheyeProfile::lensRoleAndPairKey()
{
    QFETCH(QString, path);
    QFETCH(QString, role);
    QFETCH(QString, key);
    QCOMPARE(FisheyeProfile::lensRoleForPath(path), role);
    QCOMPARE(FisheyeProfile::pairKeyForPath(path), key);
}

// The tests need no window system, so the generated main creates a core application only. The moc
// include after it is required because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestFisheyeProfile)
#include "tst_fisheyeprofile.moc"
