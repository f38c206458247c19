// What a screen reader gets from the windows on a real X server: each
// control under its own name as description, a caption as its name or, for
// a control without one, a Chinese name; and Chinese standard context menus
// in the text boxes.
#include "XTestMain.h"

#include "../ui/UiTestSupport.h"
#include "FaultInjector.h"
#include "MultiLineTextBox.h"
#include "Splash.h"
#include "TemporaryFolder.h"
#include "Waits.h"
#include "TextBox.h"

#include <QAccessible>
#include <QMenu>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>

#include <xcb/xcb.h>

using namespace UiTest;
using TestSupport::kPatientWaitMs;

namespace {

// A control and the caption it shows; an empty caption means that the
// control has none and needs a name of its own.
struct Expected {
    // The object name of the control, which is also the description a screen reader must get; the
    // test decodes it as Latin-1 but the caption as UTF-8.
    const char *name;
    const char *caption;
};

bool hasChinese(const QString &text)
{
    // One Han character is enough, so a text that mixes Chinese with Latin letters passes and a
    // purely Latin one fails.
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.script() == QChar::Script_Han; });
}

QString withoutMnemonic(QString caption)
{
    // Removes each ampersand that has a character after it, so "编辑(&E)" becomes "编辑(E)", the form
    // in which the accessible name is compared. An ampersand at the very end stays.
    return caption.remove(QRegularExpression(QStringLiteral("&(?=.)")));
}

// Opens `window` from the main window on `main`, as the user would; the
// splash is made afresh, as it exists only while the program starts.
QWidget *openWindow(MainWindow &main, const QString &window, std::unique_ptr<Splash> &splash)
{
    // Every window, the splash included, is opened only after the main window has started; a
    // failed start gives a null pointer, which the caller's QVERIFY turns into a test failure.
    if (!main.start())
        return nullptr;
    if (window == QLatin1String("frmList"))
        return &main;
    if (window == QLatin1String("frmlogo")) {
        // The caller's unique_ptr owns the splash, so the returned raw pointer stays good for as
        // long as the caller keeps `splash`.
        splash = std::make_unique<Splash>(main.windowIcon());
        splash->show();
        return splash.get();
    }
    return openSecondaryWindow(main, window);
}

// The window that the WM_TRANSIENT_FOR property of `window` names on the X
// server, 0 when it names none.
xcb_window_t transientFor(WId window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // On a platform other than X11 the native interface is null, and the function then answers 0,
    // as it does for a window without the property.
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return 0;
    // The length of 1 counts 32-bit units, which is room for exactly one window id; the first 0
    // leaves the property in place after reading.
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, xcb_window_t(window), XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr);
    xcb_window_t owner = 0;
    // A missing property comes back with type None and no data, so `owner` stays 0. Only a value
    // of type WINDOW that is exactly four bytes long is read as an id.
    if (reply && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply) == 4)
        owner = *static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
    // The caller owns an xcb reply and releases it with free; a null reply is harmless here.
    std::free(reply);
    return owner;
}

// How a secondary window stands to the main window, seen while it is open.
struct Ownership {
    // Stays false until ownershipOf has filled the struct. The splash case also uses it to take
    // one look only, and the test fails when no look was taken.
    bool seen = false;
    bool ownWindow = false;     // a top-level window with an X window of its own
    bool frame = false;         // a frame of its own to screen readers
    bool transientInQt = false; // its QWindow's transient parent is the main window's
    xcb_window_t transientFor = 0;
    xcb_window_t mainWindow = 0;
};

// Takes a snapshot instead of keeping pointers, because the splash may be gone by the time the
// test checks the values. Call it while `window` is open. The relation is recorded twice, once as
// Qt holds it and once as the X server reports it, since the window manager sees only the latter.
Ownership ownershipOf(QWidget *window, MainWindow &main)
{
    Ownership o;
    o.seen = true;
    // The window handle is tested before the ids are compared, so a widget that has no QWindow yet
    // counts as having no window of its own.
    o.ownWindow = window->isWindow() && window->windowHandle() && window->winId() != main.winId();
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(window);
    o.frame = iface && iface->role() == QAccessible::Window;
    o.transientInQt = window->windowHandle() && window->windowHandle()->transientParent() == main.windowHandle();
    o.transientFor = transientFor(window->winId());
    o.mainWindow = xcb_window_t(main.winId());
    return o;
}

} // namespace

// Lets QTest carry the vector as a column type through addColumn and QFETCH.
Q_DECLARE_METATYPE(std::vector<Expected>)

class tst_Accessibility : public QObject
{
    Q_OBJECT

private slots:

    void controlsAreNamedForScreenReaders_data();
    void controlsAreNamedForScreenReaders();
    void secondaryWindowsAreTransientForTheMainWindow_data();
    void secondaryWindowsAreTransientForTheMainWindow();
    void textBoxMenusAreChinese_data();
    void textBoxMenusAreChinese();
};

// Each row gives a window's object name, its title and its controls. Captions keep their
// ampersands as the user interface has them; the test strips them before comparing. An empty
// caption, as for "List1", asks only for some name with Chinese in it.
void tst_Accessibility::controlsAreNamedForScreenReaders_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<std::vector<Expected>>("controls");

    QTest::newRow("main window") << QStringLiteral("frmList") << QStringLiteral("Kodrell")
                                 << std::vector<Expected>{{"List1", ""},
                                                          {"Text1", ""},
                                                          {"Command1", "编辑(&E)"},
                                                          {"Command2", "增加(&A)"},
                                                          {"Command3", "删除(&D)"},
                                                          {"Label1", "标题列表(双击选中)：  记录："},
                                                          {"Label2", "代码或说明："},
                                                          {"Command4", "复制代码到剪贴板(&C)"},
                                                          {"Command5", "关于(&H)"}};
    QTest::newRow("splash") << QStringLiteral("frmlogo") << QStringLiteral("Kodrell")
                            << std::vector<Expected>{{"Image1", ""}, {"Label1", "正在装入数据，请稍候……"}};
    QTest::newRow("add/edit window") << QStringLiteral("frmInORedit") << QStringLiteral("增加新记录")
                                     << std::vector<Expected>{{"Label1", "标题："},
                                                              {"txtBT", ""},
                                                              {"OptAll(0)", "应用于全程模块或窗体"},
                                                              {"OptAll(1)", "仅应用于窗体"},
                                                              {"OptAll(2)", "仅应用于全程模块"},
                                                              {"Label2", "代码或说明："},
                                                              {"txtDM", ""},
                                                              {"Command1", "保存(&S)"},
                                                              {"Command2", "返回(&X)"}};
    QTest::newRow("About window")
        << QStringLiteral("frmAbout") << QStringLiteral("关于")
        << std::vector<Expected>{
               {"Text2", ""},          {"Image1", ""}, {"Label2", "如果有空，请不吝把你收集到的Function.ddt，Mail给我"},
               {"Label4", "E-Mail："}, {"Text1", ""},  {"Command1", "确定"}};
    QTest::newRow("find window") << QStringLiteral("frmFind") << QStringLiteral("查找记录")
                                 << std::vector<Expected>{{"Label1", "查找内容(&N)："},  {"txtFind", ""},
                                                          {"chkCase", "区分大小写(&C)"}, {"lstFound", ""},
                                                          {"cmdShow", "显示(&S)"},       {"cmdClose", "返回(&X)"}};
}

// Opens one window over a file of two notes and asks Qt's accessibility interface for the name and
// description of the window and then of each listed control. The first mismatch ends the row, so
// later controls are not checked.
void tst_Accessibility::controlsAreNamedForScreenReaders()
{
    QFETCH(QString, window);
    QFETCH(QString, caption);
    QFETCH(std::vector<Expected>, controls);

    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), TestSupport::encodeRecords(TestSupport::numberedNotes(2)));
    Program program(folder.notesPath());
    // Declared after `program`, so the splash is destroyed before the main window.
    std::unique_ptr<Splash> splash;
    QWidget *top = openWindow(*program.window, window, splash);
    QVERIFY(top);
    QVERIFY(QTest::qWaitForWindowExposed(top, kPatientWaitMs));

    QAccessibleInterface *windowInterface = QAccessible::queryAccessibleInterface(top);
    QVERIFY(windowInterface);
    QCOMPARE(windowInterface->text(QAccessible::Name), caption);
    QCOMPARE(windowInterface->text(QAccessible::Description), window);

    for (const Expected &expected : controls) {
        const QString name = QString::fromLatin1(expected.name);
        auto *control = top->findChild<QWidget *>(name);
        QVERIFY2(control, qPrintable(name + QLatin1String(" is missing")));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(control);
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Description), name);
        const QString spoken = iface->text(QAccessible::Name);
        // Looks at the first character: a terminating zero means the caption is empty, and the
        // control needs a name that is not shown on it.
        if (*expected.caption)
            QCOMPARE(spoken, withoutMnemonic(QString::fromUtf8(expected.caption)));
        else
            QVERIFY2(hasChinese(spoken), qPrintable(name + QLatin1String(" has no Chinese name: ") + spoken));
    }
}

// The main window has no row here, as it is the one that the others must name as their owner.
void tst_Accessibility::secondaryWindowsAreTransientForTheMainWindow_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("splash") << QStringLiteral("frmlogo");
    QTest::newRow("add/edit window") << QStringLiteral("frmInORedit");
    QTest::newRow("About window") << QStringLiteral("frmAbout");
    QTest::newRow("find window") << QStringLiteral("frmFind");
}

// Each stays above the main window and comes forward with it, and is still
// a window of its own.
void tst_Accessibility::secondaryWindowsAreTransientForTheMainWindow()
{
    QFETCH(QString, window);
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), TestSupport::encodeRecords(TestSupport::numberedNotes(2)));
    Program program(folder.notesPath());
    MainWindow &main = *program.window;

    Ownership seen;
    if (window == QLatin1String("frmlogo")) {
        // The splash lives while the titles are read.
        TestSupport::FaultInjector faults;
        // start() returns only after the titles are read, so the splash is examined from inside
        // it, in a hook on the file calls. If no splash is shown at one Pread, `seen` stays false
        // and the next Pread tries again; after the first success the hook does nothing more. The
        // hook captures locals declared outside this block, so they outlive `faults`.
        faults.setBeforeCall([&](TestSupport::FileCall call, const std::string &) {
            if (call == TestSupport::FileCall::Pread && !seen.seen) {
                if (QWidget *splash = shownWindow(window))
                    seen = ownershipOf(splash, main);
            }
        });
        QVERIFY(main.start());
    } else {
        QVERIFY(main.start());
        QWidget *top = openSecondaryWindow(main, window);
        QVERIFY(top);
        QVERIFY(QTest::qWaitForWindowExposed(top, kPatientWaitMs));
        seen = ownershipOf(top, main);
    }

    QVERIFY(seen.seen);
    QVERIFY(seen.ownWindow);
    QVERIFY(seen.frame);
    QVERIFY(seen.transientInQt);
    // transientFor gives 0 for a window that names no owner, so without this check two zeros would
    // compare equal below and pass.
    QVERIFY(seen.mainWindow != 0);
    QCOMPARE(seen.transientFor, seen.mainWindow);
}

void tst_Accessibility::textBoxMenusAreChinese_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::newRow("one-line box") << false;
    QTest::newRow("multi-line box") << true;
}

// Builds the standard menu of one kind of text box without showing it and checks the text of its
// items.
void tst_Accessibility::textBoxMenusAreChinese()
{
    QFETCH(bool, multiLine);
    TextBox line;
    MultiLineTextBox multi;
    // The test owns the menu; being declared after the boxes, it is deleted before the box that
    // made it.
    QScopedPointer<QMenu> menu(multiLine ? multi.createStandardContextMenu() : line.createStandardContextMenu());
    QVERIFY(menu);

    QStringList untranslated;
    int items = 0;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            continue;
        // Separators have no text to check and are not counted. The count guards against an empty
        // menu, which would otherwise pass with nothing untranslated.
        ++items;
        if (!hasChinese(action->text()))
            untranslated << action->text();
    }
    QVERIFY(items > 0);
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join(QLatin1String(", "))));
}

// Uses the variant without a window manager: the ownership test reads the property from the X
// server and does not depend on how windows are stacked.
KODRELL_X_TEST_MAIN(tst_Accessibility)

#include "tst_accessibility.moc"
