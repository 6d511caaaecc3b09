#pragma once

#include "filetree/VLFileTree.h"
#include "ui/VLFolderBrowserModel.h"

#include <QDialog>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

class QColumnView;
class QLabel;
class QProgressBar;
class QPushButton;

// Drives a column browser of tick boxes over an in-memory folder tree: the first column holds the
// root ("我的沃棱"), which is selected once on first display so its folders show at once; each
// further column the folders of the one selected. Ticking a box sets the mark of the folder's
// whole subtree; the user's choice is read back as the folders left out (allUnsyncedPaths()),
// ready for the sync manager's exclusions.
//
// Use: construct, setBrowser() with a QColumnView placed anywhere, setTree() with a tree built by
// the account client. For a tree listed from the server one level at a time, setChildrenLoader()
// with a loader that appends the folder's children to the tree (the account client's
// fetchSelectSyncPathWithNode) and calls done; loadingStarted / loadingFinished frame each load
// (for a spinner). Main thread only.
class VLSelectiveSyncController : public QObject {
    Q_OBJECT
public:
    explicit VLSelectiveSyncController(QObject* parent = nullptr);
    ~VLSelectiveSyncController() override;

    void setTree(std::shared_ptr<VLFileTree> tree);
    std::shared_ptr<VLFileTree> tree() const { return m_model->tree(); }
    // Shows the model in browser (not owned): tick box, icon and name per folder, columns the user
    // can resize, long names cut at the end.
    void setBrowser(QColumnView* browser);
    QColumnView* browser() const { return m_browser; }
    VLFolderBrowserModel* model() const { return m_model; }
    void setChildrenLoader(VLFolderBrowserModel::Loader loader) { m_model->setLoader(std::move(loader)); }
    // Rows for nodes appended to the tree below node outside the loader.
    void childrenAppended(const VLFileNodePtr& node) { m_model->childrenAppended(node); }

    // The relative paths of the folders not chosen ("/A", "/A/B"), in the tree's order; never the
    // root itself.
    QStringList allUnsyncedPaths() const;
    // Selects the root row so its folders appear without a click.
    void clickRootNode();
    bool isFirstToShowRootNode() const { return m_isFirstToShowRootNode; }

signals:
    // The user's choice changed; unsyncedPaths is allUnsyncedPaths() after the change.
    void selectionChanged(const QStringList& unsyncedPaths);
    // A folder row became the browser's current one (its children show in the next column).
    void nodeSelected(const VLFileNodePtr& node);
    void loadingStarted(const VLFileNodePtr& node);
    void loadingFinished(const VLFileNodePtr& node, bool ok);

private:
    void showRootNodeIfFirst();

    VLFolderBrowserModel* m_model; // owned (child)
    QColumnView* m_browser = nullptr;
    bool m_isFirstToShowRootNode = true;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The window in which a signed-in user changes the folders left out of sync: lists the folders the
// local store knows, lets them be ticked, and hands the choice to the sync manager (which removes
// what is left out and downloads again what is taken back). Created per use; runs window-modal on
// its parent until confirmed or cancelled, then closes and deletes itself.
class VLSelectiveSyncWindowController : public QDialog {
    Q_OBJECT
public:
    struct Services {
        std::function<bool()> isReachable;
        // The folder tree; done runs on the main queue.
        std::function<void(std::function<void(bool ok, std::shared_ptr<VLFileTree> tree)> done)> fetchTree;
        std::function<void(const QStringList& paths, bool needSync, std::function<void()> done)>
            setNonSyncPaths;
    };

    explicit VLSelectiveSyncWindowController(Services services, QWidget* parent = nullptr);
    ~VLSelectiveSyncWindowController() override;

    // Apply the choice to the local folder at once; build the list from the local store.
    bool needSync = true;
    bool fetchFromLocal = true;

    // Shows the window modal to parent's window and starts loading the folders.
    void runModalFromWindow(QWidget* parent);
    void confirmClicked();
    void cancelClicked();
    // Escape and the close button: ignored while the choice is being applied.
    void reject() override;

    VLSelectiveSyncController* syncController() const { return m_syncController; }
    QColumnView* browserView() const { return m_browser; }
    QLabel* titleLabel() const { return m_title; }
    QProgressBar* progressIndicator() const { return m_progress; }
    QPushButton* confirmButton() const { return m_confirm; }
    QPushButton* cancelButton() const { return m_cancel; }

signals:
    // The sync manager took the choice (after confirm), just before the window closes.
    void choiceApplied(const QStringList& unsyncedPaths);

private:
    void load();
    void setSpinning(bool spinning);

    Services m_services;
    VLSelectiveSyncController* m_syncController = nullptr; // child, created when the tree arrives
    QColumnView* m_browser;
    QLabel* m_title;
    QProgressBar* m_progress;
    QPushButton* m_confirm;
    QPushButton* m_cancel;
    bool m_applying = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
