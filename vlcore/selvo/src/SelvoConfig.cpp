#include "selvo/SelvoConfig.h"

#include "env/VLDeployment.h"

namespace {

SelvoConfig fromDeployment() {
    const VLDeployment& deployment = VLDeployment::current();
    SelvoConfig config;
    config.apiServerHost = deployment.selvoApiURL;
    config.uploadServerHost = deployment.selvoUploadURL;
    config.downloadServerHost = deployment.selvoDownloadURL;
    config.appKey = deployment.appKey;
    config.appSecret = deployment.appSecret;
    config.caFile = deployment.caFile;
    return config;
}

} // namespace

// The three presets differ only in their hosts, which are deployment data: one deployment names
// one service, so all three read it.
SelvoConfig SelvoConfig::dailyConfig() {
    return fromDeployment();
}

SelvoConfig SelvoConfig::preOnlineConfig() {
    SelvoConfig config = fromDeployment();
    config.version.clear();
    return config;
}

SelvoConfig SelvoConfig::onlineConfig() {
    return fromDeployment();
}
