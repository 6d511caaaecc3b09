/*
 * Shows a window that asks the user what to do about deletions the sync engine is holding back:
 * delete them on the server as well, or restore them from the cloud. VLMassDeletionActions carries
 * three callbacks, and withDefaults routes each one the caller left empty to the shared
 * VLSyncManager. The constructor builds the layout and wires the two buttons, and each button
 * hides the window before calling its action. showHeldDeletions reads the held paths, reduces them
 * to their outermost parent folders through foldersOf, fills the labels and the list, and brings
 * the window forward. One shared instance lives in a file-level pointer, made on first request and
 * destroyed by resetSharedWindow.
 */
#include "ui/VLMassDeletion.h"

#include "sync/VLSyncManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>

namespace {
// Owns the window that sharedWindow hands out. After a reset, the next sharedWindow call builds a
// fresh one.
std::unique_ptr<VLMassDeletionWindow> gSharedWindow;
}

VLMassDeletionActions VLMassDeletionActions::withDefaults() const {
    // Works on a copy, so the object it was called on keeps whatever it was given. Only empty
    // members get the engine-backed fallback; a callback the caller supplied is kept as it is.
    VLMassDeletionActions a = *this;
    if (!a.heldDeletionPaths) {
        a.heldDeletionPaths = [] {
            VLSyncManager* engine = VLSyncManager::sharedManager();
            // With no shared engine, the path list is empty rather than an error.
            return engine ? engine->heldDeletionPaths() : QStringList();
        };
    }
    if (!a.confirmHeldDeletions) {
        a.confirmHeldDeletions = [] {
            // Confirm and restore quietly do nothing when no shared engine exists.
            if (VLSyncManager* engine = VLSyncManager::sharedManager()) {
                engine->confirmHeldDeletions();
            }
        };
    }
    if (!a.restoreHeldDeletions) {
        a.restoreHeldDeletions = [] {
            if (VLSyncManager* engine = VLSyncManager::sharedManager()) {
                engine->restoreHeldDeletions();
            }
        };
    }
    return a;
}

VLMassDeletionWindow& VLMassDeletionWindow::sharedWindow() {
    if (!gSharedWindow) {
        gSharedWindow = std::make_unique<VLMassDeletionWindow>();
    }
    return *gSharedWindow;
}

void VLMassDeletionWindow::resetSharedWindow() {
    // Any reference obtained earlier from sharedWindow dangles after this call.
    gSharedWindow.reset();
}

VLMassDeletionWindow::VLMassDeletionWindow(VLMassDeletionActions actions, QWidget* parent)
    : QWidget(parent, Qt::Window), m_actions(actions.withDefaults()) {
    setWindowTitle(QStringLiteral("沃棱"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);

    auto* head = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(40, 40));
    icon->setAlignment(Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    m_title = new QLabel(this);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    m_title->setFont(titleFont);
    m_title->setWordWrap(true);
    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_message);
    head->addWidget(icon);
    head->addLayout(texts, 1);
    layout->addLayout(head);

    m_count = new QLabel(this);
    m_count->setWordWrap(true);
    layout->addWidget(m_count);
    m_folders = new QListWidget(this);
    m_folders->setSelectionMode(QAbstractItemView::NoSelection);
    m_folders->setFocusPolicy(Qt::NoFocus);
    m_folders->setMinimumHeight(120);
    layout->addWidget(m_folders, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_restore = new QPushButton(QStringLiteral("从云端恢复"), this);
    m_delete = new QPushButton(QStringLiteral("删除它们"), this);
    // Bringing files back loses nothing, so it is the default answer.
    m_restore->setDefault(true);
    buttons->addWidget(m_delete);
    buttons->addWidget(m_restore);
    layout->addLayout(buttons);

    // Both handlers hide the window first. The object stays alive, so a later showHeldDeletions
    // call can show it again.
    connect(m_delete, &QPushButton::clicked, this, [this] {
        hide();
        m_actions.confirmHeldDeletions();
    });
    connect(m_restore, &QPushButton::clicked, this, [this] {
        hide();
        m_actions.restoreHeldDeletions();
    });
    resize(460, 360);
}

// Maps each held file path to its parent folder, then removes duplicates and any folder that lies
// under another listed one.
QStringList VLMassDeletionWindow::foldersOf(const QStringList& nodePaths) {
    QStringList parents;
    parents.reserve(nodePaths.size());
    for (const QString& path : nodePaths) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        // A path with no slash, or with only a leading one such as "/a.txt" (slash at 0), maps to
        // the root "/". "/docs/a.txt" maps to "/docs".
        parents << (slash <= 0 ? QStringLiteral("/") : path.left(slash));
    }
    parents.sort();
    parents.removeDuplicates();
    // Sorted, a folder comes right before the folders inside it; keep only the outermost.
    QStringList out;
    // Trace: the sorted parents "/docs", "/docs/x", "/pics" give "/docs", "/pics". Once "/" is
    // kept, every later folder is dropped, since the root holds them all.
    for (const QString& folder : parents) {
        if (!out.isEmpty() &&
            (out.last() == QLatin1String("/") || folder.startsWith(out.last() + QLatin1Char('/')))) {
            continue;
        }
        out << folder;
    }
    return out;
}

void VLMassDeletionWindow::showHeldDeletions(const VLHeldDeletions& held) {
    const QStringList paths = m_actions.heldDeletionPaths();
    // Only FolderEmpty gets the "files vanished" title; every other reason asks whether to delete
    // on the server.
    m_title->setText(held.reason == VLDeletionHoldReason::FolderEmpty
                         ? QStringLiteral("沃棱文件夹里的文件不见了")
                         : QStringLiteral("要删除服务器上的这些文件吗？"));
    m_message->setText(held.message);
    // A record that gives no positive count falls back to the number of held paths. For example,
    // fileCount 0 with 7 paths shows 7.
    const int files = held.fileCount > 0 ? held.fileCount : static_cast<int>(paths.size());
    m_count->setText(
        QStringLiteral("确认删除后，服务器上的 %1 个文件也会被删除。它们位于以下文件夹：").arg(files));
    m_folders->clear();
    for (const QString& folder : foldersOf(paths)) {
        // The root is listed under the folder's display name. Any other folder loses its leading
        // slash, so "/docs" is listed as "docs".
        m_folders->addItem(folder == QLatin1String("/") ? QStringLiteral("沃棱文件夹") : folder.mid(1));
    }
    // Bringing the window forward also works when it is already open behind other windows.
    show();
    raise();
    activateWindow();
}
