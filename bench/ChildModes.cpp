#include "ChildModes.h"

#include "FileOps.h"
#include "FindWindow.h"
#include "Harness.h"
#include "MainWindow.h"
#include "NoteFile.h"
#include "WindowServices.h"

#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr int kWatchdogMs = 120000;
const char *const kTitleListName = "List1";
const char *const kSplashName = "frmlogo";

// Leaves without tearing the windows down: only the way up to this point
// is being measured.
[[noreturn]] void exitNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench child: %s\n", what);
    exitNow(2);
}

// Calls `painted` once, as soon as the first paint of the widget is done.
class FirstPaintWatcher : public QObject
{
public:
    FirstPaintWatcher(QWidget *widget, std::function<void()> painted)
        : QObject(widget)
        , m_painted(std::move(painted))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // Queued, so that it runs once this paint has been handled.
            QTimer::singleShot(0, this, m_painted);
        }
        return false;
    }

private:
    std::function<void()> m_painted;
    bool m_seen = false;
};

void startWatchdog()
{
    QTimer::singleShot(kWatchdogMs, [] { fail("timed out"); });
}

QAbstractItemView *titleListOf(QWidget *window)
{
    auto *list = window->findChild<QAbstractItemView *>(QString::fromLatin1(kTitleListName));
    if (!list)
        fail("the main window has no title list");
    return list;
}

int itemCount(const QAbstractItemView *list)
{
    return list->model() ? list->model()->rowCount() : 0;
}

int runStartup(QApplication &app, NoteFile &notes)
{
    MainWindow window(notes);
    QAbstractItemView *list = titleListOf(&window);
    new FirstPaintWatcher(list->viewport(), [list] {
        std::printf("items=%d\n", itemCount(list));
        exitNow(0);
    });
    startWatchdog();
    if (!window.start())
        fail("the main window did not load");
    return app.exec();
}

// Times the fill, from the splash's appearance to its going, and adds up
// the time spent delivering events and the passes through the event loop
// meanwhile. Only the outermost deliveries count, since nested ones lie
// inside them. Deliveries that reach the splash are set apart: making the
// splash appear is not part of the fill, and the figure is what the yields
// cost while the titles are read.
class FillTimingApplication : public QApplication
{
public:
    FillTimingApplication(int &argc, char **argv)
        : QApplication(argc, argv)
    {
        // Every pass through the event loop that does not wait starts so.
        connect(QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::awake, this, [this] {
            if (m_timing)
                ++passes;
        });
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        noteSplashEvent(receiver, event);
        const bool outermost = m_depth == 0;
        if (outermost)
            m_reachesSplash = false;
        m_reachesSplash = m_reachesSplash || isSplash(receiver);
        const Clock::time_point start = Clock::now();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        if (outermost && m_timing) {
            const double seconds = secondsSince(start);
            handlingSeconds += seconds;
            if (m_reachesSplash)
                splashSeconds += seconds;
        }
        return handled;
    }

    double fillSeconds = 0;
    double handlingSeconds = 0;
    double splashSeconds = 0; // of handlingSeconds, in deliveries that reached the splash
    int passes = 0;

private:
    bool isSplash(const QObject *object) const
    {
        if (!m_splash)
            return false;
        if (object->isWindowType())
            return object == static_cast<const QObject *>(m_splash->windowHandle());
        return object->isWidgetType() && static_cast<const QWidget *>(object)->window() == m_splash;
    }

    void noteSplashEvent(QObject *receiver, QEvent *event)
    {
        if (!receiver->isWidgetType())
            return;
        auto *widget = static_cast<QWidget *>(receiver);
        if (event->type() == QEvent::Show && !m_splash && widget->objectName() == QLatin1String(kSplashName)) {
            m_splash = widget;
            m_timing = true;
            m_fillStart = Clock::now();
        } else if (event->type() == QEvent::Hide && m_timing && widget == m_splash) {
            m_timing = false;
            fillSeconds = secondsSince(m_fillStart);
        }
    }

    int m_depth = 0;
    bool m_timing = false;
    bool m_reachesSplash = false;
    QPointer<QWidget> m_splash;
    Clock::time_point m_fillStart;
};

// What one pass of the event loop costs when there is nothing to handle,
// made as the program's yields make it.
double idleYieldSeconds()
{
    std::vector<double> samples;
    for (int i = 0; i < 201; ++i)
        samples.push_back(timeOnce([] { QCoreApplication::processEvents(QEventLoop::AllEvents); }));
    return median(samples);
}

int runFill(FillTimingApplication &app, NoteFile &notes)
{
    MainWindow window(notes);
    // What making the window posted (its polish) is handled at its show
    // whether or not the fill yields: it is done before the timing.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    startWatchdog();
    if (!window.start())
        fail("the main window did not load");
    if (app.fillSeconds == 0)
        fail("no splash was shown");
    const double seconds = app.fillSeconds - app.splashSeconds;
    const double yieldSeconds = app.handlingSeconds - app.splashSeconds + app.passes * idleYieldSeconds();
    std::printf("items=%d seconds=%.9f yields=%.9f passes=%d\n", itemCount(titleListOf(&window)), seconds, yieldSeconds,
                app.passes);
    exitNow(0);
}

// Notes the longest outermost event delivery while `timing` is set.
class EventTimingApplication : public QApplication
{
public:
    EventTimingApplication(int &argc, char **argv)
        : QApplication(argc, argv)
    {}

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool outermost = m_depth == 0;
        const Clock::time_point start = Clock::now();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        if (outermost && timing)
            longestSeconds = std::max(longestSeconds, secondsSince(start));
        return handled;
    }

    bool timing = false;
    double longestSeconds = 0;

private:
    int m_depth = 0;
};

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The handling time of one key press and its release, as the window
// system delivers them to the focused box.
double pressKey(QWidget *box, Qt::Key key, const QString &text)
{
    return timeOnce([&] {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QApplication::sendEvent(box, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QApplication::sendEvent(box, &release);
    });
}

Qt::Key keyOfLetter(char c)
{
    return Qt::Key(Qt::Key_A + (c | 0x20) - 'a');
}

int runTyping(EventTimingApplication &app, QWidget &window, const char *boxName, const char *countName)
{
    constexpr int kKeyGapMs = 40; // a quick typist
    constexpr int kRounds = 5;
    startWatchdog();
    auto *box = window.findChild<QLineEdit *>(QString::fromLatin1(boxName));
    auto *count = window.findChild<QLabel *>(QString::fromLatin1(countName));
    if (!box || !count)
        fail("the window has no search box or count label by those names");
    box->setFocus();

    // A first search builds the matcher's character table.
    const auto typeLetter = [box](char c) { return pressKey(box, keyOfLetter(c), QString(QLatin1Char(c))); };
    const auto takeBack = [box] { return pressKey(box, Qt::Key_Backspace, QStringLiteral("\b")); };
    typeLetter('S');
    while (count->text().isEmpty())
        runEventLoopFor(10);
    takeBack();

    std::vector<double> keys;
    app.timing = true;
    for (int round = 0; round < kRounds; ++round) {
        for (const std::string word : {"Sub", "Winsock"}) {
            for (char c : word) {
                keys.push_back(typeLetter(c));
                runEventLoopFor(kKeyGapMs);
            }
            for (std::size_t i = 0; i < word.size(); ++i) {
                keys.push_back(takeBack());
                runEventLoopFor(kKeyGapMs);
            }
        }
    }
    app.timing = false;
    std::sort(keys.begin(), keys.end());
    std::printf("keys=%zu median=%.9f slowest=%.9f event=%.9f\n", keys.size(), keys[keys.size() / 2], keys.back(),
                app.longestSeconds);
    std::fflush(stdout);
    return 0;
}

} // namespace

int runTypingChild(const std::string &notesFolder, int argc, char **argv, const SearchWindowMaker &make,
                   const char *boxName, const char *countName)
{
    EventTimingApplication app(argc, argv);
    WindowServices::setupApplication(app);
    const std::unique_ptr<QWidget> window = make(FileOps::pathInDirectory(notesFolder, NoteFile::kNotesName));
    return runTyping(app, *window, boxName, countName);
}

int runChildMode(const std::string &mode, const std::string &notesFolder, int argc, char **argv)
{
    NoteFile notes(FileOps::pathInDirectory(notesFolder, NoteFile::kNotesName));
    if (mode == kStartupChild) {
        QApplication app(argc, argv);
        WindowServices::setupApplication(app);
        return runStartup(app, notes);
    }
    if (mode == kFillChild) {
        FillTimingApplication app(argc, argv);
        WindowServices::setupApplication(app);
        return runFill(app, notes);
    }
    if (mode == kTypingChild) {
        return runTypingChild(notesFolder, argc, argv, [](const std::string &notesPath) {
            NoteFile notes(notesPath);
            auto window = std::make_unique<FindWindow>(notes);
            window->show();
            return std::unique_ptr<QWidget>(std::move(window));
        }, "txtFind", "lblFound");
    }
    fail("unknown child mode");
}

} // namespace bench
