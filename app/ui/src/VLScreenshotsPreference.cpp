/*
 * Renders the preference window's panes, its clear-cache alert and three states of the
 * selective-sync window into PNG files, returning the paths written. A temporary directory holds
 * the defaults file and the sync folder, and every service is a stub. The engine state, folder
 * tree, success flag and hold flag live in shared pointers that the stubs capture. Changing them
 * between grabs sets up each picture. sampleTree builds the folder tree from a flat table whose
 * parent fields are indices into that same table.
 */
#include "env/VLUserDefaults.h"
#include "protocol/VLAccountMessages.h"
#include "ui/VLPreferenceWindowController.h"
#include "ui/VLScreenshots.h"
#include "ui/VLSelectiveSyncController.h"

#include <QApplication>
#include <QColumnView>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

namespace {

// Lets layouts, timers and the browser's columns settle for a moment.
void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

bool save(QWidget* widget, const QString& dir, const QString& name, QStringList& written) {
    settle(150);
    // The path is joined with a plain slash and the format is forced to PNG. Only a successful
    // write is appended to written.
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!widget->grab().save(path, "PNG")) {
        return false;
    }
    written << path;
    return true;
}

// A folder tree as the account client builds it from the store: root, then folders (name, parent
// index into the list, ticked).
struct SampleFolder {
    const char* name;
    // An index of an earlier entry in the same table; -1 puts the folder directly under the root.
    int parent; // -1: the root
    bool ticked;
};

std::shared_ptr<VLFileTree> sampleTree() {
    const SampleFolder folders[] = {
        {"工作文档", -1, true}, {"照片", -1, true},
        {"音乐", -1, false},    {"项目资料", 0, true},
        {"会议纪要", 0, false}, {"2024 年旅行", 1, true},
        {"家庭相册", 1, true},  {"证件扫描件", -1, true},
        {"下载", -1, false},    {"季度报告与预算草案（终稿）", 0, true},
    };
    auto tree = VLFileTree::create();
    std::vector<VLFileNodePtr> nodes;
    auto root = VLFileNode::create();
    root->setNodeName(QStringLiteral("/我的沃棱"));
    root->setTree(tree);
    nodes.push_back(root);
    std::vector<VLFileNodePtr> made;
    for (const auto& folder : folders) {
        auto node = VLFileNode::create();
        node->setNodeName(QString::fromUtf8(folder.name));
        node->setNodeId(VLFileNode::fetchNodeId());
        // made holds only earlier entries, so a parent must come before its children. For example,
        // an entry with parent 0 takes the first entry's node id, while top-level folders get
        // parent id 0.
        node->setParentNodeId(folder.parent < 0 ? 0 : made[static_cast<size_t>(folder.parent)]->nodeId());
        node->setNeedsSync(folder.ticked);
        node->setTree(tree);
        made.push_back(node);
        nodes.push_back(node);
    }
    // nodes lists the root first, then the folders in table order.
    tree->setNodes(nodes);
    return tree;
}

} // namespace

QStringList vlRenderPreferenceScreenshots(const QString& dir) {
    QStringList written;
    // The scratch directory and everything in it are removed when the function returns.
    QTemporaryDir scratch;
    VLUserDefaults defaults(scratch.path() + QStringLiteral("/defaults.json"));
    defaults.setUpdateToBeta(false);

    auto user = std::make_shared<VLUserInfo>();
    user->uid = 10086;
    user->userName = QStringLiteral("李雷");
    // 100 GiB of capacity with 38 GiB + 512 MiB used, which is 38.5 GiB or 38.5% full.
    user->setMaxStorage(100ull << 30);
    user->setUsedStorage(38ull * (1ull << 30) + (512ull << 20));
    const QString container = scratch.path() + QStringLiteral("/文档");
    QDir().mkpath(container + QStringLiteral("/Vorlen"));
    user->setVorlenPath(container + QStringLiteral("/Vorlen"));

    VLPreferenceServices::EngineState quiet;
    quiet.completeEnumerateRoot = true;
    auto engine = std::make_shared<VLPreferenceServices::EngineState>(quiet);
    // These are held through shared pointers so the stubs below see later assignments, such as
    // *tree = sampleTree() before the selective-sync sheets.
    auto tree = std::make_shared<std::shared_ptr<VLFileTree>>();
    auto treeOk = std::make_shared<bool>(true);
    auto holdTree = std::make_shared<bool>(false);

    VLPreferenceServices services;
    services.defaults = &defaults;
    services.currentUser = [user] { return user; };
    services.moveVorlenDirectory = [](QWidget*) {};
    services.logout = [] {};
    services.setAutoLaunchWhenLogin = [](bool) {};
    services.fetchEngineState = [engine](std::function<void(VLPreferenceServices::EngineState)> done) {
        done(*engine);
    };
    services.selectiveSync.isReachable = [] { return true; };
    services.selectiveSync.fetchTree =
        [tree, treeOk, holdTree](std::function<void(bool, std::shared_ptr<VLFileTree>)> done) {
            // While holdTree is set, done is never called, which leaves the sheet loading. With
            // treeOk false, it reports failure and passes a null tree.
            if (!*holdTree) {
                done(*treeOk, *treeOk ? *tree : nullptr);
            }
        };
    services.selectiveSync.setNonSyncPaths = [](const QStringList&, bool, std::function<void()>) {};
    services.deleteAllTrees = [](std::function<void()>) {};
    services.restartApp = [] {};
    services.checkForUpdates = [](VLPreferenceServices::UpdateCheckDone) {};
    // The returned VLCancellable is default-constructed, since nothing is ever pending.
    services.schedule = [](int, std::function<void()> block) {
        block(); // no waiting in pictures
        return VLCancellable();
    };
    // An hour-long interval keeps periodic engine sampling from firing during the short settles.
    services.engineSampleIntervalMs = 3600 * 1000;

    {
        VLPreferenceWindowController window(services);
        window.showWindow();
        window.showPane(VLPreferenceWindowController::General);
        save(&window, dir, QStringLiteral("preference-window-general"), written);
        window.showPane(VLPreferenceWindowController::Advanced);
        save(&window, dir, QStringLiteral("preference-window-advanced"), written);
        // While the engine still walks the folder, folders cannot be chosen.
        engine->completeEnumerateRoot = false;
        // storeDidChange follows each change of the engine flag so the pane picks up the new state
        // before the grab.
        window.storeDidChange();
        save(&window, dir, QStringLiteral("preference-window-advanced-busy"), written);
        engine->completeEnumerateRoot = true;
        window.storeDidChange();
        window.showPane(VLPreferenceWindowController::About);
        save(&window, dir, QStringLiteral("preference-window-about"), written);
        window.versionClicked();
        save(&window, dir, QStringLiteral("preference-window-about-build"), written);
        window.versionClicked();

        window.showPane(VLPreferenceWindowController::Advanced);
        window.removeAllCacheDataClicked();
        // clearCacheAlert can return null, in which case this picture is skipped; otherwise the
        // alert is closed after its grab.
        if (QMessageBox* alert = window.clearCacheAlert()) {
            save(alert, dir, QStringLiteral("preference-clearcache-alert"), written);
            alert->close();
        }
    }

    // The selective-sync window: loading, failed, and the browser with a folder opened.
    *tree = sampleTree();
    {
        *holdTree = true;
        VLSelectiveSyncWindowController sheet(services.selectiveSync);
        // The sheet lives on the stack. Clearing WA_DeleteOnClose stops close() from deleting it,
        // which would delete it a second time when it leaves scope.
        sheet.setAttribute(Qt::WA_DeleteOnClose, false);
        sheet.runModalFromWindow(nullptr);
        // holdTree is set, so this grab shows the loading state. It is cleared afterwards so later
        // sheets receive a tree.
        save(&sheet, dir, QStringLiteral("preference-selectivesync-loading"), written);
        sheet.close();
        *holdTree = false;
    }
    {
        *treeOk = false;
        VLSelectiveSyncWindowController sheet(services.selectiveSync);
        sheet.setAttribute(Qt::WA_DeleteOnClose, false);
        sheet.runModalFromWindow(nullptr);
        // treeOk is false here, so fetchTree reports failure. It is restored before the last
        // sheet.
        save(&sheet, dir, QStringLiteral("preference-selectivesync-failed"), written);
        sheet.close();
        *treeOk = true;
    }
    {
        VLSelectiveSyncWindowController sheet(services.selectiveSync);
        sheet.setAttribute(Qt::WA_DeleteOnClose, false);
        sheet.runModalFromWindow(nullptr);
        // Gives the folder browser time to build its columns before its rows are read.
        settle(200);
        if (VLSelectiveSyncController* controller = sheet.syncController()) {
            VLFolderBrowserModel* model = controller->model();
            const QModelIndex root = model->rootIndex();
            // Makes the top-level folder with the matching name current in the browser, so the
            // picture shows that folder opened.
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QModelIndex child = model->index(row, 0, root);
                if (child.data().toString() == QStringLiteral("工作文档")) {
                    sheet.browserView()->setCurrentIndex(child);
                }
            }
        }
        save(&sheet, dir, QStringLiteral("preference-selectivesync-choose"), written);
        sheet.close();
    }
    return written;
}
