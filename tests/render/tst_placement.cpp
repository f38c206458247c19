// Where the windows appear under a window manager: each one's outer frame,
// title bar included, in the middle of the screen, from the moment it is
// shown, without moving once the window manager has framed it.
#include "../ui/UiTestSupport.h"
#include "AboutWindow.h"
#include "NoteEditor.h"
#include "RecordFormat.h"
#include "Splash.h"
#include "TemporaryFolder.h"
#include "Waits.h"
#include "XTestMain.h"

#include <QProcess>
#include <QScreen>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

#include <xcb/xcb.h>

using namespace UiTest;
using TestSupport::kPatientWaitMs;

namespace {

// True once a window manager has said it runs (_NET_SUPPORTING_WM_CHECK on
// the root window).
bool windowManagerRuns()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    bool runs = false;
    if (atom && atom->atom != XCB_ATOM_NONE) {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        runs = reply && xcb_get_property_value_length(reply) == 4;
        std::free(reply);
    }
    std::free(atom);
    return runs;
}

// The frame is known once the window manager has put one around the window.
bool isFramed(const QWidget *window)
{
    return window->frameGeometry().size() != window->size();
}

} // namespace

class tst_Placement : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void outerFrameIsCentredFromTheStart_data();
    void outerFrameIsCentredFromTheStart();
};

void tst_Placement::initTestCase()
{
    QTRY_VERIFY_WITH_TIMEOUT(windowManagerRuns(), kPatientWaitMs);
}

void tst_Placement::outerFrameIsCentredFromTheStart_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("main window") << QStringLiteral("frmList");
    QTest::newRow("splash") << QStringLiteral("frmlogo");
    QTest::newRow("add/edit window") << QStringLiteral("frmInORedit");
    // Editing a full body: the length warning comes before the window.
    QTest::newRow("add/edit window after the length warning") << QStringLiteral("frmInORedit full");
    QTest::newRow("About window") << QStringLiteral("frmAbout");
    QTest::newRow("find window") << QStringLiteral("frmFind");
}

void tst_Placement::outerFrameIsCentredFromTheStart()
{
    QFETCH(QString, window);
    TestSupport::TemporaryFolder folder;
    std::vector<Note> notes = TestSupport::numberedNotes(2);
    notes[0].body = std::string(RecordFormat::kBodyWidth, 'x');
    TestSupport::writeFileBytes(folder.notesPath(), TestSupport::encodeRecords(notes));
    Program program(folder.notesPath());
    MainWindow &main = *program.window;
    QVERIFY(main.start());
    QWidget *top = &main;
    std::unique_ptr<Splash> splash;
    std::unique_ptr<MessageBoxAnswerer> lengthWarning;
    if (window == QLatin1String("frmInORedit full")) {
        main.showNote(1);
        lengthWarning =
            std::make_unique<MessageBoxAnswerer>(std::initializer_list<Reply>{Reply::click(QMessageBox::Ok)});
        main.editShownNote();
        QCOMPARE(lengthWarning->seen.size(), 1);
        top = shownWindow(QStringLiteral("frmInORedit"));
    } else if (window == QLatin1String("frmlogo")) {
        // As the main window makes it while it starts.
        splash = std::make_unique<Splash>(main.windowIcon(), &main);
        splash->show();
        top = splash.get();
    } else if (window != QLatin1String("frmList")) {
        top = openSecondaryWindow(main, window);
    }
    QVERIFY(top);
    QVERIFY(QTest::qWaitForWindowExposed(top, kPatientWaitMs));
    const QPoint shownAt = top->geometry().topLeft();
    QTRY_VERIFY_WITH_TIMEOUT(isFramed(top), kPatientWaitMs);
    QTest::qWait(100); // time for a move the window manager or the program might still make

    QCOMPARE(top->geometry().topLeft(), shownAt);
    const QRect screen = top->screen()->geometry();
    const QRect frame = top->frameGeometry();
    const QPoint offset = frame.topLeft() - screen.topLeft();
    // Centred to within half a pixel: the middle may fall between two.
    QVERIFY2(qAbs(2 * offset.x() - (screen.width() - frame.width())) <= 1
                 && qAbs(2 * offset.y() - (screen.height() - frame.height())) <= 1,
             qPrintable(QStringLiteral("frame %1,%2 %3x%4 on a screen of %5x%6")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())
                            .arg(screen.width())
                            .arg(screen.height())));
}

KODRELL_X_TEST_MAIN_WITH_WINDOW_MANAGER(tst_Placement)

#include "tst_placement.moc"
