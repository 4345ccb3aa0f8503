// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/window.h"

#include "platform/draw.h"
#include "platform/widgets/topview.h"
#include "platform/widgets/window_parts.h"

#include <QApplication>
#include <QIcon>
#include <QLineEdit>
#include <QScreen>
#include <QValidator>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

namespace platform {
namespace {

// Refuses any character that has no single-byte Windows-1252 form.
class Cp1252Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        return representableInCp1252(input) ? Acceptable : Invalid;
    }
};

// While the toolkit starts: its messages are held back; when it cannot start (no
// display) the program ends at once with exit code 0 and one line on stderr, instead
// of the toolkit's abort.
QtMessageHandler previousHandler = nullptr;
std::vector<std::pair<QtMsgType, std::pair<QMessageLogContext*, QString>>>* heldMessages = nullptr;

void startUpMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fputs("sumsprint: no display to open the window on; ending\n", stderr);
        std::fflush(stderr);
        _exit(0);
    }
    auto* copy = new QMessageLogContext(context.file, context.line, context.function, context.category);
    heldMessages->push_back({type, {copy, message}});
}

int nameFieldWidgetNo = -1;  // the number createNameField was given
std::map<int, QWidget*> widgets;

}  // namespace

namespace parts {

QApplication* app = nullptr;
QWidget* mainWindow = nullptr;

QWidget* widget(int no)
{
    const auto it = widgets.find(no);
    return it == widgets.end() ? nullptr : it->second;
}

void place(int no, QWidget* w, int x, int y, int width, int height)
{
    w->setGeometry(x, y, width, height);
    w->show();
    widgets[no] = w;
}

}  // namespace parts

using namespace parts;

void startWindowing(int& argc, char** argv)
{
    if (app)
        return;
    openFrameTrace();
    heldMessages = new std::vector<std::pair<QtMsgType, std::pair<QMessageLogContext*, QString>>>;
    previousHandler = qInstallMessageHandler(startUpMessages);
    app = new QApplication(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (auto& [type, held] : *heldMessages) {
        if (previousHandler)
            previousHandler(type, *held.first, held.second);
        else
            std::fprintf(stderr, "%s\n", qPrintable(held.second));
        delete held.first;
    }
    delete heldMessages;
    heldMessages = nullptr;
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.brindlegames.SumSprint"));
    startEventQueue();
    QApplication::setQuitOnLastWindowClosed(false);
}

bool openMainWindow(const std::string& title, int clientWidth, int clientHeight)
{
    if (!app)
        return false;
    setClosing(false);
    forgetPointer();
    mainWindow = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                                          | Qt::WindowCloseButtonHint);
    mainWindow->setWindowTitle(fromCp1252(title));
    // Growing and widening repaint only the strip that a step uncovers.
    mainWindow->setAttribute(Qt::WA_StaticContents);
    mainWindow->setFixedSize(clientWidth, clientHeight);
    // The window itself holds the keyboard focus until Tab or the program moves it:
    // activating a window gives the focus back to its focus child, and without one
    // to the first widget in the Tab chain (the hidden name field). Keys sent to the
    // window go nowhere.
    mainWindow->setFocusPolicy(Qt::NoFocus);
    mainWindow->setFocus(Qt::OtherFocusReason);
    mainWindow->winId();  // creates the native window so its events can be tapped
    if (!mainWindow->windowHandle())
        return false;
    tapMainWindowEvents();

    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, clientWidth, clientHeight);
    mainWindow->move(area.x() + (area.width() - clientWidth) / 2, area.y() + (area.height() - clientHeight) / 2);
    mainWindow->show();
    // Centre the whole window, frame included, once the frame is known.
    QCoreApplication::processEvents();
    QSize frame = mainWindow->frameGeometry().size();
    frame = frame.boundedTo(area.size());
    mainWindow->move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
    return true;
}

void setWindowBackground(std::uint32_t colour)
{
    if (!mainWindow)
        return;
    QPalette pal = mainWindow->palette();
    pal.setColor(QPalette::Window, QColor(redOf(colour), greenOf(colour), blueOf(colour)));
    mainWindow->setPalette(pal);
    mainWindow->setAutoFillBackground(true);
}

void setWindowIcons(const char* smallResource, const char* largeResource)
{
    QIcon icon;
    icon.addFile(QString::fromLatin1(smallResource), QSize(16, 16));
    icon.addFile(QString::fromLatin1(largeResource), QSize(32, 32));
    if (mainWindow)
        mainWindow->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
}

void createNameField(int no, int x, int y, int w, int h, const std::string& text, std::uint32_t textColour,
                     std::uint32_t backgroundColour, int maxChars)
{
    auto* field = new QLineEdit(mainWindow);
    field->setValidator(new Cp1252Validator(field));
    field->setMaxLength(maxChars);
    field->setText(fromCp1252(text));
    field->setFont(font(Font::small));
    field->setFrame(true);
    QPalette pal = field->palette();
    pal.setColor(QPalette::Text, QColor(redOf(textColour), greenOf(textColour), blueOf(textColour)));
    pal.setColor(QPalette::Base, QColor(redOf(backgroundColour), greenOf(backgroundColour), blueOf(backgroundColour)));
    field->setPalette(pal);
    field->setFocusPolicy(Qt::StrongFocus);
    QObject::connect(field, &QLineEdit::textChanged, field, [no] { push(widgetEventCode, no); });
    place(no, field, x, y, w, h);
    nameFieldWidgetNo = no;
}

void createHtmlView(int no, int x, int y, int w, int h)
{
    auto* view = new TopListView(mainWindow);
    place(no, view, x, y, w, h);
}

void setTabOrder(const int* numbers, int count)
{
    for (int i = 0; i + 1 < count; ++i) {
        QWidget* a = widget(numbers[i]);
        QWidget* b = widget(numbers[i + 1]);
        if (a && b)
            QWidget::setTabOrder(a, b);
    }
}

int clientWidth() { return mainWindow ? mainWindow->width() : 0; }
int clientHeight() { return mainWindow ? mainWindow->height() : 0; }
int windowX() { return mainWindow ? mainWindow->pos().x() : 0; }
int windowY() { return mainWindow ? mainWindow->pos().y() : 0; }

void setWindowGeometry(int frameX, int frameY, int clientW, int clientH)
{
    if (!mainWindow)
        return;
    if (mainWindow->width() != clientW || mainWindow->height() != clientH)
        mainWindow->setFixedSize(clientW, clientH);
    if (mainWindow->pos() != QPoint(frameX, frameY))
        mainWindow->move(frameX, frameY);
}

void focusWidget(int no)
{
    if (QWidget* w = widget(no))
        w->setFocus(Qt::OtherFocusReason);
}

bool widgetHasFocus(int no)
{
    QWidget* w = widget(no);
    return w && w->hasFocus();
}

std::string nameFieldText()
{
    auto* field = dynamic_cast<QLineEdit*>(widget(nameFieldWidgetNo));
    return field ? toCp1252(field->text()) : std::string();
}

void showPage(int no, const std::string& path)
{
    if (auto* view = dynamic_cast<TopListView*>(widget(no)))
        view->showFile(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())));
}

void closeMainWindow()
{
    if (!mainWindow)
        return;
    setClosing(true);
    mainWindow->close();
    delete mainWindow;
    mainWindow = nullptr;
    forgetBoardSurface();
    widgets.clear();
    clearEvents();
}

void stopWindowing()
{
    closeMainWindow();
    unloadFonts();
    stopEventQueue();
    delete app;
    app = nullptr;
    closeFrameTrace();
}

QWidget* widgetForTest(int no) { return widget(no); }
QWidget* mainWindowForTest() { return mainWindow; }

}  // namespace platform
