#include "ChildModes.h"

#include "Harness.h"
#include "ListBox.h"
#include "Module1.h"
#include "WinServices.h"
#include "frmList.h"
#include "frmlogo.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <vector>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kWatchdogMs = 120000;

// Leaves without tearing the windows down: only the way up to this point
// is being measured.
[[noreturn]] void ExitNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "bench child: %s\n", what);
    ExitNow(2);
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

void StartWatchdog()
{
    QTimer::singleShot(kWatchdogMs, [] { Fail("timed out"); });
}

void PrintItems(const ListBox *list)
{
    std::printf("items=%d\n", list->ListCount());
}

int RunStartup(QApplication &app)
{
    frmList *window = frmList::instance();
    ListBox *list = window->List1();
    new FirstPaintWatcher(list->viewport(), [list] {
        PrintItems(list);
        ExitNow(0);
    });
    StartWatchdog();
    if (!window->Show())
        Fail("the main window did not load");
    return app.exec();
}

// Adds up, while `timing` is on, the time spent delivering events and the
// number of passes through the event loop. Only the outermost deliveries
// count, since nested ones lie inside them.
class EventTimingApplication : public QApplication
{
public:
    EventTimingApplication(int &argc, char **argv)
        : QApplication(argc, argv)
    {
        // Every pass through the event loop that does not wait starts so.
        connect(QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::awake, this, [this] {
            if (timing)
                ++passes;
        });
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool counted = timing && m_depth == 0;
        const Clock::time_point start = Clock::now();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        if (counted)
            handlingSeconds += SecondsSince(start);
        return handled;
    }

    bool timing = false;
    double handlingSeconds = 0;
    int passes = 0;

private:
    int m_depth = 0;
};

// Turns the timing off when the splash starts to go, which ends the fill:
// the events of its unloading are not those of a yield.
class SplashHideWatcher : public QObject
{
public:
    SplashHideWatcher(QWidget *splash, EventTimingApplication &app)
        : QObject(splash)
        , m_app(app)
    {
        splash->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide)
            m_app.timing = false;
        return false;
    }

private:
    EventTimingApplication &m_app;
};

// As at start-up, the splash is shown before the fill; it is also painted
// before the timing starts, so that the figure holds what the yields cost
// while the titles are read, not the splash's first paint.
void ShowSplash(EventTimingApplication &app)
{
    new SplashHideWatcher(frmlogo::Show(), app);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// What one yield costs when there is nothing to handle.
double IdleYieldSeconds()
{
    std::vector<double> samples;
    for (int i = 0; i < 201; ++i)
        samples.push_back(TimeOnce(WinServices::DoEvents));
    return Median(samples);
}

int RunFill(EventTimingApplication &app)
{
    frmList *window = frmList::instance();
    ShowSplash(app);
    app.timing = true;
    const double seconds = TimeOnce([window] { window->Fshow(); });
    app.timing = false;
    const double yieldSeconds = app.handlingSeconds + app.passes * IdleYieldSeconds();
    std::printf("items=%d seconds=%.9f yields=%.9f passes=%d\n", window->List1()->ListCount(), seconds,
                yieldSeconds, app.passes);
    ExitNow(0);
}

void UseNotesIn(const std::string &dataDir)
{
    Module1::DataFile = Module1::PathInDirectory(dataDir, "Function.ddt");
}

} // namespace

int RunChildMode(const std::string &mode, const std::string &dataDir, int argc, char **argv)
{
    if (mode == kStartupChild) {
        QApplication app(argc, argv);
        WinServices::SetupApplication(app);
        UseNotesIn(dataDir);
        return RunStartup(app);
    }
    if (mode == kFillChild) {
        EventTimingApplication app(argc, argv);
        WinServices::SetupApplication(app);
        UseNotesIn(dataDir);
        return RunFill(app);
    }
    Fail("unknown child mode");
}

} // namespace bench
