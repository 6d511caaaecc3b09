// vlcid FILE...
//
// Prints one line per argument, as the sync engine's indexer sees it:
//   <gcid>  <md5 or "-">  <size in bytes>  <path as given>
// An argument that cannot be indexed (missing, a symbolic link, a device, unreadable, changing
// while read) gets one line on stderr naming it and why; the exit status is then 1.

#include "index/VLFileIndexOperaion.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vlcid FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const VLIndexResult result = VLFileIndexer::indexPath(QString::fromLocal8Bit(argv[i]));
        if (!result.isIndexSuccess) {
            std::fprintf(stderr, "vlcid: %s: %s\n", argv[i], result.errorMessage.toLocal8Bit().constData());
            status = 1;
            continue;
        }
        std::printf("%s  %s  %llu  %s\n", result.gcid.toLatin1().constData(),
                    result.md5.isEmpty() ? "-" : result.md5.toLatin1().constData(),
                    static_cast<unsigned long long>(result.fileSize), argv[i]);
    }
    std::fflush(stdout);
    return status;
}
