// Feeds arbitrary replies to every response parser of the metadata protocol. The first byte
// picks the message; the rest is the reply body (header and content). A parse either yields a
// complete result or an error; nothing may read out of bounds or abort.
#include "protocol/VLAccountMessages.h"
#include "protocol/VLSyncMessages.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::shared_ptr<VLBinarySerializer> serializer;
    switch (data[0] % 8) {
    case 0:
        serializer = VLLoginSerializer::serializer();
        break;
    case 1:
        serializer = VLActiveSiteSerializer::serializer();
        break;
    case 2:
        serializer = VLMergeAccountSerializer::serializer();
        break;
    case 3:
        serializer = VLAuthcodeSerializer::serializer();
        break;
    case 4:
        serializer = VLPingSerializer::serializer();
        break;
    case 5:
        serializer = VLUpdateSerializer::serializer();
        break;
    case 6:
        serializer = VLGetTreeSerializer::serializer();
        break;
    default:
        serializer = VLCommitSerializer::serializer();
        break;
    }
    serializer->setMaxInflatedSize(4 * 1024 * 1024);
    const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const VLResult<VLBinaryResponse> result = serializer->objectWithSerializedData(body);
    if (result.ok()) {
        if (!result.value.content) {
            abort(); // success always carries a result
        }
        (void)result.value.content->toJSON();
        (void)result.value.description();
    } else if (result.error.localizedDescription().isEmpty()) {
        abort(); // every failure says what was wrong
    }
    return 0;
}
