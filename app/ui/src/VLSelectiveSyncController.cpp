/*
 * Lets the user choose which folders sync. VLSelectiveSyncController puts a VLFolderBrowserModel
 * into a QColumnView, relays the model's mark and loading signals, and turns the marks into a list
 * of unsynced paths. VLSelectiveSyncWindowController is a self-deleting dialog. It fetches the
 * tree through its Services and hands it to the controller, and on confirm it sends the paths back
 * through setNonSyncPaths. Asynchronous callbacks in both classes take a weak_ptr from m_alive and
 * return without touching the object when it no longer locks. The root is selected automatically
 * once, as soon as both a tree and a browser are present, in either order.
 */
#include "ui/VLSelectiveSyncController.h"

#include "platform/VLDispatch.h"

#include <QColumnView>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

// ---- VLSelectiveSyncController --------------------------------------------------------------------

VLSelectiveSyncController::VLSelectiveSyncController(QObject* parent)
    : QObject(parent), m_model(new VLFolderBrowserModel(this)) {
    // Each marks change re-emits the whole current list of unsynced paths, not just what changed.
    connect(m_model, &VLFolderBrowserModel::marksChanged, this,
            [this] { emit selectionChanged(allUnsyncedPaths()); });
    connect(m_model, &VLFolderBrowserModel::loadingStarted, this, &VLSelectiveSyncController::loadingStarted);
    connect(m_model, &VLFolderBrowserModel::loadingFinished, this,
            &VLSelectiveSyncController::loadingFinished);
}

VLSelectiveSyncController::~VLSelectiveSyncController() {
    *m_alive = false;
}

// showRootNodeIfFirst is also tried from setBrowser, so it does not matter which of the two is
// called first.
void VLSelectiveSyncController::setTree(std::shared_ptr<VLFileTree> tree) {
    m_model->setTree(std::move(tree));
    showRootNodeIfFirst();
}

void VLSelectiveSyncController::setBrowser(QColumnView* browser) {
    // Passing the same browser again does nothing, so the delegate and the connection are not
    // added twice. Passing null only forgets the pointer; the old browser keeps the model.
    if (browser == m_browser) {
        return;
    }
    m_browser = browser;
    if (!browser) {
        return;
    }
    browser->setModel(m_model);
    // Parented to the browser, so the delegate is freed along with it.
    browser->setItemDelegate(new VLFolderBrowserDelegate(browser));
    browser->setResizeGripsVisible(true);
    browser->setTextElideMode(Qt::ElideRight);
    browser->setSelectionMode(QAbstractItemView::SingleSelection);
    browser->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The selection model exists only after setModel, so this connection must come after it.
    connect(browser->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // An index with no node behind it emits nothing.
                if (VLFileNodePtr node = m_model->nodeForIndex(current)) {
                    emit nodeSelected(node);
                }
            });
    showRootNodeIfFirst();
}

QStringList VLSelectiveSyncController::allUnsyncedPaths() const {
    auto tree = m_model->tree();
    if (!tree) {
        return {};
    }
    QStringList paths = tree->allUnsyncedPaths();
    // The root stands for the whole space, which is never left out (each folder below it is
    // listed on its own); its computed location is no folder path at all.
    if (VLFileNodePtr root = tree->rootNode(); root && !root->needsSync()) {
        // removeAll drops every occurrence of the root's path.
        paths.removeAll(root->relativePath());
    }
    return paths;
}

void VLSelectiveSyncController::clickRootNode() {
    // Does nothing until there is a browser, a tree and a valid root index.
    if (!m_browser || !m_model->tree() || !m_model->rootIndex().isValid()) {
        return;
    }
    m_browser->setCurrentIndex(m_model->rootIndex());
}

void VLSelectiveSyncController::showRootNodeIfFirst() {
    if (!m_isFirstToShowRootNode || !m_browser || !m_model->rootIndex().isValid()) {
        return;
    }
    // Cleared before the dispatch, so later setTree calls, such as a reload, do not select the
    // root again.
    m_isFirstToShowRootNode = false;
    // After the browser has laid out its first column, so the selection opens the second one.
    std::weak_ptr<bool> alive = m_alive;
    // The lambda holds a raw this; the lock check is what keeps it from running on a destroyed
    // controller.
    VLDispatchQueue::main().async([this, alive] {
        if (alive.lock()) {
            clickRootNode();
        }
    });
}

// ---- VLSelectiveSyncWindowController --------------------------------------------------------------

namespace {
// The title's text for the four phases: loading, failure, choosing, and applying.
const QString kLoadingText = QStringLiteral("正在获取同步文件夹...");
const QString kLoadFailedText = QStringLiteral("获取同步文件夹失败");
const QString kChooseText = QStringLiteral("选择需要同步的文件夹");
const QString kApplyingText = QStringLiteral("正在设置同步文件夹...");
} // namespace

VLSelectiveSyncWindowController::VLSelectiveSyncWindowController(Services services, QWidget* parent)
    : QDialog(parent), m_services(std::move(services)) {
    setWindowTitle(QStringLiteral("选择同步文件夹"));
    // The dialog deletes itself when closed, so no pointer to it should be kept past that point.
    setAttribute(Qt::WA_DeleteOnClose);
    m_title = new QLabel(this);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 0); // a spinner: no known end
    m_progress->setMaximumWidth(80);
    m_progress->setTextVisible(false);
    m_progress->hide();
    m_browser = new QColumnView(this);
    m_browser->setMinimumSize(560, 300);
    m_confirm = new QPushButton(QStringLiteral("确定"), this);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_confirm->setDefault(true);
    // Stays disabled until a tree with a root has loaded.
    m_confirm->setEnabled(false);

    auto* top = new QHBoxLayout;
    top->addWidget(m_title, 1);
    top->addWidget(m_progress);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_browser, 1);
    layout->addLayout(buttons);
    resize(820, 440); // three columns side by side

    connect(m_confirm, &QPushButton::clicked, this, [this] { confirmClicked(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { cancelClicked(); });
}

VLSelectiveSyncWindowController::~VLSelectiveSyncWindowController() {
    *m_alive = false;
}

// Reparents under parent while keeping the window flags, so window modality blocks only that
// window; with no parent, the whole application is blocked. show() returns at once, unlike exec(),
// and the outcome arrives through choiceApplied and accept().
void VLSelectiveSyncWindowController::runModalFromWindow(QWidget* parent) {
    if (parent && parentWidget() != parent) {
        setParent(parent, windowFlags());
    }
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    show();
    raise();
    load();
}

void VLSelectiveSyncWindowController::setSpinning(bool spinning) {
    m_progress->setVisible(spinning);
}

void VLSelectiveSyncWindowController::load() {
    m_confirm->setEnabled(false);
    // A missing isReachable counts as reachable. A false answer fails at once, without starting
    // the spinner.
    if (m_services.isReachable && !m_services.isReachable()) {
        m_title->setText(kLoadFailedText);
        return;
    }
    setSpinning(true);
    m_title->setText(kLoadingText);
    if (!m_services.fetchTree) {
        setSpinning(false);
        m_title->setText(kLoadFailedText);
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_services.fetchTree([this, alive](bool ok, std::shared_ptr<VLFileTree> tree) {
        if (!alive.lock()) {
            return;
        }
        setSpinning(false);
        // A tree without a root node counts as a failed load.
        if (!ok || !tree || !tree->rootNode()) {
            m_title->setText(kLoadFailedText);
            m_confirm->setEnabled(false);
            return;
        }
        // The controller is created once; a later load reuses it, and setBrowser is a no-op for
        // the same browser.
        if (!m_syncController) {
            m_syncController = new VLSelectiveSyncController(this);
        }
        m_syncController->setBrowser(m_browser);
        m_syncController->setTree(tree);
        m_title->setText(kChooseText);
        m_confirm->setEnabled(true);
    });
}

void VLSelectiveSyncWindowController::confirmClicked() {
    // Confirming does nothing until a tree has loaded or when setNonSyncPaths is missing.
    if (!m_syncController || !m_services.setNonSyncPaths) {
        return;
    }
    setSpinning(true);
    m_title->setText(kApplyingText);
    m_confirm->setEnabled(false);
    // Both buttons are disabled and m_applying is set, so neither the buttons nor reject() can
    // close the dialog while the request runs.
    m_cancel->setEnabled(false);
    m_applying = true;
    // Copied into the callback, so the list emitted is exactly the one that was sent, even if the
    // marks change in between.
    const QStringList paths = m_syncController->allUnsyncedPaths();
    std::weak_ptr<bool> alive = m_alive;
    m_services.setNonSyncPaths(paths, needSync, [this, alive, paths] {
        if (!alive.lock()) {
            return;
        }
        setSpinning(false);
        m_applying = false;
        emit choiceApplied(paths);
        accept();
    });
}

void VLSelectiveSyncWindowController::cancelClicked() {
    reject();
}

void VLSelectiveSyncWindowController::reject() {
    // While applying, reject() is ignored, and with it Escape, Cancel and the close button, since
    // QDialog routes all of these through reject().
    if (!m_applying) {
        QDialog::reject();
    }
}
