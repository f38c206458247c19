// How Kodrell's windows look on a real X server, at 96 dpi and at twice
// that (QT_SCALE_FACTOR=2): every caption fits its box, every character
// has a glyph, and no control paints over another.
//
// Each window is opened and measured by this program itself, started again
// as a probe (see WindowProbe.h) with the scale factor of its row.
//
//   tst_render                              runs the checks on a private Xvfb
//   tst_render --probe NAME [--grab FILE]   opens window NAME on $DISPLAY,
//                                           prints its measurements, and
//                                           saves a picture of it to FILE
#include "Waits.h"
#include "WindowProbe.h"
#include "XvfbServer.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegion>
#include <QTest>

namespace {

QSize toSize(const QJsonValue &v)
{
    const QJsonArray a = v.toArray();
    return QSize(a.at(0).toInt(), a.at(1).toInt());
}

QRect toRect(const QJsonValue &v)
{
    const QJsonArray a = v.toArray();
    return QRect(a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt());
}

QRegion toRegion(const QJsonValue &v)
{
    QRegion region;
    for (const QJsonValue &r : v.toArray())
        region += toRect(r);
    return region;
}

QString describe(const QJsonObject &control)
{
    return QStringLiteral("%1 \"%2\"")
        .arg(control.value(QStringLiteral("name")).toString(),
             control.value(QStringLiteral("text")).toString().left(30));
}

} // namespace

class tst_Render : public QObject
{
    Q_OBJECT

private slots:
    void captionsFitTheirBoxes_data();
    void captionsFitTheirBoxes();
    void everyCharacterHasAGlyph_data();
    void everyCharacterHasAGlyph();
    void controlsDoNotPaintOverEachOther_data();
    void controlsDoNotPaintOverEachOther();

private:
    void windowsAtEachScale();
    // The measurements of a window at a scale, probed once per run.
    QJsonObject probe(const QString &window, int scale);
    QJsonArray controlsOf(const QString &window, int scale);

    QHash<QString, QJsonObject> m_probed;
};

void tst_Render::windowsAtEachScale()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<int>("scale");
    for (const QString &window : WindowProbe::WindowNames()) {
        for (int scale : {1, 2})
            QTest::addRow("%s at %d dpi", qPrintable(window), 96 * scale) << window << scale;
    }
}

void tst_Render::captionsFitTheirBoxes_data()
{
    windowsAtEachScale();
}

void tst_Render::everyCharacterHasAGlyph_data()
{
    windowsAtEachScale();
}

void tst_Render::controlsDoNotPaintOverEachOther_data()
{
    windowsAtEachScale();
}

QJsonObject tst_Render::probe(const QString &window, int scale)
{
    const QString key = QStringLiteral("%1@%2").arg(window).arg(scale);
    if (m_probed.contains(key))
        return m_probed.value(key);

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--probe"), window});
    // Longer than the probe waits for its window, so that its word is read.
    const bool finished = process.waitForFinished(2 * TestSupport::kPatientWaitMs);
    const QByteArray errors = process.readAllStandardError();
    QJsonObject measured;
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        measured = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    } else {
        process.kill();
        qWarning("probe of %s failed: %s", qPrintable(key), errors.constData());
    }
    m_probed.insert(key, measured);
    return measured;
}

QJsonArray tst_Render::controlsOf(const QString &window, int scale)
{
    const QJsonObject measured = probe(window, scale);
    // A probe that ran at another scale than asked measured nothing useful.
    if (measured.value(QStringLiteral("devicePixelRatio")).toDouble() != double(scale))
        return QJsonArray();
    return measured.value(QStringLiteral("controls")).toArray();
}

void tst_Render::captionsFitTheirBoxes()
{
    QFETCH(QString, window);
    QFETCH(int, scale);
    const QJsonArray controls = controlsOf(window, scale);
    QVERIFY2(!controls.isEmpty(), "the window did not open");

    QStringList misfits;
    int captions = 0;
    for (const QJsonValue &value : controls) {
        const QJsonObject control = value.toObject();
        if (!control.contains(QStringLiteral("need")))
            continue;
        ++captions;
        const QSize need = toSize(control.value(QStringLiteral("need")));
        const QSize room = toSize(control.value(QStringLiteral("room")));
        if (need.width() > room.width() || need.height() > room.height())
            misfits << QStringLiteral("%1 needs %2x%3, has %4x%5")
                           .arg(describe(control))
                           .arg(need.width())
                           .arg(need.height())
                           .arg(room.width())
                           .arg(room.height());
    }
    QVERIFY2(captions > 0, "no caption was measured");
    QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join(QLatin1String("; "))));
}

void tst_Render::everyCharacterHasAGlyph()
{
    QFETCH(QString, window);
    QFETCH(int, scale);
    const QJsonArray controls = controlsOf(window, scale);
    QVERIFY2(!controls.isEmpty(), "the window did not open");

    QStringList boxes;
    for (const QJsonValue &value : controls) {
        const QJsonObject control = value.toObject();
        const QJsonArray missing = control.value(QStringLiteral("missingGlyphs")).toArray();
        if (!missing.isEmpty())
            boxes << QStringLiteral("%1 lacks %2").arg(describe(control), missing.toVariantList().first().toString());
    }
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(QLatin1String("; "))));
}

// Two controls of one parent may have boxes that touch (a label's box often
// reaches into the control below it); what they paint must not meet.
void tst_Render::controlsDoNotPaintOverEachOther()
{
    QFETCH(QString, window);
    QFETCH(int, scale);
    const QJsonArray controls = controlsOf(window, scale);
    QVERIFY2(!controls.isEmpty(), "the window did not open");

    QStringList overlaps;
    for (qsizetype i = 0; i < controls.size(); ++i) {
        const QJsonObject a = controls.at(i).toObject();
        const QRegion inkA = toRegion(a.value(QStringLiteral("ink")));
        for (qsizetype j = i + 1; j < controls.size(); ++j) {
            const QJsonObject b = controls.at(j).toObject();
            if (a.value(QStringLiteral("parent")) != b.value(QStringLiteral("parent")))
                continue;
            const QRegion both = inkA & toRegion(b.value(QStringLiteral("ink")));
            if (!both.isEmpty()) {
                const QRect r = both.boundingRect();
                overlaps << QStringLiteral("%1 and %2 at %3,%4 %5x%6 device pixels")
                                .arg(describe(a), describe(b))
                                .arg(r.x())
                                .arg(r.y())
                                .arg(r.width())
                                .arg(r.height());
            }
        }
    }
    QVERIFY2(overlaps.isEmpty(), qPrintable(overlaps.join(QLatin1String("; "))));
}

int main(int argc, char *argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "--probe") == 0) {
        const QString grab = argc >= 5 && qstrcmp(argv[3], "--grab") == 0 ? QString::fromLocal8Bit(argv[4]) : QString();
        return WindowProbe::Run(argc, argv, QString::fromLocal8Bit(argv[2]), grab);
    }
    QScopedPointer<XvfbServer> xvfb(XvfbServer::StartForThisProcess());
    QCoreApplication app(argc, argv);
    tst_Render test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_render.moc"
