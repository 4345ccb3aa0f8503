// SPDX-License-Identifier: GPL-3.0-or-later
// Anchor for idle CPU: a naive Qt window that repaints a 310 x 370 image 61 times a
// second (a precise timer against an absolute deadline; each frame refills the image
// with the next colour, then update() and a plain drawImage in paintEvent).
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace {

constexpr qint64 framePeriodNs = 1'000'000'000LL / 61;

class Window : public QWidget {
public:
    Window() : image_(310, 370, QImage::Format_RGB32)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        clock_.start();
        tick();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.drawImage(1, 1, image_);
    }

private:
    void tick()
    {
        ++frame_;
        image_.fill(QColor(frame_ % 64, (frame_ / 4) % 16, 0));
        update();
        const qint64 next = frame_ * framePeriodNs;
        timer_.start(static_cast<int>(std::max<qint64>(0, (next - clock_.nsecsElapsed()) / 1'000'000)));
    }

    QImage image_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 frame_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Window w;
    w.setWindowTitle(QStringLiteral("Brindle anchor: 61 Hz"));
    w.setFixedSize(312, 372);
    w.show();
    return app.exec();
}
