// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The embedded HTML view. It shows local pages only, each cleaned first (pages/pageclean.h)
// and then laid out and drawn on a worker thread of its own, so the window's thread never
// waits for a page: the view shows the drawn pixels of the part in sight, asking the worker
// for more as it scrolls. A page not laid out within pageLayoutDeadline is replaced by a
// local page saying that it was too complex to show. The view runs no scripts, fetches
// nothing from the network and follows no link; images come only from regular files inside
// the cache folder. The cleaner reads a page in its charset (one of a short list) and hands
// the view UTF-8.
#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QTextDocument;

namespace platform {

// From asking for a page to its first drawn part: past it the too-complex page shows.
inline constexpr std::chrono::milliseconds pageLayoutDeadline{1000};
// Worker threads at once, those still laying out pages given up included; a page asked for
// beyond it waits for one to end (its deadline running).
inline constexpr int pageWorkersMax = 4;
// How long the program's end waits for a worker still laying out a page given up.
inline constexpr std::chrono::milliseconds pageWorkersEndWait{2000};

struct PageJob;

class TopListView : public QAbstractScrollArea {
public:
    explicit TopListView(QWidget* parent);
    ~TopListView() override;
    TopListView(const TopListView&) = delete;
    TopListView& operator=(const TopListView&) = delete;

    // Asks for the local HTML file at path, replacing what was shown once it is laid out
    // (or once its deadline has passed). Returns at once.
    void showFile(const QString& path);
    // Images only (a missing one is a null QImage), each asked for once per page; any
    // other resource is empty. The worker's document loads through the same cache.
    QVariant loadResource(int type, const QUrl& name);
    // The text of the page on screen.
    QString toPlainText() const;
    // The page asked for last is not on screen yet.
    bool layingOut() const { return pending_; }
    // The too-complex page is on screen.
    bool showsTooComplexPage() const { return local_ != nullptr; }
    // The page asked for is on screen and drawn wherever it is in sight.
    bool sightDrawn() const;
    // For tests and benchmarks: handles events until sightDrawn(); false when that took
    // longer than limit.
    bool settle(std::chrono::milliseconds limit);

    // Decodes a page that has not been cleaned: its declared charset, else UTF-8, else
    // Windows-1252.
    static QString decodePage(const QByteArray& bytes);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    friend void reportToView(const std::shared_ptr<PageJob>& job);

    void startWorker();
    void takeReport(PageJob& job);
    void showTooComplexPage();
    void layOutLocalPage();
    void updateScrollRanges();
    void askForStrip();
    QRect inSight() const;

    QString path_;                  // the page asked for last
    std::shared_ptr<PageJob> job_;  // its worker's state, until the page is replaced
    bool pending_ = false;
    QTimer deadline_;
    QTimer retryStart_;  // while every worker is busy
    int laidOutWidth_ = -1;  // the width inside the frame the page was laid out for

    // What is on screen: a page drawn by a worker (strips of it), or the too-complex page.
    QString text_;
    QSize size_;
    QColor background_;
    QImage strip_;
    QRect stripRect_;  // in page pixels
    QRect askedRect_;  // a strip asked for and not yet drawn
    std::unique_ptr<QTextDocument> local_;
};

// For tests: what turns a page's bytes into the HTML the view lays out (empty: the
// cleaner's output). It runs on the worker; a stalled one shows the deadline at work.
using PagePreparer = std::function<std::string(std::string_view bytes)>;
void setPagePreparerForTest(PagePreparer prepare);

// Gives up every page still laid out or shown, on the window's thread: their workers end
// (the views keep what they show).
void giveUpPages();
// Waits up to limit for every page worker to end, on the window's thread; false when one
// still runs (its layout cannot be stopped).
bool finishPageWorkers(std::chrono::milliseconds limit);
// Page workers not yet ended, on the window's thread (at most pageWorkersMax).
int pageWorkersRunning();

}  // namespace platform
