// The quick picker as a user meets it: the built kodrell-pick, alone with
// a notes file in an empty folder, started on a private X server with a
// window manager and typed into with real (XTest) keys; its clipboard read
// by another program (xclip) after its window has closed, with no
// clipboard manager and with a small one, and its paste received by a
// window of this test.
#include "FileBytes.h"
#include "NoteFile.h"
#include "RecordBuilder.h"
#include "TemporaryFolder.h"
#include "Waits.h"
#include "WindowServices.h"
#include "X11Session.h"
#include "XTestMain.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using TestSupport::kPatientWaitMs;

namespace {

// The picker is another process, so its window is found on the X server by this caption.
const QString kCaption = QStringLiteral("快速粘贴");

// Only the second note contains "beta", the text the tests type. Its body has spaces at both ends
// and CRLF line ends, to show what the picker changes on the way to the clipboard.
std::vector<Note> pickNotes()
{
    return {
        {"alpha", "0", "Dim a As Long"},
        {"beta", "0", "  If beta Then\r\n    Exit Sub\r\nEnd If  "},
        {"取得程序所在的目录", "0", "App.Path"},
    };
}
// The body of the second note as it must arrive: the outer spaces are gone, the indent of the
// middle line is kept, and each CRLF has become a single LF.
const QString kBetaCode = QStringLiteral("If beta Then\n    Exit Sub\nEnd If");

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    // The 0 asks the server to create the atom if it does not exist yet. Each call waits for a
    // reply, which xcb allocates and the caller frees; a failed request gives a null reply and so
    // XCB_ATOM_NONE.
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return atom;
}

// This connection belongs to Qt: callers may send requests on it but must not disconnect it.
xcb_connection_t *testConnection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

QString windowName(xcb_connection_t *c, xcb_window_t window)
{
    // The length is counted in units of four bytes, so at most 1024 bytes of the name are read. A
    // window without the property answers with format 0, which leaves the name empty.
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, internAtom(c, "_NET_WM_NAME"), internAtom(c, "UTF8_STRING"), 0, 256),
        nullptr);
    QString name;
    if (r && r->format == 8)
        name = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(r)),
                                 xcb_get_property_value_length(r));
    std::free(r);
    return name;
}

// The window with this caption on screen (a client of the window
// manager's frames, or a window of the root); 0 when none shows.
xcb_window_t shownWindow(const QString &caption)
{
    xcb_connection_t *c = testConnection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<xcb_window_t> windows{root};
    // Searches level by level, from the children of the root down to the third level, which leaves
    // room for the frames a window manager puts around a client.
    for (int level = 0; level < 3; ++level) {
        std::vector<xcb_window_t> children;
        for (xcb_window_t w : windows) {
            xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            // A window can vanish between being listed and being asked about; it is then skipped.
            if (!tree)
                continue;
            const xcb_window_t *kids = xcb_query_tree_children(tree);
            children.insert(children.end(), kids, kids + xcb_query_tree_children_length(tree));
            std::free(tree);
        }
        for (xcb_window_t w : children) {
            xcb_get_window_attributes_reply_t *a =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            // Viewable means that the window and all its ancestors are mapped, so a window inside
            // a hidden frame does not count.
            const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            if (viewable && windowName(c, w) == caption)
                return w;
        }
        windows = children;
    }
    return 0;
}

bool windowShown(const QString &caption)
{
    return shownWindow(caption) != 0;
}

bool focusIsOn(const QString &caption)
{
    const std::uint32_t focus = X11Session::focusedWindow();
    // The caption has to be on the focused window itself; its parents and children are not looked
    // at.
    return focus != 0 && windowName(testConnection(), focus) == caption;
}

bool typeKeys(const QString &text)
{
    // For printable Latin-1 characters the X keysym equals the character code, so the code can be
    // sent as it is. Other text, such as the Chinese title, would need a different mapping.
    for (QChar ch : text)
        if (!X11Session::sendKey(0, ch.unicode()))
            return false;
    return true;
}

bool pressEnter()
{
    return X11Session::sendKey(0, 0xff0d);
}

// xclip's view of the clipboard; empty when nobody holds it.
QString clipboardSeenByXclip()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // An owner that never answers would keep xclip waiting. It is then ended, and the text
    // returned differs from an empty clipboard, so a failed comparison shows which of the two
    // happened.
    if (!xclip.waitForFinished(kPatientWaitMs)) {
        xclip.kill();
        xclip.waitForFinished();
        return QStringLiteral("(xclip got no answer)");
    }
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

// Another program takes the clipboard.
bool xclipTakesTheClipboard(QProcess *xclip)
{
    xclip->start(QStringLiteral("xclip"), {QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    if (!xclip->waitForStarted())
        return false;
    xclip->write("from another program");
    // xclip reads its input to the end before it offers the text, so the channel has to be closed.
    // Success here means that the text was handed over, not that xclip owns the clipboard yet;
    // callers wait for a sign of that.
    xclip->closeWriteChannel();
    return xclip->waitForBytesWritten(kPatientWaitMs);
}

// True once the program has ended (it may have ended already).
bool ends(QProcess &process)
{
    // The state is asked first because waitForFinished() returns false for a process that has
    // already ended.
    return process.state() == QProcess::NotRunning || process.waitForFinished(kPatientWaitMs);
}

// A clipboard manager as small as one can be: it owns CLIPBOARD_MANAGER;
// asked to save the clipboard (SAVE_TARGETS), it fetches the clipboard's
// text from its owner, takes the clipboard and serves that text from then on.
class TinyClipboardManager
{
public:
    TinyClipboardManager()
    {
        // A connection of its own keeps these events apart from those Qt reads, and lets the
        // manager answer while the test's thread is blocked waiting for a process.
        m_c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        // The window is never mapped. It is there to own the selections and to receive the fetched
        // text as a property.
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_manager = internAtom(m_c, "CLIPBOARD_MANAGER");
        m_saveTargets = internAtom(m_c, "SAVE_TARGETS");
        m_clipboard = internAtom(m_c, "CLIPBOARD");
        m_utf8 = internAtom(m_c, "UTF8_STRING");
        m_targets = internAtom(m_c, "TARGETS");
        m_property = internAtom(m_c, "KODRELL_TEST_SAVED");
        xcb_set_selection_owner(m_c, m_window, m_manager, XCB_CURRENT_TIME);
        // The manager is in place once the server has answered after it.
        std::free(xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_manager), nullptr));
        // Started last: the thread reads the atoms and the window without a lock, so they must all
        // be set before it runs.
        m_thread = std::thread([this] { serve(); });
    }
    ~TinyClipboardManager()
    {
        // The thread sees the flag after at most one short sleep and one event. It must be joined
        // before the disconnect, because it uses the connection until then.
        m_stop = true;
        m_thread.join();
        xcb_disconnect(m_c);
    }

    int saves() const { return m_saves; }

private:
    void serve()
    {
        while (!m_stop) {
            // Polls instead of blocking, since a blocked wait would not notice m_stop when no
            // event comes.
            xcb_generic_event_t *event = xcb_poll_for_event(m_c);
            if (!event) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // The top bit marks an event sent by another client. A selection owner sends its
            // SelectionNotify that way, so without the mask the reply to the fetch would match no
            // case.
            switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST: answer(*reinterpret_cast<xcb_selection_request_event_t *>(event)); break;
            case XCB_SELECTION_NOTIFY: takeOver(*reinterpret_cast<xcb_selection_notify_event_t *>(event)); break;
            default: break;
            }
            std::free(event);
        }
    }

    // Tells the requestor how its request ended: the property that holds the data, or XCB_NONE for
    // a refusal. The other fields repeat the request, so that the requestor can match the two.
    void notify(const xcb_selection_request_event_t &request, xcb_atom_t property)
    {
        xcb_selection_notify_event_t reply = {};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.time = request.time;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = property;
        xcb_send_event(m_c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&reply));
        xcb_flush(m_c);
    }

    void answer(const xcb_selection_request_event_t &request)
    {
        if (request.selection == m_manager && request.target == m_saveTargets) {
            // The request is kept, not answered yet: the clipboard's text arrives later as a
            // SelectionNotify, and takeOver() sends the answer then. There is room for one pending
            // save.
            m_saving = request;
            xcb_convert_selection(m_c, m_window, m_clipboard, m_utf8, m_property, XCB_CURRENT_TIME);
            xcb_flush(m_c);
            return;
        }
        if (request.selection != m_clipboard) {
            notify(request, XCB_NONE);
            return;
        }
        if (request.target == m_targets) {
            // A requestor asks for TARGETS to learn which forms it can have; the text is served as
            // UTF-8 only.
            const xcb_atom_t offered[] = {m_targets, m_utf8};
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32, 2,
                                offered);
        } else if (request.target == m_utf8) {
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, m_utf8, 8,
                                uint32_t(m_text.size()), m_text.data());
        } else {
            notify(request, XCB_NONE);
            return;
        }
        // Sent after the property has been written, because the requestor reads it as soon as it
        // gets this event.
        notify(request, request.property);
    }

    void takeOver(const xcb_selection_notify_event_t &fetched)
    {
        // The owner gave no text, so the save is reported as failed and the clipboard is left with
        // its owner.
        if (fetched.property == XCB_NONE) {
            notify(m_saving, XCB_NONE);
            return;
        }
        // The 1 deletes the property once it has been read to its end. The limit of 1 << 20 units
        // of four bytes is 4 MiB.
        xcb_get_property_reply_t *r = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        if (r)
            m_text.assign(static_cast<const char *>(xcb_get_property_value(r)), std::size_t(xcb_get_property_value_length(r)));
        std::free(r);
        // The order matters: the asker may exit as soon as it is told the save is done, so by then
        // the clipboard must have its new owner and the save must be counted for saves().
        xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
        ++m_saves;
        notify(m_saving, m_saving.property);
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_manager, m_saveTargets, m_clipboard, m_utf8, m_targets, m_property;
    // This and m_text are touched only by the serving thread; what both threads use while it runs,
    // m_saves and m_stop, is atomic.
    xcb_selection_request_event_t m_saving{};
    std::string m_text;
    std::atomic<int> m_saves{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class tst_Pick : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void theClipboardOutlivesTheWindow_data();
    void theClipboardOutlivesTheWindow();
    void escapeLeavesTheClipboardAlone();
    void pasteReachesTheWindowTheUserCameFrom_data();
    void pasteReachesTheWindowTheUserCameFrom();

private:
    bool startPicker(const QStringList &arguments = {});

    std::unique_ptr<TestSupport::TemporaryFolder> m_folder;
    QProcess m_picker;
};

void tst_Pick::init()
{
    // The program alone in an empty folder, its notes file beside it.
    m_folder = std::make_unique<TestSupport::TemporaryFolder>();
    const QString program = QString::fromStdString(m_folder->path()) + QStringLiteral("/kodrell-pick");
    QVERIFY(QFile::copy(QStringLiteral(KODRELL_PICK_EXECUTABLE), program));
    TestSupport::writeFileBytes(m_folder->notesPath(), TestSupport::encodeRecords(pickNotes()));
    m_picker.setProgram(program);
    // A working directory away from the program, so that the picker cannot find its notes merely
    // by looking in the current directory.
    m_picker.setWorkingDirectory(QStringLiteral("/"));
    m_picker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

void tst_Pick::cleanup()
{
    // A check that failed midway can leave the picker running. It has to be gone before its folder
    // is removed and before the next row starts it again with the same QProcess.
    if (m_picker.state() != QProcess::NotRunning) {
        m_picker.kill();
        m_picker.waitForFinished();
    }
    m_folder.reset();
}

// Started as a key binding starts it; true once its window has the focus.
bool tst_Pick::startPicker(const QStringList &arguments)
{
    m_picker.setArguments(arguments);
    m_picker.start();
    if (!m_picker.waitForStarted())
        return false;
    // The typed keys go to whichever window has the focus, so typing any earlier would miss the
    // picker.
    return QTest::qWaitFor([] { return focusIsOn(kCaption); }, kPatientWaitMs);
}

void tst_Pick::theClipboardOutlivesTheWindow_data()
{
    QTest::addColumn<bool>("managerRuns");
    QTest::newRow("no clipboard manager: kept until another program takes it") << false;
    QTest::newRow("a clipboard manager takes it over") << true;
}

// X keeps no copy of the clipboard; the text lasts as long as its owner. With a manager the picker
// may end once the text is saved; without one it must live on, windowless, and serve the text
// itself.
void tst_Pick::theClipboardOutlivesTheWindow()
{
    QFETCH(bool, managerRuns);
    std::unique_ptr<TinyClipboardManager> manager;
    if (managerRuns)
        manager = std::make_unique<TinyClipboardManager>();
    // Kodrell has the notes open meanwhile.
    NoteFile kodrell(m_folder->notesPath());
    // A false result means that the file was opened. The object lives until the function returns,
    // so the picker works throughout with the notes open elsewhere.
    QVERIFY(!kodrell.open());

    QVERIFY(startPicker());
    // Enter right after the typing: it takes the first note the search of
    // "beta" finds, whether or not the list shows it yet.
    QVERIFY(typeKeys(QStringLiteral("beta")));
    QVERIFY(pressEnter());
    QTRY_VERIFY_WITH_TIMEOUT(!windowShown(kCaption), kPatientWaitMs);

    if (managerRuns) {
        // The picker has ended before the clipboard is read, so the text that xclip gets can only
        // come from the manager.
        QVERIFY(ends(m_picker));
        QCOMPARE(m_picker.exitCode(), 0);
        QCOMPARE(manager->saves(), 1);
        QCOMPARE(clipboardSeenByXclip(), kBetaCode);
        return;
    }
    QCOMPARE(clipboardSeenByXclip(), kBetaCode);
    // It keeps running while nobody else takes the clipboard.
    QTest::qWait(500);
    QCOMPARE(m_picker.state(), QProcess::Running);
    QCOMPARE(clipboardSeenByXclip(), kBetaCode);
    QProcess other;
    QVERIFY(xclipTakesTheClipboard(&other));
    // Losing the clipboard is what ends the picker. The comparison after it shows that it did not
    // disturb the new owner's text on its way out.
    QVERIFY(ends(m_picker));
    QCOMPARE(m_picker.exitCode(), 0);
    QCOMPARE(clipboardSeenByXclip(), QStringLiteral("from another program"));
    other.kill();
    other.waitForFinished();
}

void tst_Pick::escapeLeavesTheClipboardAlone()
{
    QProcess other;
    QVERIFY(xclipTakesTheClipboard(&other));
    // Polled, because xclip takes the clipboard some time after its input has been written.
    QTRY_COMPARE_WITH_TIMEOUT(clipboardSeenByXclip(), QStringLiteral("from another program"), kPatientWaitMs);
    QVERIFY(startPicker());
    QVERIFY(typeKeys(QStringLiteral("beta")));
    X11Session::sendKey(0, 0xff1b); // Escape
    QVERIFY(ends(m_picker));
    // Leaving without a choice gives 1, where a taken note gives 0, so a caller can tell the two
    // apart.
    QCOMPARE(m_picker.exitCode(), 1);
    QCOMPARE(clipboardSeenByXclip(), QStringLiteral("from another program"));
    other.kill();
    other.waitForFinished();
}

void tst_Pick::pasteReachesTheWindowTheUserCameFrom_data()
{
    QTest::addColumn<QByteArray>("windowClass");
    // The value is two strings, each with its closing zero byte, so the length is given by hand: 6
    // + 1 + 6 + 1 = 14 here and 5 + 1 + 5 + 1 = 12 below. Without it the array would stop at the
    // first zero.
    QTest::newRow("an editor: Ctrl+V") << QByteArray("editor\0Editor\0", 14);
    QTest::newRow("a terminal: Shift+Insert") << QByteArray("xterm\0XTerm\0", 12);
}

void tst_Pick::pasteReachesTheWindowTheUserCameFrom()
{
    QFETCH(QByteArray, windowClass);
    QPlainTextEdit editor;
    editor.setWindowTitle(QStringLiteral("where the user types"));
    editor.resize(300, 200);
    editor.show();
    xcb_connection_t *c = testConnection();
    // Replaces the class that Qt gave the window, so that one editor can pose as either kind of
    // program. The flush sends the change out before the picker starts.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(editor.winId()), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(windowClass.size()), windowClass.constData());
    xcb_flush(c);
    editor.activateWindow();
    // The editor must be active before the picker starts, as that makes it the window to return
    // to.
    QVERIFY(QTest::qWaitForWindowActive(&editor, kPatientWaitMs));
    editor.insertPlainText(QStringLiteral("before: "));

    QVERIFY(startPicker({QStringLiteral("--paste")}));
    // Enter right after the typing: it takes the first note the search of
    // "beta" finds, whether or not the list shows it yet.
    QVERIFY(typeKeys(QStringLiteral("beta")));
    QVERIFY(pressEnter());
    // The exact text shows that the note came once and at the cursor, after the words already
    // there.
    QTRY_COMPARE_WITH_TIMEOUT(editor.toPlainText(), QStringLiteral("before: ") + kBetaCode, kPatientWaitMs);
    QVERIFY(editor.isActiveWindow());
}

KODRELL_X_TEST_MAIN_WITH_WINDOW_MANAGER(tst_Pick)

#include "tst_pick.moc"
