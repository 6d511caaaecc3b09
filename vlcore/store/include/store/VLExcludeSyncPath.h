/*
 * A store record holding one path string; setPath marks it changed, and the context writes and
 * reads it through bindColumns and readColumns.
 */
#pragma once

#include "store/VLManagedObject.h"

#include <QString>

// One node path excluded from synchronisation.
class VLExcludeSyncPath : public VLManagedObject {
public:
    static constexpr VLEntity kEntity = VLEntity::ExcludeSyncPath;

    static std::shared_ptr<VLExcludeSyncPath> excludeSyncPath();

    VL_MANAGED_ATTRIBUTE(QString, path, setPath)

public:
    // Public so that insertNewObject can create it through make_shared.
    VLExcludeSyncPath() : VLManagedObject(kEntity) {}

private:
    void bindColumns(VLSqliteStatement& statement, int firstIndex) const override;
    void readColumns(const VLSqliteStatement& statement, int firstColumn) override;
};
