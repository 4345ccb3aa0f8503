// SPDX-License-Identifier: GPL-3.0-or-later
// Anchor for start-up: a bare Qt window of the game's size that draws one line of text.
// Writes the CLOCK_MONOTONIC ns of its first presented frame to $SUMSPRINT_FRAME_TRACE
// (%p: the process id), like the game's frame trace.
#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

FILE* trace = nullptr;

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        p.setPen(Qt::red);
        p.drawText(20, 40, QStringLiteral("Brindle's SumSprint 1.1"));
        // The time is taken once the event that painted (an expose or an update
        // request) has flushed the frame to the window.
        if (trace)
            QMetaObject::invokeMethod(this, [] { recordFirstFrame(); }, Qt::QueuedConnection);
    }

private:
    static void recordFirstFrame()
    {
        if (!trace)
            return;
        std::fprintf(trace, "%lld\n", nowNs());
        std::fclose(trace);
        trace = nullptr;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (const char* name = std::getenv("SUMSPRINT_FRAME_TRACE")) {
        std::string path = name;
        if (const auto at = path.find("%p"); at != std::string::npos)
            path.replace(at, 2, std::to_string(getpid()));
        trace = std::fopen(path.c_str(), "we");
    }
    QApplication app(argc, argv);
    Window w;
    w.setWindowTitle(QStringLiteral("Brindle anchor: text"));
    w.setFixedSize(312, 372);
    w.show();
    return app.exec();
}
