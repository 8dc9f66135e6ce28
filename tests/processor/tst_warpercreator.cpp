/*
 * Checks that ProjectionRenderer::createWarperCreator turns a PanoramaProcessor::WarpType into a
 * creator whose warpers have the expected class, scale, extents and projection parameters. Each
 * _data method fills a table, and the slot of the same stem runs once per row, fetching the
 * columns by name. The other tests cover what a single row cannot show: that creators and warpers
 * are separate objects, and that the Mercator extents match literal numbers.
 */
#include "projectionrenderer.h"

#include <QTest>

#include <cmath>
#include <typeinfo>

namespace {

/// The projection parameters of the four parametrised warpers; (0, 0) for the others.
QPointF parameters(const RotationWarper &warper)
{
    // One reader serves all four casts below; a pointer dynamic_cast gives null for any other
    // class, so the search simply moves on.
    const auto read = [](const ParametricProjector &projector) { return QPointF(projector.a, projector.b); };
    if (auto *w = dynamic_cast<const CompressedRectilinearWarper *>(&warper))
        return read(w->projector());
    if (auto *w = dynamic_cast<const CompressedRectilinearPortraitWarper *>(&warper))
        return read(w->projector());
    if (auto *w = dynamic_cast<const PaniniWarper *>(&warper))
        return read(w->projector());
    if (auto *w = dynamic_cast<const PaniniPortraitWarper *>(&warper))
        return read(w->projector());
    return {};
}

} // namespace

class TestWarperCreator : public QObject
{
    Q_OBJECT

private slots:
    void everyProjection_data();
    void everyProjection();
    void noCreator_data();
    void noCreator();
    void creatorsAndWarpersAreIndependent();
    void mercatorExtents();
};

void TestWarperCreator::everyProjection_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("warperClass");
    QTest::addColumn<double>("extentX"); // 0: not set for this projection
    QTest::addColumn<double>("extentY");
    QTest::addColumn<QPointF>("ab");
    // valueToKey() gives null for a number without an enumerator, so a row needs a declared
    // WarpType. Leaving out ab means (0, 0), which is what parameters() returns for a warper
    // without them.
    const auto row = [](int type, const std::type_info &warper, double extentX, double extentY, QPointF ab = {}) {
        QTest::newRow(QMetaEnum::fromType<PanoramaProcessor::WarpType>().valueToKey(type))
            << type << QByteArray(warper.name()) << extentX << extentY << ab;
    };
    row(PanoramaProcessor::PLANE_WARP, typeid(PlaneWarper), 0, 0);
    row(PanoramaProcessor::AFFINE_WARP, typeid(AffineWarper), 0, 0);
    row(PanoramaProcessor::CYLINDRICAL_WARP, typeid(CylindricalWarper), 1.0, 0.65);
    row(PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP, typeid(CylindricalPortraitWarper), 0.65, 1.0);
    row(PanoramaProcessor::SPHERICAL_WARP, typeid(SphericalWarper), 1.0, 1.0);
    row(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP, typeid(SphericalPortraitWarper), 1.0, 1.0);
    row(PanoramaProcessor::FISHEYE_WARP, typeid(FisheyeWarper), 1.0, 1.0);
    row(PanoramaProcessor::STEREOGRAPHIC_WARP, typeid(StereographicWarper), 1.0, 1.0);
    row(PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP, typeid(CompressedRectilinearWarper), 0.65, 0.65, {1, 1});
    row(PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP, typeid(CompressedRectilinearWarper), 0.65, 0.65, {2, 1});
    row(PanoramaProcessor::COMPRESSED_PLANE_A15B1_WARP, typeid(CompressedRectilinearWarper), 0.65, 0.65, {1.5, 1});
    row(PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP, typeid(CompressedRectilinearPortraitWarper), 0.65, 0.65,
        {2, 1});
    row(PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP, typeid(CompressedRectilinearPortraitWarper), 0.65,
        0.65, {1.5, 1});
    row(PanoramaProcessor::PANINI_A2B1_WARP, typeid(PaniniWarper), 0.65, 0.65, {2, 1});
    row(PanoramaProcessor::PANINI_A15B1_WARP, typeid(PaniniWarper), 0.65, 0.65, {1.5, 1});
    row(PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP, typeid(PaniniPortraitWarper), 0.75, 0.75, {2, 1});
    row(PanoramaProcessor::PANINI_PORTRAIT_A15B1_WARP, typeid(PaniniPortraitWarper), 0.75, 0.75, {1.5, 1});
    row(PanoramaProcessor::MERCATOR_WARP, typeid(MercatorWarper), 1.0, 0.75);
    row(PanoramaProcessor::TRANSVERSE_MERCATOR_WARP, typeid(TransverseMercatorWarper), 0.75, 1.0);
}

void TestWarperCreator::everyProjection()
{
    QFETCH(int, type);
    QFETCH(QByteArray, warperClass);
    QFETCH(double, extentX);
    QFETCH(double, extentY);
    QFETCH(QPointF, ab);
    const std::shared_ptr<WarperCreator> creator =
        ProjectionRenderer::createWarperCreator(PanoramaProcessor::WarpType(type));
    QVERIFY(creator);
    const std::shared_ptr<RotationWarper> warper = creator->create(1000.f);
    QVERIFY(warper);
    // typeid on the dereferenced pointer yields the dynamic class, so even a subclass of the
    // expected warper fails, which a dynamic_cast would let through.
    QCOMPARE(QByteArray(typeid(*warper).name()), warperClass);
    QCOMPARE(warper->getScale(), 1000.f);
    // PLANE_WARP and AFFINE_WARP carry 0 and skip this check. For CYLINDRICAL_WARP at scale 1000
    // the expected extents are about 3141.59 for X and 2042.04 for Y.
    if (extentX > 0) {
        // extents are floats: 0.65 is the float nearest to it, the product rounded once
        QCOMPARE(warper->maxExtentX(), float(1000.0 * (double(float(extentX)) * CV_PI)));
        QCOMPARE(warper->maxExtentY(), float(1000.0 * (double(float(extentY)) * CV_PI)));
    }
    QCOMPARE(parameters(*warper), ab);
}

void TestWarperCreator::noCreator_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("AUTO_WARP") << int(PanoramaProcessor::AUTO_WARP);
    QTest::newRow("one past the last") << 20;
    QTest::newRow("negative") << -1;
}

// The cast lets numbers outside the enumerators reach the factory as well; it has to answer with
// an empty pointer, not fall back to some projection.
void TestWarperCreator::noCreator()
{
    QFETCH(int, type);
    QVERIFY(!ProjectionRenderer::createWarperCreator(PanoramaProcessor::WarpType(type)));
}

void TestWarperCreator::creatorsAndWarpersAreIndependent()
{
    const auto first = ProjectionRenderer::createWarperCreator(PanoramaProcessor::PANINI_A15B1_WARP);
    const auto second = ProjectionRenderer::createWarperCreator(PanoramaProcessor::PANINI_A15B1_WARP);
    // Both pointers are still held, so different addresses prove two objects and not reused
    // memory.
    QVERIFY(first != second);
    const auto small = first->create(100.f);
    const auto large = first->create(2000.f);
    QVERIFY(small != large);
    QCOMPARE(small->getScale(), 100.f);
    QCOMPARE(large->getScale(), 2000.f);
    QCOMPARE(parameters(*small), parameters(*large));
    // Extents grow in proportion to the scale: 100 gives about 204.2 and 2000 about 4084.1. This
    // must come before setScale() below changes small.
    QCOMPARE(small->maxExtentX() * 20.f, large->maxExtentX());
    // Rescaling one warper must leave its sibling at 2000; scale state shared through the creator
    // would show here.
    small->setScale(300.f);
    QCOMPARE(large->getScale(), 2000.f);
}

void TestWarperCreator::mercatorExtents()
{
    // The temporary creator pointer is released at the end of this statement, so the warper has to
    // work without the test holding its creator.
    const auto warper = ProjectionRenderer::createWarperCreator(PanoramaProcessor::MERCATOR_WARP)->create(500.f);
    // Literal results, independent of the formula in everyProjection(): 500 * pi is 1570.80 and
    // 500 * 0.75 * pi is 1178.10.
    QVERIFY(std::fabs(warper->maxExtentX() - 1570.80f) < 0.01f);
    QVERIFY(std::fabs(warper->maxExtentY() - 1178.10f) < 0.01f);
}

QTEST_APPLESS_MAIN(TestWarperCreator)
#include "tst_warpercreator.moc"
