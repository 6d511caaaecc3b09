#pragma once

#include "sync/VLSyncInterfaces.h"

#include <QStringList>
#include <QWidget>
#include <functional>

class QLabel;
class QListWidget;
class QPushButton;

// What the window asks of the engine; defaults() uses the shared sync manager.
struct VLMassDeletionActions {
    std::function<QStringList()> heldDeletionPaths;
    std::function<void()> confirmHeldDeletions;
    std::function<void()> restoreHeldDeletions;
    VLMassDeletionActions withDefaults() const;
};

// The confirmation the engine asks for before it deletes many files on the server (or any, when
// the Vorlen folder is suddenly empty): how many files, in which folders, and two answers, delete
// them on the server or bring them back from it. Closing the window decides nothing; the
// deletions stay held. Main thread only.
class VLMassDeletionWindow : public QWidget {
    Q_OBJECT
public:
    explicit VLMassDeletionWindow(VLMassDeletionActions actions = {}, QWidget* parent = nullptr);

    // The program's one instance (created on first use).
    static VLMassDeletionWindow& sharedWindow();
    static void resetSharedWindow();

    // Fills the window from the engine's report and its held paths and shows it; a later report
    // refreshes the open window.
    void showHeldDeletions(const VLHeldDeletions& held);
    // The folders the held node paths lie in, outermost first without their subfolders ("/" for
    // the top of the Vorlen folder), sorted.
    static QStringList foldersOf(const QStringList& nodePaths);

    QPushButton* deleteButton() const { return m_delete; }
    QPushButton* restoreButton() const { return m_restore; }
    QLabel* countLabel() const { return m_count; }
    QListWidget* folderList() const { return m_folders; }

private:
    VLMassDeletionActions m_actions;
    QLabel* m_title = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_count = nullptr;
    QListWidget* m_folders = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_restore = nullptr;
};
