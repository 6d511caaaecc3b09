#include "ui/VLNumberFormat.h"

#include "protocol/VLAccountMessages.h"

namespace VLNumberFormat {

// One formatter for the whole program: the usage line of the user record uses the same one.
QString stringWithByteCount(quint64 bytes) {
    return vl_stringWithByteCount(bytes);
}

} // namespace VLNumberFormat
