/*
 * Renders PNG screenshots of the status UI into a directory and returns the paths that were
 * actually written. Tray images are drawn as strips of each state's artwork, then each main-menu,
 * fallback and mass-deletion scenario is built on stub services over a temporary sample folder.
 * Each scenario is put into its state, given time to settle by pumping events, and grabbed. Each
 * scenario sits in its own block, so its window is destroyed before the next is built. The sample
 * folder is declared outside those blocks because the services capture it by reference. A failed
 * save is skipped, so the list can be shorter than the number of shots.
 */
#include "protocol/VLAccountMessages.h"
#include "ui/VLMainMenuWindow.h"
#include "ui/VLMassDeletion.h"
#include "ui/VLRecentFile.h"
#include "ui/VLScreenshots.h"
#include "ui/VLStatusItem.h"
#include "ui/VLSyncingIconView.h"
#include "ui/VLTrayFallback.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QTemporaryDir>
#include <QToolButton>

namespace {

// Lets layouts, timers and slide animations settle for a moment.
void settle(int ms) {
    // Loops while pumping the event queue rather than sleeping, so timers, animations and deferred
    // layouts keep running. Each processEvents call spends at most 20 ms, so the wait can run past
    // ms by up to about that much.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Builds dir/name.png and appends the path only when the write succeeds. For example, dir "/tmp/s"
// and name "status-tray-idle" give "/tmp/s/status-tray-idle.png". Callers ignore the return value,
// so a failed write just leaves the path out of the list.
bool save(const QPixmap& pixmap, const QString& dir, const QString& name, QStringList& written) {
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!pixmap.save(path, "PNG")) {
        return false;
    }
    written << path;
    return true;
}

// The state's image on a light and on a dark panel, at the sizes trays use.
QPixmap trayStrip(const QString& image) {
    // Three 32-point cells side by side, one per tray size, in two rows: light on top, dark below.
    const int sides[] = {16, 22, 24};
    const int cell = 32;
    // Twice the device pixels, so the small sizes can be judged in the file.
    QPixmap strip(cell * 3 * 2, cell * 2 * 2);
    // With ratio 2 the painter works in logical points (96 x 64), while the file keeps 192 x 128
    // pixels.
    strip.setDevicePixelRatio(2.0);
    QPainter painter(&strip);
    painter.fillRect(QRect(0, 0, cell * 3, cell), QColor(0xf2, 0xf2, 0xf2));
    painter.fillRect(QRect(0, cell, cell * 3, cell), QColor(0x24, 0x24, 0x26));
    for (int row = 0; row < 2; ++row) {
        for (int i = 0; i < 3; ++i) {
            // Rendered at ratio 2 so its pixels map one to one onto the strip's device pixels.
            const QPixmap icon = VLStatusArtwork::pixmap(image, QSize(sides[i], sides[i]), 2.0);
            // Centres each icon in its cell. For side 22 in column 1 of the dark row, (32 - 22) /
            // 2 = 5, giving (37, 37).
            const QPoint at(i * cell + (cell - sides[i]) / 2, row * cell + (cell - sides[i]) / 2);
            painter.drawPixmap(QRect(at, QSize(sides[i], sides[i])), icon);
        }
    }
    return strip;
}

// Creates real files so the recent-files rows point at paths that exist. The QTemporaryDir deletes
// everything when the struct goes. dir is declared before root, so it is constructed first and
// root's initializer can use dir.path().
struct SampleFolder {
    QTemporaryDir dir;
    QString root;
    QStringList paths;
    SampleFolder() : root(dir.path() + QStringLiteral("/沃棱")) {
        paths = {QStringLiteral("/工作/2026年度总结.docx"), QStringLiteral("/照片/春节合影.jpg"),
                 QStringLiteral("/工作/预算表.xlsx"),       QStringLiteral("/读书笔记.md"),
                 QStringLiteral("/音乐/晚风.mp3"),          QStringLiteral("/项目资料/设计稿.pdf")};
        for (const QString& path : paths) {
            // Each sample path starts with '/', so root + path joins cleanly, and mkpath creates
            // any missing parent folders.
            QDir().mkpath(QFileInfo(root + path).absolutePath());
            QFile file(root + path);
            // If a file cannot be opened it is skipped, and that path simply has no file behind
            // it.
            if (file.open(QIODevice::WriteOnly)) {
                file.write("sample");
            }
        }
    }
};

// Every callback answers synchronously and does nothing else. withFiles chooses between the six
// sample paths and an empty recent list. The lambdas hold sample by reference, so it must outlive
// any window built from these services. Storage is 100 << 30 bytes (100 GiB) with 37 GiB used.
VLMainMenuServices sampleServices(SampleFolder& sample, bool withFiles) {
    auto user = std::make_shared<VLUserInfo>();
    user->userName = QStringLiteral("李明");
    user->setMaxStorage(100ULL << 30);
    user->setUsedStorage(37ULL << 30);
    VLMainMenuServices s;
    s.vorlenPath = [&sample] { return sample.root; };
    s.currentUser = [user] { return user; };
    s.fetchRecentPaths = [&sample, withFiles](std::function<void(QStringList)> done) {
        done(withFiles ? sample.paths : QStringList());
    };
    s.createPublicLink = [](const QString&, std::function<void(std::optional<QUrl>)> done) {
        // No link is ever produced, and the website URL comes back empty.
        done(std::nullopt);
    };
    s.fetchWebsiteURL = [](std::function<void(const QUrl&)> done) { done(QUrl()); };
    s.openUrl = [](const QUrl&) {};
    s.revealInFileManager = [](const QString&) {};
    s.trackEvent = [](int) {};
    s.quit = [] {};
    return s;
}

// Shows the window and waits 80 ms so layout and first paint are done before the grab.
QPixmap grabWindow(QWidget& window) {
    window.show();
    settle(80);
    return window.grab();
}

} // namespace

QStringList vlRenderStatusScreenshots(const QString& dir) {
    QStringList written;
    const struct {
        const char* state;
        const char* image;
    } tray[] = {{"offline", "status_item_off"},
                {"idle", "status_item"},
                {"syncing", "status_item_busy"},
                {"loggingin", "status_item_busy"}};
    // Gives files such as status-tray-offline.png. syncing and loggingin share the busy image, so
    // their two strips come out identical.
    for (const auto& t : tray) {
        save(trayStrip(QString::fromLatin1(t.image)), dir, QStringLiteral("status-tray-%1").arg(t.state),
             written);
    }

    // Declared outside the scenario blocks because every window's services keep a reference to it.
    SampleFolder sample;
    {
        // Built with no recent files, so the idle shot shows the empty list.
        VLMainMenuWindowController window(sampleServices(sample, false));
        window.setSyncingStatusString(QStringLiteral("所有文件已同步完成"));
        window.showCompleteIcon();
        window.reloadRecentFiles();
        save(grabWindow(window), dir, QStringLiteral("status-mainmenu-idle"), written);
    }
    {
        VLMainMenuWindowController window(sampleServices(sample, true));
        window.setSyncingStatusString(QStringLiteral("正在同步 ( 6 / 10 )"));
        window.beginSyncingAnimation();
        window.reloadRecentFiles();
        settle(300); // a quarter of the way through the turn
        save(grabWindow(window), dir, QStringLiteral("status-mainmenu-syncing"), written);
    }
    {
        VLMainMenuWindowController window(sampleServices(sample, true));
        window.setSyncingStatusString(QStringLiteral("网络连接中断"));
        window.showDisableIcon();
        window.reloadRecentFiles();
        save(grabWindow(window), dir, QStringLiteral("status-mainmenu-error"), written);
    }
    {
        VLMainMenuWindowController window(sampleServices(sample, true));
        window.setSyncingStatusString(QStringLiteral("所有文件已同步完成"));
        window.showCompleteIcon();
        window.reloadRecentFiles();
        window.show();
        settle(50);
        // The pointer over the second file: its buttons show.
        if (QWidget* row = window.rowView(2)) {
            // A synthetic enter event at local (4, 4) puts the row into its hover state without a
            // real pointer. It is skipped if rowView returns null.
            QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), row->mapToGlobal(QPointF(4, 4)));
            QApplication::sendEvent(row, &enter);
        }
        save(grabWindow(window), dir, QStringLiteral("status-mainmenu-recentfiles"), written);
        window.hintView()->showWithHint(QStringLiteral("分享链接已复制"), false);
        settle(400);
        // The window is already shown here, so a plain grab is enough.
        save(window.grab(), dir, QStringLiteral("status-mainmenu-hint"), written);
        // Opened just below the advanced button's bottom-left corner, in global coordinates.
        window.menuWithUser()->popup(
            window.advancedButton()->mapToGlobal(QPoint(0, window.advancedButton()->height())));
        settle(80);
        save(window.menuWithUser()->grab(), dir, QStringLiteral("status-mainmenu-menu"), written);
        window.menuWithUser()->hide();
        // The tray item's own menu: the status first, then the folder and the recent files.
        QMenu* tray = window.trayMenu();
        // Popped at a fixed screen point; only the menu's own grab is saved.
        tray->popup(QPoint(40, 40));
        settle(80);
        save(tray->grab(), dir, QStringLiteral("status-tray-menu"), written);
        tray->hide();
    }
    {
        // A dark desktop palette: the panel takes its colours from the palette's roles.
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x2d, 0x2d, 0x30));
        dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
        dark.setColor(QPalette::Base, QColor(0x25, 0x25, 0x27));
        dark.setColor(QPalette::AlternateBase, QColor(0x38, 0x38, 0x3c));
        dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
        dark.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa4));
        dark.setColor(QPalette::Mid, QColor(0x50, 0x50, 0x54));
        dark.setColor(QPalette::ToolTipBase, QColor(0x4a, 0x44, 0x20));
        dark.setColor(QPalette::ToolTipText, QColor(0xf0, 0xf0, 0xf0));
        VLMainMenuWindowController window(sampleServices(sample, true));
        // Set before the content is filled in, so the dark roles reach everything drawn for the
        // shot.
        window.setPalette(dark);
        window.setSyncingStatusString(QStringLiteral("正在同步 ( 6 / 10 )"));
        window.beginSyncingAnimation();
        window.reloadRecentFiles();
        window.hintView()->showWithHint(QStringLiteral("分享链接已复制"), false);
        settle(400);
        save(grabWindow(window), dir, QStringLiteral("status-mainmenu-dark"), written);
    }
    {
        VLMainMenuWindowController window(sampleServices(sample, true));
        // The fallback window is built around the main menu window created just above.
        VLTrayFallbackWindow fallback(&window);
        fallback.setStatusLine(QStringLiteral("所有文件已同步完成"));
        fallback.iconView()->showComplete();
        fallback.hintLabel()->show(); // as on the first start without a tray
        // Resizes to fit after the hint is shown; the same step after hiding it lets the window
        // shrink again for the plain shot.
        fallback.adjustSize();
        save(grabWindow(fallback), dir, QStringLiteral("status-fallback-hint"), written);
        fallback.hintLabel()->hide();
        fallback.adjustSize();
        save(grabWindow(fallback), dir, QStringLiteral("status-fallback-plain"), written);
        // Back after the panel's tray went away, on a desktop other than GNOME.
        const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
        // The variable is changed only around showTrayHint and restored right after, so later code
        // sees the earlier value.
        qputenv("XDG_CURRENT_DESKTOP", "KDE");
        fallback.showTrayHint();
        qputenv("XDG_CURRENT_DESKTOP", desktop);
        save(grabWindow(fallback), dir, QStringLiteral("status-fallback-return"), written);
    }
    {
        const QStringList held = {QStringLiteral("/工作/2026年度总结.docx"),
                                  QStringLiteral("/工作/预算表.xlsx"), QStringLiteral("/照片/春节/合影1.jpg"),
                                  QStringLiteral("/照片/春节/合影2.jpg"),
                                  QStringLiteral("/项目资料/设计稿.pdf")};
        VLMassDeletionActions actions;
        actions.heldDeletionPaths = [held] { return held; };
        actions.confirmHeldDeletions = [] {};
        actions.restoreHeldDeletions = [] {};
        // One window shows both reports in turn; showHeldDeletions is called again on the same
        // window.
        VLMassDeletionWindow window(actions);
        VLHeldDeletions report;
        report.reason = VLDeletionHoldReason::MassDeletion;
        // 128 of the 150 known files were deleted at once.
        report.fileCount = 128;
        report.knownFileCount = 150;
        report.message =
            QStringLiteral("本地一次删除了128个文件（共150个）。为防止误删，暂不删除服务器上的这些文件，"
                           "请确认是否要删除。");
        window.showHeldDeletions(report);
        save(grabWindow(window), dir, QStringLiteral("status-massdeletion-mass"), written);
        // Only the reason, count and message change. knownFileCount carries over as 150 from the
        // first report.
        report.reason = VLDeletionHoldReason::FolderEmpty;
        report.fileCount = 150;
        report.message =
            QStringLiteral("沃棱文件夹是空的，但有150个文件已同步过。为防止误删，暂不删除服务器上的文件，"
                           "请确认沃棱文件夹所在的磁盘已连接。");
        window.showHeldDeletions(report);
        save(grabWindow(window), dir, QStringLiteral("status-massdeletion-emptyfolder"), written);
    }
    return written;
}
