/*
 * Renders the login and account-merge windows into PNG files for fixed sample states and returns
 * the paths that were written. Each picture uses a fresh controller whose services are empty
 * callbacks, so nothing quits or opens a link. Fields are found by object name and filled in. Each
 * window is grabbed only after settle has let queued events run. The captcha is drawn locally with
 * a fixed seed, so every run produces the same images.
 */
#include "account/VLClientErrors.h"
#include "protocol/VLAccountMessages.h"
#include "ui/VLAccountMergeWindowController.h"
#include "ui/VLLoginWindowController.h"
#include "ui/VLScreenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRandomGenerator>
#include <QWidget>

namespace {

// Lets queued work (messages shown through the main queue, layouts, animations) settle.
void settle(int ms = 300) {
    // Spins in event-processing slices of at most 20 ms until ms have passed; with the default of
    // 300, each save costs at least 0.3 s.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

QString save(QWidget* window, const QString& dir, const QString& name) {
    settle();
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    // grab renders the widget to a pixmap. A failed write returns an empty string, which add in
    // vlRenderLoginScreenshots drops.
    return window->grab().save(path) ? path : QString();
}

// A captcha picture like the passport's: four characters over noise.
QPixmap sampleCaptcha() {
    QPixmap pixmap(100, 34);
    pixmap.fill(QColor(0xf2, 0xf4, 0xf7));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The fixed seed 7 makes the six noise lines the same on every run.
    QRandomGenerator random(7);
    for (int i = 0; i < 6; ++i) {
        painter.setPen(QPen(QColor::fromHsv(random.bounded(360), 90, 200), 1));
        painter.drawLine(random.bounded(100), random.bounded(34), random.bounded(100), random.bounded(34));
    }
    QFont font = painter.font();
    font.setPixelSize(22);
    font.setBold(true);
    painter.setFont(font);
    const QString text = QStringLiteral("K7P3");
    for (int i = 0; i < text.size(); ++i) {
        painter.save();
        // Glyph i sits at x = 14 + 20i on baseline 26, giving x 14, 34, 54 and 74. Even glyphs
        // tilt -10° and odd glyphs tilt 8°.
        painter.translate(14 + i * 20, 26);
        painter.rotate(i % 2 ? 8 : -10);
        painter.setPen(QColor(0x2a, 0x4d, 0x8f));
        painter.drawText(0, 0, text.mid(i, 1));
        painter.restore();
    }
    return pixmap;
}

std::unique_ptr<VLLoginWindowController> loginWindow() {
    VLLoginServices services;
    // Empty callbacks keep the screenshot run from quitting the application or opening links.
    services.quitApplication = [] {};
    services.openURL = [](const QUrl&) {};
    services.homePath = QStringLiteral("/home/lin");
    auto controller = std::make_unique<VLLoginWindowController>(services);
    controller->showWindowAndMakeItKeyWindow();
    return controller;
}

void fill(QWidget* window, const char* name, const QString& text) {
    // A missing field is skipped without error, so a renamed object name silently leaves that
    // picture unfilled.
    if (auto* field = window->findChild<QLineEdit*>(QString::fromLatin1(name))) {
        field->setText(text);
    }
}

std::shared_ptr<VLLoginResult> mergeResult(qint64 status) {
    auto result = std::make_shared<VLLoginResult>();
    result->user = std::make_shared<VLUserInfo>();
    result->user->status = status;
    result->user->uid = 10086;
    // The user name depends on status, so the two merge pictures show different account names.
    result->user->userName =
        status == VLLoginStatusMergeable ? QStringLiteral("林小雨") : QStringLiteral("lin.old");
    auto info = std::make_shared<VLMergeInfo>();
    info->type = 2;
    info->email = QStringLiteral("lin.old@vorlen.cn");
    info->phone = QStringLiteral("138****5678");
    info->nickName = QStringLiteral("小雨");
    result->mergeInfos << info;
    result->ostrelId = 10086;
    return result;
}

} // namespace

QStringList vlRenderLoginScreenshots(const QString& dir) {
    QStringList written;
    auto add = [&written](const QString& path) {
        if (!path.isEmpty()) {
            written << path;
        }
    };
    {
        // Each picture has its own scope, so the previous controller and its window are destroyed
        // before the next one is built.
        auto controller = loginWindow();
        add(save(controller->window(), dir, QStringLiteral("login-login-empty")));
    }
    {
        auto controller = loginWindow();
        fill(controller->window(), "userNameField", QStringLiteral("lin.xiaoyu@halvex.cn"));
        fill(controller->window(), "passwordField", QStringLiteral("password"));
        controller->showErrorMessage(VLClientErrors::messageForStatusCode(VLClientErrors::WrongPassword),
                                     false);
        add(save(controller->window(), dir, QStringLiteral("login-login-error")));
    }
    {
        auto controller = loginWindow();
        fill(controller->window(), "userNameField", QStringLiteral("lin.xiaoyu@halvex.cn"));
        fill(controller->window(), "passwordField", QStringLiteral("password"));
        controller->showCheckCode({{QStringLiteral("cc_id"), QStringLiteral("sample")}});
        if (auto* image = controller->window()->findChild<QLabel*>(QStringLiteral("checkCodeImage"))) {
            image->setPixmap(sampleCaptcha());
        }
        controller->showErrorMessage(QStringLiteral("请输入验证码"), false);
        // Showing the captcha row changes the layout. The window is settled and then pinned to
        // targetWindowSize before the grab, so the picture has that size.
        settle();
        controller->window()->setFixedSize(controller->targetWindowSize());
        add(save(controller->window(), dir, QStringLiteral("login-login-captcha")));
    }
    {
        auto controller = loginWindow();
        controller->showGuideWithSyncPath(QStringLiteral("/home/lin/沃棱同步"));
        settle();
        controller->window()->setFixedSize(controller->targetWindowSize());
        add(save(controller->window(), dir, QStringLiteral("login-login-guide")));
    }
    VLAccountMergeServices services;
    services.quitApplication = [] {};
    // Mergeable produces login-merge-legacy and then login-merge-success; LegacyOnly produces
    // login-merge-passport, with the passport field filled first.
    for (const qint64 status : {VLLoginStatusMergeable, VLLoginStatusLegacyOnly}) {
        VLAccountMergeWindowController merge(mergeResult(status), services);
        merge.showWindowAndMakeItKeyWindow();
        if (status == VLLoginStatusLegacyOnly) {
            fill(merge.window(), "passportAccountField", QStringLiteral("lin.xiaoyu@halvex.cn"));
        }
        add(save(merge.window(), dir,
                 status == VLLoginStatusMergeable ? QStringLiteral("login-merge-legacy")
                                                  : QStringLiteral("login-merge-passport")));
        if (status == VLLoginStatusMergeable) {
            merge.showSuccess(QStringLiteral("lin.old@vorlen.cn"), QStringLiteral("林小雨"));
            add(save(merge.window(), dir, QStringLiteral("login-merge-success")));
        }
    }
    // Only paths that were actually saved are returned, in the order they were taken.
    return written;
}
