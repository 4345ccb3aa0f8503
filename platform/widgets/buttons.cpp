// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/window.h"

#include "platform/draw.h"
#include "platform/widgets/window_parts.h"

#include <QAbstractButton>
#include <QImage>
#include <QPainter>
#include <QPaintEvent>

namespace platform {
namespace {

using namespace parts;

// A push or toggle button that shows a drawn face inside a one-pixel edge. A face
// made by a FaceMaker is drawn again when the button's device pixel ratio changes.
class FaceButton : public QAbstractButton {
public:
    // With fixed images maker_ stays null, so matchRatio returns at once and these images are
    // kept. A null pressedFace is allowed: face is then painted in both states.
    FaceButton(QWidget* parent, const QImage& face, const QImage& pressedFace)
        : QAbstractButton(parent), face_(face), pressedFace_(pressedFace)
    {
        setFocusPolicy(Qt::StrongFocus);
    }
    // No image exists yet: face_ stays null until the first paint, when matchRatio calls maker. A
    // pressedFaceNo below 0 means there is no pressed face.
    FaceButton(QWidget* parent, FaceMaker maker, int faceNo, int pressedFaceNo)
        : QAbstractButton(parent), maker_(maker), faceNo_(faceNo), pressedFaceNo_(pressedFaceNo)
    {
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Has to come before img is bound below, since it may replace both images.
        matchRatio();
        QPainter p(this);
        const QRect r = rect();
        p.fillRect(r, Qt::black);
        // Holding the button down does not select the pressed face; that only shifts the image and
        // turns the edge.
        const QImage& img = (isCheckable() && isChecked() && !pressedFace_.isNull()) ? pressedFace_ : face_;
        const int shift = isDown() ? 1 : 0;
        // Logical pixels, to match rect(): an image 64 pixels wide at ratio 2 counts as 32, so in
        // a button 40 wide it starts at (40 - 32) / 2 = 4, or at 5 while held down.
        const QSize size = img.deviceIndependentSize().toSize();
        p.drawImage(QPointF((r.width() - size.width()) / 2 + shift, (r.height() - size.height()) / 2 + shift), img);
        // edge, one logical pixel: raised, sunken while held down or pressed in
        const bool sunken = isDown() || (isCheckable() && isChecked());
        const QColor light(160, 160, 160), dark(64, 64, 64);
        const QColor topLeft = sunken ? dark : light, bottomRight = sunken ? light : dark;
        p.fillRect(QRect(0, 0, r.width(), 1), topLeft);
        p.fillRect(QRect(0, 0, 1, r.height()), topLeft);
        // Bottom and right are filled last, so their colour wins in the two corners they share
        // with the top and left lines.
        p.fillRect(QRect(0, r.height() - 1, r.width(), 1), bottomRight);
        p.fillRect(QRect(r.width() - 1, 0, 1, r.height()), bottomRight);
        if (hasFocus()) {
            QPen pen(QColor(255, 0, 0), 1);
            pen.setStyle(Qt::DotLine);
            p.setPen(pen);
            // A one-pixel outline reaches one pixel past the rectangle's width: 40 wide gives 35
            // here and covers columns 2 to 37, leaving two free on either side.
            p.drawRect(r.adjusted(2, 2, -3, -3));
        }
    }

private:
    void matchRatio()
    {
        const qreal ratio = devicePixelRatioF();
        if (!maker_ || (!face_.isNull() && face_.devicePixelRatio() == ratio))
            return;
        // The null test lets the very first face through even during a frame, as there is no old
        // one to show.
        if (drawingOpen() && !face_.isNull())
            return;  // a board frame is being drawn: keep the old face until the next paint
        face_ = maker_(faceNo_, ratio);
        // Always remade together with face_, because only the ratio of face_ is tested above.
        pressedFace_ = pressedFaceNo_ >= 0 ? maker_(pressedFaceNo_, ratio) : QImage();
    }

    QImage face_;
    QImage pressedFace_;
    FaceMaker maker_ = nullptr;
    int faceNo_ = -1;
    int pressedFaceNo_ = -1;
};

}  // namespace

void createImageButton(int no, int x, int y, int w, int h, const QImage& face)
{
    auto* button = new FaceButton(mainWindow, face, QImage());
    // The number is captured by value because the click comes long after this call returns;
    // waitEvent later hands it out with the code.
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void createToggleButton(int no, int x, int y, int w, int h, const QImage& face, const QImage& pressedFace)
{
    auto* button = new FaceButton(mainWindow, face, pressedFace);
    button->setCheckable(true);
    // Qt changes the checked state before it emits clicked, so toggleDown already gives the new
    // state when this event is read.
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void createImageButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo)
{
    auto* button = new FaceButton(mainWindow, maker, faceNo, -1);
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void createToggleButton(int no, int x, int y, int w, int h, FaceMaker maker, int faceNo, int pressedFaceNo)
{
    auto* button = new FaceButton(mainWindow, maker, faceNo, pressedFaceNo);
    button->setCheckable(true);
    QObject::connect(button, &QAbstractButton::clicked, button, [no] { push(widgetEventCode, no); });
    place(no, button, x, y, w, h);
}

void setToggleDown(int no, bool down)
{
    // A missing widget or one that is not a button gives null and is ignored. setChecked does not
    // emit clicked, so no event is queued for a change made here.
    if (auto* b = dynamic_cast<QAbstractButton*>(widget(no))) {
        b->setChecked(down);
        b->update();
    }
}

bool toggleDown(int no)
{
    auto* b = dynamic_cast<QAbstractButton*>(widget(no));
    return b && b->isChecked();
}

}  // namespace platform
