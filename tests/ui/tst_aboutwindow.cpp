// The About window: its help text, the guarded contact address, the copy
// menu and what opening and closing do to the main window.

#include "UiTestSupport.h"

#include "AboutWindow.h"
#include "MultiLineTextBox.h"
#include "TemporaryFolder.h"
#include "TextBox.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>

namespace {

// Both the tests that edit the address and those that copy it compare against this one value, so a
// changed contact address needs changing here only.
const QString kAddress = QStringLiteral("kodrell@example.org");

// The six pieces of the help text, in order; the box shows the CR LF
// pairs between them as line breaks.
QString ExpectedHelpText()
{
    // Pieces 1 to 3 are joined without a break and form one long paragraph; the line feeds added
    // in the return statement are the only breaks expected.
    const QString piece1 =
        QStringLiteral("    欢迎使用这个Kodrell，笔记的记录存放在其目录下的名为“Function.ddt”的文件中。这是一个文本");
    const QString piece2 = QStringLiteral("数据库文件（无文件头，每笔记录的长度是10101字节，分别是：标题[100字节]"
                                          "；应用[1字节]；代码或说明[10000字节]）。");
    const QString piece3 = QStringLiteral(
        "除了自已收集经验外，你还可以把别人收集到的“Function.ddt”追加到你的“Function.ddt”文件中，方法：");
    const QString piece4 =
        QStringLiteral("先把自己的Function.ddt换名为File1.ddt，别人的Function.ddt换名为File2.ddt，在DOS下用：");
    const QString piece5 = QStringLiteral("copy file1.ddt/b + file2.ddt/b function.ddt");
    const QString piece6 = QStringLiteral("这样就得到了集自己和别人经验的function.ddt文件了，再运行本程序看看是否……");
    return piece1 + piece2 + piece3 + "\n" + piece4 + "\n\n" + piece5 + "\n\n" + piece6;
}

// The first four are keys the address box is expected to swallow. The last three do reach the text
// and have to be undone afterwards, which is why their rows expect two change signals instead of
// none.
enum class Text1Edit { TypedLetter, Backspace, CtrlV, CtrlX, DeleteKey, CodeSetsText, BaseClassInsert };
enum class MenuAnswer { Choose, Escape, ClickElsewhere };
enum class CloseWay { CloseBox, ClickOk, EnterOnOk, EnterInText1, EnterInText2 };

} // namespace

// The data tables keep these values as meta types, so each enum needs its declaration before
// addColumn and QFETCH use it. The macro specialises a Qt template and therefore stands outside
// the anonymous namespace.
Q_DECLARE_METATYPE(Text1Edit)
Q_DECLARE_METATYPE(MenuAnswer)
Q_DECLARE_METATYPE(CloseWay)

class tst_AboutWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs after each data row, also after one that failed halfway, so it cannot assume that the
    // window has been closed.
    void cleanup();

    void opensTopmostWithoutActivationAndDisablesMainWindow();
    void focusMovesFromOkThroughBothTextBoxes();
    void helpTextIsTheSixPiecesWithTheirLineBreaks();
    void helpTextEditsAreDroppedAtNextOpening();
    void addressSurvivesEveryEdit_data();
    void addressSurvivesEveryEdit();
    void clickOffersCopyOfExactlyTheAddress_data();
    void clickOffersCopyOfExactlyTheAddress();
    void everyWayOfClosingEnablesMainWindow_data();
    void everyWayOfClosingEnablesMainWindow();

private:
    AboutWindow *openAbout();
    template<typename T>
    static T *control(const char *name);

    // Declared before the program so that it is destroyed after it: the note path handed to the
    // program lies in this folder.
    TestSupport::TemporaryFolder m_folder;
    std::unique_ptr<UiTest::Program> m_program;
};

// The About window while it is open.
AboutWindow *shownAbout()
{
    return UiTest::shownWindow<AboutWindow>(QStringLiteral("frmAbout"));
}

// The window's control of this outside name.
template<typename T>
T *tst_AboutWindow::control(const char *name)
{
    // QVERIFY leaves by a plain return, which a function with a result cannot use, so a missing
    // control is caught by an assertion.
    T *widget = UiTest::control<T>(shownAbout(), QString::fromLatin1(name));
    Q_ASSERT(widget);
    return widget;
}

// Opens it as the About button does.
AboutWindow *tst_AboutWindow::openAbout()
{
    // The window is looked up by its name afterwards rather than taken from the call, so the
    // result is null if nothing was shown.
    m_program->window->showAbout();
    return shownAbout();
}

void tst_AboutWindow::initTestCase()
{
    // The main window is created but never loaded; should anything reach
    // for the note file, it finds an empty one here.
    m_program = std::make_unique<UiTest::Program>(m_folder.notesPath());
}

// One main window serves all the tests of this class, so whatever a test leaves open or disabled
// has to be undone here before the next one starts.
void tst_AboutWindow::cleanup()
{
    if (AboutWindow *open = shownAbout())
        open->close();
    // A window that deletes itself on closing does so through a posted event. Sending it now keeps
    // the old window from lingering into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Set even though closing should already have done it: a test that failed on this very point
    // must not make the following ones fail too.
    m_program->window->setInputEnabled(true);
}

void tst_AboutWindow::opensTopmostWithoutActivationAndDisablesMainWindow()
{
    AboutWindow *about = openAbout();
    QVERIFY(about);

    QVERIFY(about->isVisible());
    QVERIFY(about->isWindow());
    QCOMPARE(about->parentWidget(), m_program->window.get()); // owned, a window of its own
    QCOMPARE(about->windowTitle(), QStringLiteral("关于"));
    QCOMPARE(about->windowType(), Qt::Tool);
    QVERIFY(about->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(about->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(!(about->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // Equal minimum and maximum sizes are what make the window impossible to resize.
    QCOMPARE(about->minimumSize(), QSize(416, 247));
    QCOMPARE(about->maximumSize(), QSize(416, 247));

    // Centred on the screen, and left there by the topmost step. The window
    // system may add the frame only once the window shows, so the centring
    // may count the inner area alone.
    const QRect screen = about->screen()->geometry();
    const QRect frame = about->frameGeometry();
    // Half the size is added to the corner instead of using QRect::center(), which works with the
    // last pixel inside. A screen of 1920 by 1080 at 0,0 gives 960,540.
    const QPoint screenCentre = screen.topLeft() + QPoint(screen.width(), screen.height()) / 2;
    const QPoint frameCentre = frame.topLeft() + QPoint(frame.width(), frame.height()) / 2;
    // Allows for the whole thickness of the frame, plus one pixel for rounding in the halves. A
    // frame of 420 by 280 around the 416 by 247 window gives 5 across and 34 down; without a frame
    // only 1 and 1 remain.
    const QPoint slack = QPoint(frame.width() - about->width(), frame.height() - about->height()) + QPoint(1, 1);
    QVERIFY2(qAbs(frameCentre.x() - screenCentre.x()) <= slack.x()
                 && qAbs(frameCentre.y() - screenCentre.y()) <= slack.y(),
             qPrintable(QStringLiteral("frame at %1,%2").arg(frame.x()).arg(frame.y())));

    QVERIFY(!m_program->window->isInputEnabled());
    QVERIFY(!control<QLabel>("Image1")->pixmap().isNull());

    // A second request while it is open brings up the same window.
    QCOMPARE(openAbout(), about);
    const QWidgetList windows = QApplication::topLevelWidgets();
    // Equal pointers alone would not rule out a second window. The list of top-level widgets holds
    // hidden ones too, so counting by name finds a duplicate that is not on screen.
    QCOMPARE(std::count_if(windows.begin(), windows.end(),
                           [](const QWidget *w) { return w->objectName() == QLatin1String("frmAbout"); }),
             1);
}

void tst_AboutWindow::focusMovesFromOkThroughBothTextBoxes()
{
    AboutWindow *about = openAbout();
    // The application has a focus widget only while one of its windows is active, so the checks
    // below would see null without this wait.
    QVERIFY(QTest::qWaitForWindowActive(about));

    QCOMPARE(QApplication::focusWidget(), control<QPushButton>("Command1"));
    // Each Tab goes to whatever has the focus at that moment, so every step starts where the last
    // one ended and the fourth check closes the circle.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), control<TextBox>("Text1"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), control<MultiLineTextBox>("Text2"));
    // Tab has to leave the multi-line box here, not put a tab character into the help text.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), control<QPushButton>("Command1"));
}

void tst_AboutWindow::helpTextIsTheSixPiecesWithTheirLineBreaks()
{
    openAbout();
    auto *text2 = control<MultiLineTextBox>("Text2");

    QCOMPARE(text2->text(), ExpectedHelpText());
    // One wrapped paragraph, the renaming line, a blank line, the command,
    // a blank line and the closing sentence.
    QCOMPARE(text2->document()->blockCount(), 6);
    QCOMPARE(text2->document()->findBlockByNumber(2).text(), QString());
    QCOMPARE(text2->document()->findBlockByNumber(3).text(),
             QStringLiteral("copy file1.ddt/b + file2.ddt/b function.ddt"));
}

void tst_AboutWindow::helpTextEditsAreDroppedAtNextOpening()
{
    openAbout();
    auto *text2 = control<MultiLineTextBox>("Text2");
    text2->setFocus();
    // With the cursor at the very start the typed letters become a prefix, which is easy to tell
    // from the untouched text.
    text2->moveCursor(QTextCursor::Start);
    QTest::keyClicks(text2, QStringLiteral("abc"));
    QVERIFY(text2->text().startsWith(QStringLiteral("abc")));

    shownAbout()->close();
    // The old window has to be gone before the next opening; otherwise the test could be looking
    // at the same box again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(shownAbout(), nullptr);

    openAbout();
    QCOMPARE(control<MultiLineTextBox>("Text2")->text(), ExpectedHelpText());
}

void tst_AboutWindow::addressSurvivesEveryEdit_data()
{
    QTest::addColumn<Text1Edit>("edit");
    // How many times the box signals a change for the edit, counting the one that restores the
    // address.
    QTest::addColumn<int>("changes");

    // A discarded key changes nothing; any other change is put back at once,
    // and putting it back raises exactly one more change.
    QTest::newRow("typed letter") << Text1Edit::TypedLetter << 0;
    QTest::newRow("Backspace") << Text1Edit::Backspace << 0;
    QTest::newRow("Ctrl+V") << Text1Edit::CtrlV << 0;
    QTest::newRow("Ctrl+X") << Text1Edit::CtrlX << 0;
    // Two signals: one for the address losing a character, one for its return. The same sum holds
    // for the two rows below.
    QTest::newRow("Delete") << Text1Edit::DeleteKey << 2;
    QTest::newRow("set by code") << Text1Edit::CodeSetsText << 2;
    QTest::newRow("inserted past the guard") << Text1Edit::BaseClassInsert << 2;
}

void tst_AboutWindow::addressSurvivesEveryEdit()
{
    QFETCH(Text1Edit, edit);
    QFETCH(int, changes);

    AboutWindow *about = openAbout();
    QVERIFY(QTest::qWaitForWindowActive(about));
    auto *text1 = control<TextBox>("Text1");
    QCOMPARE(text1->text(), kAddress);
    const QString clipboardBefore = QStringLiteral("clipboard before");
    // Gives Ctrl+V something to paste, and makes it visible if Ctrl+X puts the address on the
    // clipboard although the cut is discarded.
    QGuiApplication::clipboard()->setText(clipboardBefore);

    text1->setFocus();
    // Places the cursor after the third character, so that Backspace has one to remove before it
    // and Delete one after it. At either end one of the two would do nothing anyway and prove
    // nothing.
    text1->setCursorPosition(3);
    // Created after the setup, so it counts only what the edit itself causes.
    QSignalSpy changeSpy(text1, &TextBox::changed);

    switch (edit) {
    case Text1Edit::TypedLetter: QTest::keyClicks(text1, QStringLiteral("x")); break;
    case Text1Edit::Backspace: QTest::keyClick(text1, Qt::Key_Backspace); break;
    case Text1Edit::CtrlV: QTest::keyClick(text1, Qt::Key_V, Qt::ControlModifier); break;
    case Text1Edit::CtrlX:
        // A cut without a selection does nothing in any line edit, so the whole address is
        // selected first.
        text1->selectAll();
        QTest::keyClick(text1, Qt::Key_X, Qt::ControlModifier);
        break;
    case Text1Edit::DeleteKey: QTest::keyClick(text1, Qt::Key_Delete); break;
    case Text1Edit::CodeSetsText: text1->setText(QStringLiteral("someone@else.org")); break;
    // Changes the text without a key event, so discarding keys cannot stop it; only the reaction
    // to the change can.
    case Text1Edit::BaseClassInsert: text1->insert(QStringLiteral("zz")); break;
    }

    QCOMPARE(text1->text(), kAddress);
    QCOMPARE(text1->text(), kAddress);
    QCOMPARE(changeSpy.count(), changes);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboardBefore);
}

void tst_AboutWindow::clickOffersCopyOfExactlyTheAddress_data()
{
    QTest::addColumn<MenuAnswer>("answer");
    QTest::addColumn<bool>("copied");

    QTest::newRow("choose the item") << MenuAnswer::Choose << true;
    QTest::newRow("Esc") << MenuAnswer::Escape << false;
    QTest::newRow("click elsewhere") << MenuAnswer::ClickElsewhere << false;
}

void tst_AboutWindow::clickOffersCopyOfExactlyTheAddress()
{
    QFETCH(MenuAnswer, answer);
    QFETCH(bool, copied);

    AboutWindow *about = openAbout();
    QVERIFY(QTest::qWaitForWindowActive(about));
    auto *text1 = control<TextBox>("Text1");
    const QString clipboardBefore = QStringLiteral("clipboard before");
    QGuiApplication::clipboard()->setText(clipboardBefore);

    QStringList menuItems;
    QString selectedWhileMenuOpen;
    bool menuSeen = false;
    // Queued before the click because the click does not return while the menu is open. The timer
    // fires in the menu's own event loop, which is the only chance to look at the menu and answer
    // it.
    QTimer::singleShot(0, this, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        // Without a menu the flag stays false, and the check after the click reports it.
        if (!menu)
            return;
        menuSeen = true;
        // The lambda only records what it sees. A failed check in here would leave the lambda
        // alone and let the test run on, so the comparisons wait until the click has returned.
        selectedWhileMenuOpen = text1->selectedText();
        for (QAction *action : menu->actions())
            menuItems << action->text();
        switch (answer) {
        case MenuAnswer::Choose:
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().constFirst()).center());
            break;
        case MenuAnswer::Escape: QTest::keyClick(menu, Qt::Key_Escape); break;
        // The position is relative to the menu, so negative values lie outside it. An open popup
        // receives such clicks itself and takes them as a wish to close.
        case MenuAnswer::ClickElsewhere: QTest::mouseClick(menu, Qt::LeftButton, {}, QPoint(-20, -20)); break;
        }
    });
    // A plain click near the left edge would merely set the cursor. That the whole address is
    // selected while the menu is open must therefore come from the box's handling of the click.
    QTest::mouseClick(text1, Qt::LeftButton, {}, QPoint(5, text1->height() / 2));

    QVERIFY(menuSeen);
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    QCOMPARE(menuItems, QStringList{QStringLiteral("复制到剪贴板")});
    QCOMPARE(selectedWhileMenuOpen, kAddress);
    QCOMPARE(QGuiApplication::clipboard()->text(), copied ? kAddress : clipboardBefore);
    QCOMPARE(text1->text(), kAddress);
}

void tst_AboutWindow::everyWayOfClosingEnablesMainWindow_data()
{
    QTest::addColumn<CloseWay>("way");

    QTest::newRow("close box") << CloseWay::CloseBox;
    QTest::newRow("click 确定") << CloseWay::ClickOk;
    QTest::newRow("Enter on 确定") << CloseWay::EnterOnOk;
    QTest::newRow("Enter in the address") << CloseWay::EnterInText1;
    QTest::newRow("Enter in the help text") << CloseWay::EnterInText2;
}

void tst_AboutWindow::everyWayOfClosingEnablesMainWindow()
{
    QFETCH(CloseWay, way);

    AboutWindow *about = openAbout();
    QVERIFY(QTest::qWaitForWindowActive(about));
    QVERIFY(!m_program->window->isInputEnabled());
    // Turns null when the window is deleted, which the plain pointer could not show.
    QPointer<AboutWindow> guard(about);
    auto *ok = control<QPushButton>("Command1");

    switch (way) {
    case CloseWay::CloseBox:
        // Goes through the window system, as the close box does.
        QVERIFY(about->windowHandle());
        about->windowHandle()->close();
        break;
    case CloseWay::ClickOk: QTest::mouseClick(ok, Qt::LeftButton); break;
    case CloseWay::EnterOnOk: QTest::keyClick(ok, Qt::Key_Return); break;
    case CloseWay::EnterInText1:
        control<TextBox>("Text1")->setFocus();
        QTest::keyClick(control<TextBox>("Text1"), Qt::Key_Return);
        break;
    case CloseWay::EnterInText2:
        control<MultiLineTextBox>("Text2")->setFocus();
        // The keypad's Enter is a different key code from the Return used on the button and in the
        // address, so both keys are covered.
        QTest::keyClick(control<MultiLineTextBox>("Text2"), Qt::Key_Enter, Qt::KeypadModifier);
        break;
    }

    // Checked before the posted deletion is carried out: the main window has to take input as soon
    // as the other is closed, not only once it is destroyed.
    QVERIFY(m_program->window->isInputEnabled());
    QCOMPARE(shownAbout(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Closing has to delete the window, not just hide it, since a hidden one would keep its edited
    // help text.
    QVERIFY(guard.isNull());
}

KODRELL_UI_TEST_MAIN(tst_AboutWindow)
#include "tst_aboutwindow.moc"
