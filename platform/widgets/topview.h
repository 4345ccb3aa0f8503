// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The embedded HTML view: a QTextBrowser that shows local pages only, each cleaned
// first (pages/pageclean.h) so that no page can stall or break its layout. It runs
// no scripts, fetches nothing from the network and follows no link; images come only
// from regular files inside the cache folder. A page that declares no charset and is
// not valid UTF-8 is read as Windows-1252.
#include <QHash>
#include <QTextBrowser>
#include <QVariant>

namespace platform {

class TopListView : public QTextBrowser {
public:
    explicit TopListView(QWidget* parent);
    // Loads the local HTML file at path, replacing what was shown.
    void showFile(const QString& path);
    // Images only (a missing one is a null QImage); any other resource is empty.
    QVariant loadResource(int type, const QUrl& name) override;

    // Decodes a page: its declared charset, else UTF-8, else Windows-1252.
    static QString decodePage(const QByteArray& bytes);
    // Decodes by the charset the page declares (empty: as decodePage).
    static QString decodePage(const QByteArray& bytes, const QByteArray& charset);

private:
    QHash<QUrl, QVariant> imageCache_;  // answered once, missing images included
};

}  // namespace platform
