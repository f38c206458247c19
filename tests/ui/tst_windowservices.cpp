// Message boxes by style value, centring and the application setup.
#include "UiTestSupport.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QScreen>

using namespace UiTest;

// Drives WindowServices and the application-wide setup through Qt Test. The _data slots fill
// tables, and Qt Test runs the slot of the same name once per row, so a new case usually needs
// just a new row. For message boxes, the replies are queued first, the call to ask then runs until
// one of them answers, and the recorded box is compared with the row. The centring test compares a
// window's place before and after the call, while the last test reads global application state and
// needs no table.
Q_DECLARE_METATYPE(UiTest::Reply)

using WindowServices::MessageAnswer;
using WindowServices::MessageStyle;

// Table columns and QFETCH pass values through Qt's meta-type system, so the enums are declared to
// it here, outside any namespace as the macro requires.
Q_DECLARE_METATYPE(WindowServices::MessageStyle)
Q_DECLARE_METATYPE(WindowServices::MessageAnswer)

class tst_WindowServices : public QObject
{
    Q_OBJECT

private slots:
    void askByStyle_data();
    void askByStyle();
    void centerOnScreen_data();
    void centerOnScreen();
    void applicationSetup();
};

void tst_WindowServices::askByStyle_data()
{
    // Each row below must stream its values in this column order and with these exact types; Qt
    // Test checks both at run time, not at compile time.
    QTest::addColumn<MessageStyle>("style");
    QTest::addColumn<QList<Reply>>("replies");
    QTest::addColumn<MessageAnswer>("answer");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("defaultButton");
    // Held as int, so the icon enum needs no meta-type declaration; askByStyle casts the seen icon
    // to match.
    QTest::addColumn<int>("icon");
    const QString ok = QStringLiteral("确定"), cancel = QStringLiteral("取消"), yes = QStringLiteral("是(&Y)"),
                  no = QStringLiteral("否(&N)");
    // The lists are compared in order and with their & marks, so a swapped button or a lost access
    // key fails the row.
    const QStringList yesNo{yes, no}, okCancel{ok, cancel}, yesNoCancel{yes, no, cancel}, okOnly{ok};
    const int none = QMessageBox::NoIcon, question = QMessageBox::Question, warning = QMessageBox::Warning;
    using R = Reply;

    QTest::newRow("4 yes") << MessageStyle::YesNo << QList<R>{R::click(QMessageBox::Yes)} << MessageAnswer::Yes << yesNo
                           << yes << none;
    QTest::newRow("4 no") << MessageStyle::YesNo << QList<R>{R::click(QMessageBox::No)} << MessageAnswer::No << yesNo
                          << yes << none;
    // Only Yes and No answer: Esc and the close box leave the box open for
    // the next reply, so that a stray Esc is not taken for No.
    QTest::newRow("4 esc does not answer") << MessageStyle::YesNo << QList<R>{R::escape(), R::click(QMessageBox::Yes)}
                                           << MessageAnswer::Yes << yesNo << yes << none;
    QTest::newRow("4 close box does not answer")
        << MessageStyle::YesNo << QList<R>{R::closeBox(), R::click(QMessageBox::Yes)} << MessageAnswer::Yes << yesNo
        << yes << none;
    // Three replies go to a single box: Esc and the close box leave it open, then the click
    // answers No, and the test still expects one entry in seen.
    QTest::newRow("4 esc and close box, then no")
        << MessageStyle::YesNo << QList<R>{R::escape(), R::closeBox(), R::click(QMessageBox::No)} << MessageAnswer::No
        << yesNo << yes << none;
    // The letters of the buttons' access keys answer, as in every box.
    QTest::newRow("4 access key of No") << MessageStyle::YesNo << QList<R>{R::escape(), R::press(Qt::Key_N)}
                                        << MessageAnswer::No << yesNo << yes << none;
    QTest::newRow("4 access key of Yes") << MessageStyle::YesNo << QList<R>{R::press(Qt::Key_Y)} << MessageAnswer::Yes
                                         << yesNo << yes << none;
    QTest::newRow("33 ok") << MessageStyle::OkCancelQuestion << QList<R>{R::click(QMessageBox::Ok)} << MessageAnswer::Ok
                           << okCancel << ok << question;
    QTest::newRow("33 cancel") << MessageStyle::OkCancelQuestion << QList<R>{R::click(QMessageBox::Cancel)}
                               << MessageAnswer::Cancel << okCancel << ok << question;
    // Unlike the Yes/No box, this one has a Cancel button, and Esc or the close box gives the same
    // answer as clicking it.
    QTest::newRow("33 esc") << MessageStyle::OkCancelQuestion << QList<R>{R::escape()} << MessageAnswer::Cancel
                            << okCancel << ok << question;
    QTest::newRow("33 close box") << MessageStyle::OkCancelQuestion << QList<R>{R::closeBox()} << MessageAnswer::Cancel
                                  << okCancel << ok << question;
    QTest::newRow("35 yes") << MessageStyle::YesNoCancelQuestion << QList<R>{R::click(QMessageBox::Yes)}
                            << MessageAnswer::Yes << yesNoCancel << yes << question;
    QTest::newRow("35 no") << MessageStyle::YesNoCancelQuestion << QList<R>{R::click(QMessageBox::No)}
                           << MessageAnswer::No << yesNoCancel << yes << question;
    QTest::newRow("35 cancel") << MessageStyle::YesNoCancelQuestion << QList<R>{R::click(QMessageBox::Cancel)}
                               << MessageAnswer::Cancel << yesNoCancel << yes << question;
    QTest::newRow("35 esc") << MessageStyle::YesNoCancelQuestion << QList<R>{R::escape()} << MessageAnswer::Cancel
                            << yesNoCancel << yes << question;
    QTest::newRow("35 close box") << MessageStyle::YesNoCancelQuestion << QList<R>{R::closeBox()}
                                  << MessageAnswer::Cancel << yesNoCancel << yes << question;
    QTest::newRow("48 ok") << MessageStyle::OkExclamation << QList<R>{R::click(QMessageBox::Ok)} << MessageAnswer::Ok
                           << okOnly << ok << warning;
    // With OK as the sole button, Esc has no other answer to give and counts as Ok.
    QTest::newRow("48 esc") << MessageStyle::OkExclamation << QList<R>{R::escape()} << MessageAnswer::Ok << okOnly << ok
                            << warning;
}

void tst_WindowServices::askByStyle()
{
    QFETCH(MessageStyle, style);
    QFETCH(QList<Reply>, replies);
    QFETCH(MessageAnswer, answer);
    QFETCH(QStringList, buttons);
    QFETCH(QString, defaultButton);
    QFETCH(int, icon);
    // Must exist and hold its replies before ask is called, because ask does not return until the
    // box is answered.
    MessageBoxAnswerer boxes;
    for (const Reply &r : replies)
        boxes.add(r);

    QCOMPARE(WindowServices::ask(QStringLiteral("提示文字"), style, QStringLiteral("标题")), answer);

    // Checked before seen[0] is read: a failed QCOMPARE leaves the function, so an empty list is
    // never indexed.
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.unexpected, 0);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("标题"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("提示文字"));
    QCOMPARE(boxes.seen[0].buttons, buttons);
    QCOMPARE(boxes.seen[0].defaultButton, defaultButton);
    QCOMPARE(int(boxes.seen[0].icon), icon);
}

void tst_WindowServices::centerOnScreen_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("moves");
    QTest::newRow("normal") << QSize(359, 127) << int(Qt::WindowNoState) << true;
    // Centring must hold here too, with a negative offset: on a screen 1920 wide, a frame 5000
    // wide belongs at -1540, not at the left edge.
    QTest::newRow("larger than the screen") << QSize(5000, 4000) << int(Qt::WindowNoState) << true;
    QTest::newRow("minimised") << QSize(359, 127) << int(Qt::WindowMinimized) << false;
    QTest::newRow("maximised") << QSize(359, 127) << int(Qt::WindowMaximized) << false;
}

void tst_WindowServices::centerOnScreen()
{
    QFETCH(QSize, size);
    QFETCH(int, state);
    QFETCH(bool, moves);
    QWidget window;
    window.setFixedSize(size);
    // Starts away from the centre, so that a call that did nothing would fail the rows that expect
    // a move.
    window.move(7, 9);
    window.setWindowState(Qt::WindowStates(state));
    // Read after the state is set, so a shift caused by setWindowState is not blamed on centring.
    const QPoint before = window.pos();

    WindowServices::centerOnScreen(&window);

    if (moves) {
        // Centred to within half a pixel: the middle may fall between two.
        const QRect screen = window.screen()->geometry();
        const QSize frame = window.frameGeometry().size();
        // Measured from the screen's own corner, which need not be at 0,0 when there are several
        // screens.
        const QPoint offset = window.pos() - screen.topLeft();
        // Doubling avoids halves: 1920 - 359 leaves 1561, so an offset of 780 or 781 gives a
        // difference of 1 and passes, while 779 gives 3 and fails.
        QVERIFY(qAbs(2 * offset.x() - (screen.width() - frame.width())) <= 1);
        QVERIFY(qAbs(2 * offset.y() - (screen.height() - frame.height())) <= 1);
    } else {
        QCOMPARE(window.pos(), before);
    }
    QCOMPARE(window.size(), size);
}

void tst_WindowServices::applicationSetup()
{
    // pixelSize is -1 for a font set in points, so this also requires the size to be given in
    // pixels.
    QCOMPARE(QApplication::font().pixelSize(), 11);
    QCOMPARE(QFontMetrics(QApplication::font()).height(), 13); // a label's height
    QVERIFY(QApplication::windowIcon().availableSizes().contains(QSize(32, 32)));
    const QString catalogue = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm");
    // Placed after the font and icon checks, so a missing catalogue skips just the translation
    // check.
    if (!QFileInfo::exists(catalogue))
        QSKIP("Qt's Chinese translations are not installed");
    // translate returns the source text when it finds no translation, so a different result shows
    // that a catalogue is in use.
    QVERIFY(QCoreApplication::translate("QLineEdit", "&Copy") != QLatin1String("&Copy"));
}

KODRELL_UI_TEST_MAIN(tst_WindowServices)

#include "tst_windowservices.moc"
