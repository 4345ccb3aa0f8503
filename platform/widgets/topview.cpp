// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/topview.h"

#include "pages/pageclean.h"
#include "platform/widgets/download.h"
#include "platform/widgets/local_pages.h"
#include "platform/draw.h"
#include "platform/widgets/scrollbars.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPaintEvent>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTextDocument>
#include <QTextFrame>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t maxImageBytes = 1024 * 1024;
constexpr int maxImageSide = 4096;  // pixels, either way
// A local page is the answer (at most downloadMaxBytes) and its closing line.
constexpr std::size_t maxPageBytes = platform::downloadMaxBytes + 4096;
// A drawn strip reaches this many views' heights around the part in sight, and the view
// asks for the next one when less than a quarter of its height is left beyond that part.
constexpr int stripViews = 3;
constexpr int stripWidthViews = 2;
constexpr int scrollLinePx = 20;
constexpr std::chrono::milliseconds workerRetry{10};

// The canonical path of a regular file inside the cache folder, else empty.
QString imageFileInCache(const CacheFolder& folder, const QString& path)
{
    if (!folder.usable)
        return {};
    char* folderReal = realpath(folder.path.c_str(), nullptr);
    char* fileReal = realpath(path.toLocal8Bit().constData(), nullptr);
    QString result;
    if (folderReal && fileReal) {
        const std::string inside = std::string(folderReal) + "/";
        if (std::string_view(fileReal).substr(0, inside.size()) == inside)
            result = QString::fromLocal8Bit(fileReal);
    }
    std::free(folderReal);
    std::free(fileReal);
    return result;
}

QImage loadImage(const CacheFolder& folder, const QString& path)
{
    const QString file = imageFileInCache(folder, path);
    if (file.isEmpty())
        return {};
    const std::optional<std::string> bytes = readFileBounded(file.toStdString(), maxImageBytes + 1);
    if (!bytes || bytes->size() > maxImageBytes)
        return {};
    QByteArray data(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxImageSide || size.height() > maxImageSide)
        return {};
    return reader.read();
}

// The images of one page, answered once each (missing ones too), shared by the view and
// the worker's document. The cache folder is looked up on the window's thread when the
// page is asked for (the environment is not read on a worker).
struct ImageCache {
    CacheFolder folder;
    std::mutex mutex;
    QHash<QUrl, QVariant> images;
};

QVariant pageResource(ImageCache& cache, const QUrl& base, int type, const QUrl& name)
{
    // Never an empty variant: with one, the document reads the file itself, unbounded.
    if (type != QTextDocument::ImageResource)
        return QByteArray();  // pages come only through showFile; no linked documents
    const QUrl url = base.resolved(name);
    {
        const std::lock_guard lock(cache.mutex);
        if (const auto it = cache.images.constFind(url); it != cache.images.constEnd())
            return *it;
    }
    const QVariant loaded = url.isLocalFile() ? loadImage(cache.folder, url.toLocalFile()) : QImage();
    const std::lock_guard lock(cache.mutex);
    return *cache.images.insert(url, cache.images.value(url, loaded));  // the first answer stays
}

class PageDocument : public QTextDocument {
public:
    explicit PageDocument(std::shared_ptr<ImageCache> images) : images_(std::move(images)) {}

protected:
    QVariant loadResource(int type, const QUrl& name) override { return pageResource(*images_, baseUrl(), type, name); }

private:
    std::shared_ptr<ImageCache> images_;
};

using Colours = std::array<QRgb, QPalette::NColorRoles>;

Colours coloursOf(const QPalette& palette)
{
    Colours c{};
    for (int role = 0; role < QPalette::NColorRoles; ++role)
        c[static_cast<std::size_t>(role)] = palette.color(QPalette::Active, static_cast<QPalette::ColorRole>(role)).rgba();
    return c;
}

QPalette paletteOf(const Colours& colours)
{
    QPalette palette;
    for (int role = 0; role < QPalette::NColorRoles; ++role)
        palette.setColor(static_cast<QPalette::ColorRole>(role), QColor::fromRgba(colours[static_cast<std::size_t>(role)]));
    return palette;
}

// The colour behind the page: its body's, else the view's base.
QColor backgroundOf(const QTextDocument& document, const QPalette& palette)
{
    const QBrush brush = document.rootFrame()->frameFormat().background();
    return brush.style() == Qt::NoBrush ? palette.color(QPalette::Base) : brush.color();
}

void drawDocument(QPainter& painter, const QTextDocument& document, const QPalette& palette, const QRect& clip)
{
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette;
    context.clip = clip;
    painter.setClipRect(clip);
    document.documentLayout()->draw(&painter, context);
}

// The worker threads and their pages, on the window's thread only. A finished one is
// deleted at the next start or wait.
struct Worker {
    QThread* thread;
    std::shared_ptr<PageJob> job;
};
std::vector<Worker> workers;

void reapWorkers()
{
    std::erase_if(workers, [](const Worker& w) {
        if (!w.thread->isFinished())
            return false;
        w.thread->wait();
        delete w.thread;
        return true;
    });
}

// At the application's or the program's end: every page is given up, and the end waits
// for the workers a while, as Qt's data they read is freed after this.
void endWorkersAtExit()
{
    giveUpPages();
    finishPageWorkers(pageWorkersEndWait);
}

PagePreparer preparerForTest;  // window's thread; copied into each job

}  // namespace

// What the view and a page's worker share. The first block is set on the window's thread
// before the worker starts and read-only afterwards; the rest is guarded by mutex.
struct PageJob {
    QPointer<TopListView> view;  // read on the window's thread only
    QString path;
    QUrl base;
    QString font;  // QFont::toString(): the worker makes its own font from it
    Colours colours{};
    int width = 0;   // inside the frame, scroll bars included
    int height = 0;
    int scrollBarWidth = 0;
    qreal pixelRatio = 1;
    PagePreparer prepare;
    std::shared_ptr<ImageCache> images = std::make_shared<ImageCache>();

    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;           // the page was replaced or given up
    std::optional<QRect> wanted;  // the next strip the view asks for, in page pixels
    bool laidOut = false;
    QSize size;
    QColor background;
    QString text;
    bool stripNew = false;
    QImage strip;
    QRect stripRect;

    bool stopped()
    {
        const std::lock_guard lock(mutex);
        return stop;
    }
    void giveUp()
    {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
    }
};

// On the window's thread, posted by a worker.
void reportToView(const std::shared_ptr<PageJob>& job)
{
    if (TopListView* view = job->view)
        if (view->job_ == job)
            view->takeReport(*job);
}

namespace {

QImage drawStrip(const QTextDocument& document, const QPalette& palette, const QColor& background, const QRect& rect,
                 qreal ratio)
{
    QImage image((QSizeF(rect.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(background);
    QPainter painter(&image);
    painter.translate(-rect.topLeft());
    drawDocument(painter, document, palette, rect);
    return image;
}

// The first strip: from the top, as a newly shown page starts there.
QRect firstStrip(const PageJob& job, const QSize& size)
{
    return QRect(0, 0, std::min(size.width(), stripWidthViews * job.width), std::min(size.height(), stripViews * job.height));
}

void post(const std::shared_ptr<PageJob>& job)
{
    QMetaObject::invokeMethod(qApp, [job] { reportToView(job); }, Qt::QueuedConnection);
}

// A page's worker: reads, cleans, lays out and draws its first strip, then draws the
// strips the view asks for until the page is replaced.
void runPage(const std::shared_ptr<PageJob>& job)
{
    std::string html;
    if (const auto bytes = readFileBounded(job->path.toStdString(), maxPageBytes))
        html = job->prepare ? job->prepare(*bytes) : highscore::cleanPage(*bytes).html;
    if (job->stopped())
        return;
    PageDocument document(job->images);
    QFont font;
    font.fromString(job->font);
    document.setDefaultFont(font);
    document.setBaseUrl(job->base);
    document.setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    html = {};
    if (job->stopped())
        return;
    // As a scroll area does: laid out for the whole width, and once more beside the
    // vertical scroll bar when the page is taller than the view.
    int width = job->width;
    document.setTextWidth(width);
    QSize size = document.size().toSize();
    if (size.height() > job->height && job->scrollBarWidth > 0) {
        width -= job->scrollBarWidth;
        document.setTextWidth(width);
        size = document.size().toSize();
    }
    const QPalette palette = paletteOf(job->colours);
    const QColor background = backgroundOf(document, palette);
    QString text = document.toPlainText();
    QRect rect = firstStrip(*job, size);
    for (bool first = true;; first = false) {
        QImage strip = rect.isEmpty() ? QImage() : drawStrip(document, palette, background, rect, job->pixelRatio);
        {
            const std::lock_guard lock(job->mutex);
            if (job->stop)
                return;
            if (first) {
                job->laidOut = true;
                job->size = size;
                job->background = background;
                job->text = std::move(text);
            }
            job->strip = std::move(strip);
            job->stripRect = rect;
            job->stripNew = true;
        }
        post(job);
        std::unique_lock lock(job->mutex);
        job->wake.wait(lock, [&] { return job->stop || job->wanted; });
        if (job->stop)
            return;
        rect = *job->wanted & QRect(QPoint(0, 0), size);
        job->wanted.reset();
    }
}

}  // namespace

TopListView::TopListView(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::NoFocus);
    styleBoardScrollBars(*this);
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline_, &QTimer::timeout, this, [this] { showTooComplexPage(); });
    retryStart_.setInterval(workerRetry);
    QObject::connect(&retryStart_, &QTimer::timeout, this, [this] { startWorker(); });
    verticalScrollBar()->setSingleStep(scrollLinePx);
    horizontalScrollBar()->setSingleStep(scrollLinePx);
}

TopListView::~TopListView()
{
    if (job_)
        job_->giveUp();
}

QString TopListView::decodePage(const QByteArray& bytes)
{
    // A charset named in a meta element wins.
    static const QRegularExpression charsetRe(
        QStringLiteral("<meta[^>]*charset\\s*=\\s*[\"']?([A-Za-z0-9_.:-]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // Latin-1 turns each byte into one character, so the search works before the encoding is
    // known.
    const QString head = QString::fromLatin1(bytes.left(2048));
    const QRegularExpressionMatch m = charsetRe.match(head);
    if (m.hasMatch()) {
        QStringDecoder declared(m.captured(1).toLatin1().constData());
        if (declared.isValid())
            return declared.decode(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The conversion to QString does the decoding, so it must come before hasError is asked.
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return fromCp1252(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void TopListView::showFile(const QString& path)
{
    if (job_)
        job_->giveUp();
    path_ = path;
    job_ = std::make_shared<PageJob>();
    PageJob& job = *job_;
    job.view = this;
    job.path = path;
    job.base = QUrl::fromLocalFile(path);
    job.font = font().toString();
    job.colours = coloursOf(palette());
    job.width = contentsRect().width();
    job.height = contentsRect().height();
    job.scrollBarWidth = verticalScrollBar()->sizeHint().width();
    job.pixelRatio = devicePixelRatioF();
    job.prepare = preparerForTest;
    job.images->folder = openCacheFolder();
    laidOutWidth_ = job.width;
    pending_ = true;
    deadline_.start(pageLayoutDeadline);
    startWorker();
}

void TopListView::startWorker()
{
    retryStart_.stop();
    if (!pending_ || !job_)
        return;
    reapWorkers();
    if (workers.size() >= static_cast<std::size_t>(pageWorkersMax)) {
        retryStart_.start();
        return;
    }
    static const bool endsAtExit = [] {
        qAddPostRoutine(endWorkersAtExit);  // the application's end, when it is deleted
        return std::atexit(endWorkersAtExit) == 0;  // the process's end, when it is not
    }();
    (void)endsAtExit;
    QThread* thread = QThread::create([job = job_] { runPage(job); });
    workers.push_back({thread, job_});
    thread->start();
}

void TopListView::takeReport(PageJob& job)
{
    bool fresh = false;
    {
        const std::lock_guard lock(job.mutex);
        if (job.laidOut && pending_) {
            fresh = true;
            pending_ = false;
            deadline_.stop();
            local_.reset();
            text_ = job.text;
            size_ = job.size;
            background_ = job.background;
            strip_ = QImage();
            stripRect_ = QRect();
        }
        if (job.stripNew) {
            strip_ = std::move(job.strip);
            stripRect_ = job.stripRect;
            job.stripNew = false;
            askedRect_ = QRect();
        }
    }
    updateScrollRanges();
    if (fresh) {  // a new page starts at its top
        horizontalScrollBar()->setValue(0);
        verticalScrollBar()->setValue(0);
    }
    viewport()->update();
    askForStrip();
}

void TopListView::showTooComplexPage()
{
    if (!pending_)
        return;
    if (job_)
        job_->giveUp();
    job_.reset();
    pending_ = false;
    strip_ = QImage();
    stripRect_ = askedRect_ = QRect();
    layOutLocalPage();
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    viewport()->update();
}

void TopListView::layOutLocalPage()
{
    // The game's own short page, laid out here: its cost is known.
    QString html;
    for (std::string_view line : localPageHead)
        html += QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
    for (std::string_view line : {localPageTooComplexLine, localPageTryAgainLine})
        html += QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
    html += QStringLiteral("</font></center></body></html>");
    local_ = std::make_unique<QTextDocument>();
    local_->setDefaultFont(font());
    local_->setHtml(html);
    local_->setTextWidth(viewport()->width());
    laidOutWidth_ = contentsRect().width();
    size_ = local_->size().toSize();
    background_ = backgroundOf(*local_, palette());
    text_ = local_->toPlainText();
    updateScrollRanges();
}

QString TopListView::toPlainText() const { return text_; }

QVariant TopListView::loadResource(int type, const QUrl& name)
{
    static ImageCache none;  // before any page (no folder: no image)
    ImageCache& cache = job_ ? *job_->images : none;
    return pageResource(cache, QUrl::fromLocalFile(path_), type, name);
}

bool TopListView::settle(std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick;  // wakes the wait below at least this often
    tick.start(5);
    while (!sightDrawn() && clock.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
    return sightDrawn();
}

bool TopListView::sightDrawn() const
{
    if (pending_)
        return false;
    if (local_ || !job_)
        return true;
    const QRect sight = inSight() & QRect(QPoint(0, 0), size_);
    return sight.isEmpty() || stripRect_.contains(sight);
}

QRect TopListView::inSight() const
{
    return QRect(QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value()), viewport()->size());
}

void TopListView::updateScrollRanges()
{
    const QSize sight = viewport()->size();
    verticalScrollBar()->setPageStep(sight.height());
    horizontalScrollBar()->setPageStep(sight.width());
    verticalScrollBar()->setRange(0, std::max(0, size_.height() - sight.height()));
    horizontalScrollBar()->setRange(0, std::max(0, size_.width() - sight.width()));
}

void TopListView::askForStrip()
{
    if (!job_ || pending_ || local_)
        return;
    const QRect page(QPoint(0, 0), size_);
    const QRect sight = inSight();
    const QRect needed = sight.adjusted(0, -sight.height() / 4, 0, sight.height() / 4) & page;
    if (needed.isEmpty() || stripRect_.contains(needed) || (!askedRect_.isNull() && askedRect_.contains(needed)))
        return;
    const QRect wanted = QRect(sight.x() - sight.width() / 2, sight.y() - sight.height(), stripWidthViews * sight.width(),
                               stripViews * sight.height()) & page;
    askedRect_ = wanted;
    {
        const std::lock_guard lock(job_->mutex);
        job_->wanted = wanted;
    }
    job_->wake.notify_all();
}

void TopListView::scrollContentsBy(int, int)
{
    viewport()->update();
    askForStrip();
}

void TopListView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    if (contentsRect().width() != laidOutWidth_ && (job_ || local_)) {
        if (local_)
            layOutLocalPage();
        else
            showFile(path_);  // laid out anew for the new width
    }
    updateScrollRanges();
    askForStrip();
}

bool TopListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Resize) {  // scroll bars shown or hidden
        updateScrollRanges();
        askForStrip();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TopListView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    const QRect sight = inSight();
    if (background_.isValid())
        painter.fillRect(event->rect(), background_);
    if (local_) {
        painter.translate(-sight.topLeft());
        drawDocument(painter, *local_, palette(), event->rect().translated(sight.topLeft()));
    } else if (!strip_.isNull()) {
        painter.drawImage(stripRect_.topLeft() - sight.topLeft(), strip_);
    }
}

void setPagePreparerForTest(PagePreparer prepare) { preparerForTest = std::move(prepare); }

void giveUpPages()
{
    for (const Worker& w : workers)
        w.job->giveUp();
}

bool finishPageWorkers(std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    for (const Worker& w : workers)
        w.thread->wait(QDeadlineTimer(std::max<qint64>(0, limit.count() - clock.elapsed())));
    reapWorkers();
    return workers.empty();
}

int pageWorkersRunning()
{
    reapWorkers();
    return static_cast<int>(workers.size());
}

}  // namespace platform
