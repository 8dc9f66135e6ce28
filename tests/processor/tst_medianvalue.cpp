/*
 * Runs medianValue and medianInPlace over one shared table of values and expected medians: no
 * values give 0, an odd count the middle value, an even count the mean of the middle two. The
 * float test takes over the same rows and checks medianInPlace on float copies.
 */
#include "medianvalue.h"

#include <QtTest>

class TestMedianValue : public QObject
{
    Q_OBJECT

private slots:
    void medianOf_data();
    void medianOf();
    void floatMedianMatchesDouble_data();
    void floatMedianMatchesDouble();
};

void TestMedianValue::medianOf_data()
{
    QTest::addColumn<std::vector<double>>("values");
    QTest::addColumn<double>("median");

    QTest::newRow("none") << std::vector<double>{} << 0.0;
    QTest::newRow("one") << std::vector<double>{-3.5} << -3.5;
    QTest::newRow("odd, unsorted") << std::vector<double>{9, 1, 7, 3, 5} << 5.0;
    // Sorted, these are 2, 4, 8, 10, so the median is (4 + 8) / 2 = 6.
    QTest::newRow("even: mean of the middle two") << std::vector<double>{10, 2, 8, 4} << 6.0;
    QTest::newRow("even with repeats") << std::vector<double>{1, 1, 1, 5} << 1.0;
    QTest::newRow("one far outlier") << std::vector<double>{1, 2, 3, 1e9} << 2.5;
}

void TestMedianValue::medianOf()
{
    QFETCH(std::vector<double>, values);
    QFETCH(double, median);
    // Kept to show that medianValue leaves its argument in its old order.
    const std::vector<double> before = values;
    QCOMPARE(medianValue(values), median);
    QCOMPARE(values, before);
    std::vector<double> reordered = values;
    QCOMPARE(medianInPlace(reordered), median);
    // medianInPlace may reorder its argument but not lose or change a value, so both sides are
    // sorted before comparing.
    std::sort(reordered.begin(), reordered.end());
    std::vector<double> sorted = before;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(reordered, sorted);
}

void TestMedianValue::floatMedianMatchesDouble_data()
{
    medianOf_data();
}

void TestMedianValue::floatMedianMatchesDouble()
{
    QFETCH(std::vector<double>, values);
    QFETCH(double, median);
    std::vector<float> floats(values.begin(), values.end());
    QCOMPARE(medianInPlace(floats), float(median));
}

QTEST_APPLESS_MAIN(TestMedianValue)
#include "tst_medianvalue.moc"
