#pragma once

#include "platform/VLError.h"

#include <QString>
#include <vector>

class ReferenceServer;

// Real failures of each layer below the windows, made against the running reference service: the
// HTTP layer (status, content type, Qt network errors), the binary protocol, the account client's
// statuses without a message, and a domain nobody describes.
struct LayerFailure {
    QString name;
    VLError error;
};
std::vector<LayerFailure> failuresFromEveryLayer(const ReferenceServer& server);

// What the update checker reports for each way a check fails (its texts, as the windows get them).
struct UpdateCheckFailure {
    QString name;
    QString reason;
};
std::vector<UpdateCheckFailure> updateCheckFailures(const ReferenceServer& server);
