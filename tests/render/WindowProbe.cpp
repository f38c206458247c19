/*
 * Opens one window of the application by name on a small made-up notes file, then prints a JSON
 * description of it and, if a path is given, first saves a picture. A table pairs each name with a
 * way to open the window or to raise a message box. Run starts the opener from inside the event
 * loop while a polling timer waits for the window to be exposed and settled. The description then
 * walks the visible controls and records their boxes, painted areas, text, missing characters and
 * the room their captions have and need. No verdict is passed here: whoever reads the JSON
 * compares the numbers.
 */
#include "WindowProbe.h"

#include "../ui/UiTestSupport.h"
#include "MultiLineTextBox.h"
#include "Splash.h"
#include "TemporaryFolder.h"
#include "TextBox.h"
#include "Waits.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBitmap>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace WindowProbe {

namespace {

// A small notes file with Chinese and Latin titles and code.
std::vector<Note> sampleNotes()
{
    return {
        {"窗体居中显示", "0", "Me.Left = (Screen.Width - Me.Width) / 2\r\nMe.Top = (Screen.Height - Me.Height) / 2"},
        {"取得程序所在的目录", "1",
         "Dim Folder As String\r\nFolder = App.Path\r\nIf Right(Folder, 1) <> \"\\\" Then Folder = Folder & \"\\\""},
        {"Copy a file byte for byte", "2", "FileCopy Source, Destination"},
    };
}

// What the pictures show: a collection as it looks after a while in use,
// one of its notes shown.
std::vector<Note> pictureNotes()
{
    // The order matters: pictureRow counts from zero and expects its note in sixth place, so a
    // note inserted before it changes what the pictures show.
    return {
        {"窗体居中显示", "0", "Me.Left = (Screen.Width - Me.Width) / 2\r\nMe.Top = (Screen.Height - Me.Height) / 2"},
        {"取得程序所在的目录", "2",
         "Function AppFolder() As String\r\n    AppFolder = App.Path\r\n"
         "    If Right(AppFolder, 1) <> \"\\\" Then AppFolder = AppFolder & \"\\\"\r\nEnd Function"},
        {"判断文件是否存在", "2",
         "Function FileExists(ByVal Path As String) As Boolean\r\n    On Error Resume Next\r\n"
         "    FileExists = (GetAttr(Path) And vbDirectory) = 0 And Err.Number = 0\r\nEnd Function"},
        {"文本框只允许输入数字", "1",
         "Private Sub Text1_KeyPress(KeyAscii As Integer)\r\n"
         "    If KeyAscii = vbKeyBack Then Exit Sub\r\n"
         "    If KeyAscii < vbKey0 Or KeyAscii > vbKey9 Then KeyAscii = 0\r\nEnd Sub"},
        {"按回车键跳到下一个控件", "1",
         "Private Sub Form_KeyPress(KeyAscii As Integer)\r\n    If KeyAscii = vbKeyReturn Then\r\n"
         "        SendKeys \"{TAB}\"\r\n        KeyAscii = 0\r\n    End If\r\nEnd Sub"},
        {"让窗体总在最前面", "1",
         "Private Declare Function SetWindowPos Lib \"user32\" (ByVal hWnd As Long, _\r\n"
         "    ByVal hWndInsertAfter As Long, ByVal X As Long, ByVal Y As Long, _\r\n"
         "    ByVal cx As Long, ByVal cy As Long, ByVal wFlags As Long) As Long\r\n"
         "Private Const HWND_TOPMOST = -1\r\nPrivate Const SWP_NOMOVE = &H2\r\nPrivate Const SWP_NOSIZE = &H1\r\n\r\n"
         "Private Sub Form_Load()\r\n    SetWindowPos Me.hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE Or SWP_NOSIZE\r\n"
         "End Sub"},
        {"读取 INI 文件的键值", "2",
         "Private Declare Function GetPrivateProfileString Lib \"kernel32\" Alias _\r\n"
         "    \"GetPrivateProfileStringA\" (ByVal Section As String, ByVal Key As String, _\r\n"
         "    ByVal Default As String, ByVal Value As String, ByVal Size As Long, _\r\n"
         "    ByVal FileName As String) As Long"},
        {"延时而不冻结界面", "0",
         "Dim Start As Single\r\nStart = Timer\r\nDo While Timer - Start < 2\r\n    DoEvents\r\nLoop"},
        {"复制文本到剪贴板", "0", "Clipboard.Clear\r\nClipboard.SetText Text1.Text"},
        {"打开网页或邮件地址", "2",
         "Private Declare Function ShellExecute Lib \"shell32\" Alias \"ShellExecuteA\" _\r\n"
         "    (ByVal hWnd As Long, ByVal Operation As String, ByVal File As String, _\r\n"
         "    ByVal Parameters As String, ByVal Directory As String, ByVal Show As Long) As Long"},
        {"字符串按分隔符拆分", "0",
         "Dim Parts() As String, i As Integer\r\nParts = Split(\"a,b,c\", \",\")\r\n"
         "For i = 0 To UBound(Parts)\r\n    Debug.Print Parts(i)\r\nNext"},
        {"列表框加水平滚动条", "1",
         "Private Declare Function SendMessage Lib \"user32\" Alias \"SendMessageA\" _\r\n"
         "    (ByVal hWnd As Long, ByVal Msg As Long, ByVal wParam As Long, lParam As Any) As Long\r\n"
         "Private Const LB_SETHORIZONTALEXTENT = &H194\r\n\r\n"
         "SendMessage List1.hWnd, LB_SETHORIZONTALEXTENT, 600, ByVal 0&"},
        {"Copy a file byte for byte", "2", "FileCopy Source, Destination"},
        {"取得 Windows 目录", "2",
         "Private Declare Function GetWindowsDirectory Lib \"kernel32\" Alias _\r\n"
         "    \"GetWindowsDirectoryA\" (ByVal Buffer As String, ByVal Size As Long) As Long"},
        {"播放 WAV 声音", "0",
         "Private Declare Function sndPlaySound Lib \"winmm\" Alias \"sndPlaySoundA\" _\r\n"
         "    (ByVal FileName As String, ByVal Flags As Long) As Long\r\n\r\n"
         "sndPlaySound App.Path & \"\\ding.wav\", 1"},
    };
}

// The note the pictures show: the one whose title reads
// "让窗体总在最前面".
constexpr int pictureRow = 5;

// What the caption of a button shows: "&X" underlines X, "&&" is a "&".
QString withoutMnemonic(const QString &caption)
{
    QString shown;
    // Skipping an ampersand lands on the character after it, which is then copied even if it is an
    // ampersand itself: "Save && E&xit" becomes "Save & Exit". One at the very end has nothing to
    // mark and is kept.
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption.at(i) == QLatin1Char('&') && i + 1 < caption.size())
            ++i;
        shown += caption.at(i);
    }
    return shown;
}

QJsonArray jsonSize(const QSize &size)
{
    return {size.width(), size.height()};
}

QJsonArray jsonRect(const QRect &rect)
{
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

// The room a control's caption has, and the room its text needs, in the
// control's own font, the style's margins counted.
struct CaptionRoom {
    // The caption as measured; for buttons the mnemonic markers are already taken out.
    QString text;
    // Space available, in logical pixels. The caption fits when neither side of the needed size is
    // larger than this.
    QSize room;
    QSize need;
};

// Measures a label in one of three ways: wrapped, broken at its own line feeds, or as a single
// line.
CaptionRoom labelRoom(const QLabel *label)
{
    const QFontMetrics fm = label->fontMetrics();
    const QString text = label->text();
    // The contents rectangle already leaves out the frame, but the label's own margin still has to
    // come off on all four sides.
    const QRect room =
        label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    QSize need;
    // Wrapping is tried at the width the label really has, with a height too large to matter, so a
    // shortage shows up as needed height. A single word wider than the label can still show as
    // needed width.
    if (label->wordWrap())
        need = fm.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, text).size();
    else if (text.contains(QLatin1Char('\n')))
        need = fm.size(0, text);
    else
        need = QSize(fm.horizontalAdvance(text), fm.height());
    return {text, room.size(), need};
}

CaptionRoom pushButtonRoom(const QPushButton *button)
{
    QStyleOptionButton option;
    // Fills in the button's rectangle, state and font metrics. The style works out the contents
    // area from them, so this must come before the query.
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    // A style may reserve space around a button that can become the default one, which leaves less
    // for the caption.
    if (button->autoDefault())
        option.features |= QStyleOptionButton::AutoDefaultButton;
    QStyle *style = button->style();
    QSize room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button).size();
    room.rwidth() -= style->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
    // The icon shares the row with the caption, so its width and a gap of four pixels are taken
    // off.
    if (!button->icon().isNull())
        room.rwidth() -= button->iconSize().width() + 4;
    const QFontMetrics fm = button->fontMetrics();
    // Markers aren't drawn as characters, so measuring the raw text would overstate the width
    // needed.
    const QString shown = withoutMnemonic(button->text());
    return {shown, room, QSize(fm.horizontalAdvance(shown), fm.height())};
}

// A radio button or check box: the caption beside its indicator.
CaptionRoom indicatorButtonRoom(const QAbstractButton *button, QStyle::SubElement contents)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // The style leaves the indicator and its spacing out of this rectangle. The caller must pass
    // the element that matches the button's class, radio button or check box.
    const QSize room = button->style()->subElementRect(contents, &option, button).size();
    const QFontMetrics fm = button->fontMetrics();
    const QString shown = withoutMnemonic(button->text());
    return {shown, room, QSize(fm.horizontalAdvance(shown), fm.height())};
}

// The characters of `text` that no font on the system can draw in the
// control's font family (the fallback fonts counted): they would show as
// empty boxes.
QJsonArray missingGlyphs(const QWidget *control, const QString &text)
{
    QJsonArray missing;
    const QFontMetrics fm = control->fontMetrics();
    // Going by code points keeps a character outside the basic plane whole instead of testing its
    // two surrogates separately.
    for (char32_t c : text.toUcs4()) {
        // Line breaks and tabs affect layout and need no glyph, so a font without them isn't at
        // fault.
        if (c == U'\n' || c == U'\r' || c == U'\t')
            continue;
        // Hex digits are padded to four and raised to capitals, so 窗 would be listed as U+7A97. A
        // character that occurs twice is listed twice.
        if (!fm.inFontUcs4(c))
            missing.append(QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper());
    }
    return missing;
}

// Where the control paints, in device pixels of its window: it is drawn
// alone, with its children and without the window's background, and every
// pixel it touches counts.
QJsonArray inkRects(QWidget *control)
{
    const qreal dpr = control->devicePixelRatioF();
    // The size is scaled to device pixels: a control of 100 by 20 at a ratio of 2 gets an image of
    // 200 by 40.
    QImage image(control->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    // Starting fully transparent is what lets the alpha channel tell painted pixels from untouched
    // ones.
    image.fill(Qt::transparent);
    control->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // The ratio was needed only to scale the drawing. From here on one unit is one device pixel.
    image.setDevicePixelRatio(1);
    const QRegion painted(QBitmap::fromImage(image.createAlphaMask()));
    // Moves the region from the control's own corner to its place in the window. At a ratio of 2,
    // a control at (10, 20) is shifted by (20, 40).
    const QPoint origin = control->mapTo(control->window(), QPoint(0, 0)) * dpr;
    QJsonArray rects;
    for (const QRect &r : painted.translated(origin))
        rects.append(jsonRect(r));
    return rects;
}

// Returns the text that is checked for missing glyphs. Kinds of control not listed here give an
// empty string, which yields an empty list of missing characters.
QString shownText(const QWidget *control)
{
    if (auto *label = qobject_cast<const QLabel *>(control))
        return label->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        return withoutMnemonic(button->text());
    if (auto *line = qobject_cast<const QLineEdit *>(control))
        return line->text();
    if (auto *plain = qobject_cast<const QPlainTextEdit *>(control))
        return plain->toPlainText();
    return QString();
}

bool isControl(const QWidget *w)
{
    if (!(qobject_cast<const QLabel *>(w) || qobject_cast<const QAbstractButton *>(w)
          || qobject_cast<const QAbstractScrollArea *>(w) || qobject_cast<const QLineEdit *>(w)))
        return false;
    // Parts of a compound control (a scroll area's bars, a line edit's
    // buttons) belong to it.
    for (const QWidget *p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget()) {
        // A tool button inside a line edit passes the class test above but is dropped here. The
        // climb ends at the enclosing window, so a control's own window never rules it out.
        if (qobject_cast<const QAbstractScrollArea *>(p) || qobject_cast<const QLineEdit *>(p))
            return false;
    }
    return true;
}

QJsonObject describeControl(QWidget *control)
{
    QJsonObject json;
    // Unnamed controls go by their class name, so two of them can share a name in the output.
    json[QStringLiteral("name")] = control->objectName().isEmpty()
        ? QString::fromLatin1(control->metaObject()->className())
        : control->objectName();
    json[QStringLiteral("class")] = QString::fromLatin1(control->metaObject()->className());
    // The address serves purely as an identity, to tell which controls are siblings. It means
    // nothing across runs.
    json[QStringLiteral("parent")] = QStringLiteral("%1").arg(quintptr(control->parentWidget()), 0, 16);
    // This box is in logical pixels relative to the parent, so boxes can be compared directly only
    // between siblings. The ink below is in device pixels relative to the window.
    json[QStringLiteral("box")] = jsonRect(control->geometry());
    json[QStringLiteral("ink")] = inkRects(control);

    const QString text = shownText(control);
    json[QStringLiteral("text")] = text;
    json[QStringLiteral("missingGlyphs")] = missingGlyphs(control, text);

    // Stays empty for controls without a caption to measure, such as text boxes or a button with
    // no text. The room and need entries are then missing from the JSON instead of being zero.
    std::optional<CaptionRoom> caption;
    if (auto *label = qobject_cast<QLabel *>(control); label && !label->text().isEmpty())
        caption = labelRoom(label);
    else if (auto *push = qobject_cast<QPushButton *>(control); push && !push->text().isEmpty())
        caption = pushButtonRoom(push);
    else if (auto *radio = qobject_cast<QRadioButton *>(control); radio && !radio->text().isEmpty())
        caption = indicatorButtonRoom(radio, QStyle::SE_RadioButtonContents);
    else if (auto *check = qobject_cast<QCheckBox *>(control); check && !check->text().isEmpty())
        caption = indicatorButtonRoom(check, QStyle::SE_CheckBoxContents);
    if (caption) {
        json[QStringLiteral("room")] = jsonSize(caption->room);
        json[QStringLiteral("need")] = jsonSize(caption->need);
    }
    return json;
}

QJsonObject describeWindow(QWidget *window)
{
    QJsonObject json;
    json[QStringLiteral("name")] = window->objectName();
    json[QStringLiteral("title")] = window->windowTitle();
    json[QStringLiteral("size")] = jsonSize(window->size());
    // Readers need this ratio to relate the logical boxes to the ink, which is in device pixels.
    json[QStringLiteral("devicePixelRatio")] = window->devicePixelRatioF();
    json[QStringLiteral("font")] = window->font().toString();
    json[QStringLiteral("style")] = window->style()->name();
    QJsonArray controls;
    // The search goes through all levels of nesting, so controls inside group boxes or other
    // containers are found as well.
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (w->isVisible() && isControl(w))
            controls.append(describeControl(w));
    }
    json[QStringLiteral("controls")] = controls;
    return json;
}

// The main window, filled as in use: a record shown and its scope label.
// For the checks, the widest position text there can be; for a picture, the
// position the collection gives.
QWidget *openMainWindow(MainWindow &main, bool forPicture)
{
    if (!main.start())
        return nullptr;
    // The double click below is sent to the list as user input, so the window has to be on screen
    // first. A null result tells the opener to give up.
    if (!QTest::qWaitForWindowExposed(&main, TestSupport::kPatientWaitMs))
        return nullptr;
    UiTest::DoubleClickRow(UiTest::control<ListBox>(&main, QStringLiteral("List1")), forPicture ? pictureRow : 0);
    // Set after the double click, so that showing the record can't replace the long text again.
    if (!forPicture)
        UiTest::control<QLabel>(&main, QStringLiteral("Label3"))->setText(QStringLiteral("32767/32767"));
    return &main;
}

// One row of the window table. Each row sets either open or prompt and leaves the other null; Run
// tests prompt to decide which to call and where to look for the window.
struct Opener {
    // Matched exactly, capitals included, against the window name given to Run.
    const char *name;
    // Opens the window and returns it; a prompt is opened later, from the
    // event loop, because it runs a loop of its own until it is answered.
    // Windows that the main window does not own go into `owned`.
    std::function<QWidget *(MainWindow &main, std::unique_ptr<QWidget> &owned, bool forPicture)> open;
    // Returns nothing, because the box exists only while this call is running; it is found through
    // activeMessageBox instead.
    std::function<void()> prompt;
};

QWidget *activeMessageBox()
{
    // Gives null when no modal widget is active or when it isn't a message box, and the poll in
    // Run then keeps waiting.
    return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
}

const std::vector<Opener> &openers()
{
    // Built on first use and kept until the program ends, so Run can hold an iterator into it
    // throughout.
    static const std::vector<Opener> all = {
        {"frmList", [](MainWindow &main, std::unique_ptr<QWidget> &, bool forPicture) { return openMainWindow(main, forPicture); }, nullptr},
        {"frmlogo",
         [](MainWindow &main, std::unique_ptr<QWidget> &owned, bool) -> QWidget * {
             // The main window doesn't own the splash, so it is handed to the caller; a local
             // pointer would destroy it on return, before it could be described.
             owned = std::make_unique<Splash>(main.windowIcon());
             owned->show();
             return owned.get();
         },
         nullptr},
        {"frmInORedit",
         [](MainWindow &main, std::unique_ptr<QWidget> &, bool forPicture) -> QWidget * {
             if (!openMainWindow(main, forPicture))
                 return nullptr;
             main.addNotes();
             QWidget *window = UiTest::shownWindow(QStringLiteral("frmInORedit"));
             // For the checks the new note's boxes are left as the window opened them.
             if (window && forPicture) {
                 // A note being written, so that the picture shows the boxes in use.
                 window->findChild<TextBox *>(QStringLiteral("txtBT"))->setText(QStringLiteral("取得当前登录的用户名"));
                 window->findChild<MultiLineTextBox *>(QStringLiteral("txtDM"))
                     ->setText(QStringLiteral("Private Declare Function GetUserName Lib \"advapi32\" Alias _\n"
                                              "    \"GetUserNameA\" (ByVal Buffer As String, Size As Long) As Long"));
             }
             return window;
         },
         nullptr},
        {"frmAbout",
         [](MainWindow &main, std::unique_ptr<QWidget> &, bool forPicture) -> QWidget * {
             if (!openMainWindow(main, forPicture))
                 return nullptr;
             main.showAbout();
             return UiTest::shownWindow(QStringLiteral("frmAbout"));
         },
         nullptr},
        {"frmFind",
         [](MainWindow &main, std::unique_ptr<QWidget> &, bool forPicture) -> QWidget * {
             if (!openMainWindow(main, forPicture))
                 return nullptr;
             main.findNotes();
             QWidget *window = UiTest::shownWindow(QStringLiteral("frmFind"));
             if (!window)
                 return nullptr;
             // A search that found a note, then the widest count there can be.
             window->findChild<TextBox *>(QStringLiteral("txtFind"))->setText(QStringLiteral("Width"));
             auto *count = window->findChild<QLabel *>(QStringLiteral("lblFound"));
             // The search reports its count later, from the event loop. Waiting for it first keeps
             // that result from overwriting the text set next, and if no count appears in time the
             // opener fails.
             if (!QTest::qWaitFor([count] { return !count->text().isEmpty(); }, TestSupport::kPatientWaitMs))
                 return nullptr;
             count->setText(QStringLiteral("找到 32767 条记录"));
             return window;
         },
         nullptr},
        {"MsgBox(35)", nullptr,
         [] {
             // Doesn't return until the box is closed, which the poll in Run does. The answer is
             // of no interest here and is dropped.
             WindowServices::ask(QStringLiteral("内容已经改变,要保存吗?"),
                                 WindowServices::MessageStyle::YesNoCancelQuestion, QStringLiteral("警告"));
         }},
        {"MsgBox(33)", nullptr,
         [] {
             WindowServices::ask(QStringLiteral("删除记录：32767；吗？(不可恢复)"),
                                 WindowServices::MessageStyle::OkCancelQuestion, QStringLiteral("严重警告"));
         }},
    };
    return all;
}

// The window with the frame that a window manager drew around it.
QImage pictureOf(QWidget *window)
{
    QScreen *screen = window->screen();
    const QRect frame = window->frameGeometry();
    // Window 0 stands for the whole screen, so the area inside the frame rectangle is cut out of
    // it, decoration included.
    const QPixmap shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    // Some platforms refuse to grab the screen and give a null pixmap. The window then paints
    // itself into the picture, without its frame.
    return shot.isNull() ? window->grab().toImage() : shot.toImage();
}

} // namespace

QStringList WindowNames()
{
    QStringList names;
    for (const Opener &o : openers())
        names << QString::fromLatin1(o.name);
    return names;
}

// Returns 0 once the description is written, 2 for an unknown name, and 1 when the window didn't
// open or the picture couldn't be saved.
int Run(int argc, char *argv[], const QString &windowName, const QString &grabPath)
{
    QApplication app(argc, argv);
    WindowServices::setupApplication(app);

    const auto found = std::find_if(openers().begin(), openers().end(),
                                    [&](const Opener &o) { return windowName == QLatin1String(o.name); });
    if (found == openers().end()) {
        std::fprintf(stderr, "unknown window %s; known: %s\n", qPrintable(windowName),
                     qPrintable(WindowNames().join(QLatin1String(", "))));
        return 2;
    }

    // A grab path also changes the content: the larger collection is used and the openers leave
    // the window looking as it does in use.
    const bool forPicture = !grabPath.isEmpty();
    // Declared before the program, so that the folder is destroyed after it and the notes file
    // stays in place while the program runs.
    TestSupport::TemporaryFolder folder("probe");
    TestSupport::writeFileBytes(folder.notesPath(), TestSupport::encodeRecords(forPicture ? pictureNotes() : sampleNotes()));

    UiTest::Program program(folder.notesPath());
    std::unique_ptr<QWidget> owned;
    QWidget *window = nullptr;
    // Assumes failure until the description has been written.
    int exitCode = 1;
    // Counts the rounds in which the target was exposed; rounds spent waiting for it to appear
    // don't count.
    int settled = 0;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The openers run event loops of their own while they wait, so this can fire before open
        // has returned. The window is still null then, and the round is skipped.
        QWidget *target = found->prompt ? activeMessageBox() : window;
        if (!target || !target->windowHandle() || !target->windowHandle()->isExposed())
            return;
        // A few rounds for the window manager to frame the window and for
        // the first paint to finish.
        if (++settled < (forPicture ? 25 : 3))
            return;
        poll.stop();
        // The picture comes first; if it can't be saved, no JSON is written and the exit code
        // stays 1.
        if (forPicture && !pictureOf(target).save(grabPath)) {
            std::fprintf(stderr, "cannot save %s\n", qPrintable(grabPath));
        } else {
            // The compact form has no line breaks, so the output is one line, ended by the newline
            // below.
            const QByteArray json = QJsonDocument(describeWindow(target)).toJson(QJsonDocument::Compact);
            std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
            std::fputc('\n', stdout);
            exitCode = 0;
        }
        // Closing the box ends the loop it runs, so that the blocked prompt call can return.
        if (found->prompt)
            target->close();
        QCoreApplication::exit(exitCode);
    });
    // Limits the whole run, so a window that is never exposed ends with an error instead of
    // hanging. After a normal finish the event loop is gone and this doesn't fire.
    QTimer::singleShot(TestSupport::kPatientWaitMs, [&] {
        std::fprintf(stderr, "%s did not open\n", qPrintable(windowName));
        QCoreApplication::exit(1);
    });

    // A zero delay puts this off until the event loop is running; an exit requested before that
    // would have no effect.
    QTimer::singleShot(0, [&] {
        // Must start before the prompt, which blocks: the poll is what finds and closes the box,
        // from within the box's own loop.
        poll.start();
        if (found->prompt) {
            found->prompt();
        } else {
            window = found->open(*program.window, owned, forPicture);
            if (!window) {
                std::fprintf(stderr, "%s did not open\n", qPrintable(windowName));
                QCoreApplication::exit(1);
            }
        }
    });
    const int result = app.exec();
    std::fflush(stdout);
    // The loop can also end with 0 by another route, such as the last window closing. In that case
    // exitCode still reports failure unless the description was written.
    return result == 0 ? exitCode : result;
}

} // namespace WindowProbe
