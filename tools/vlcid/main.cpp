// vlcid [--] FILE...
//
// Prints one line per argument, as the sync engine's indexer sees it:
//   <gcid>  <md5 or "-">  <size in bytes>  <path as given>
// (two spaces between columns; scripts compare this output, so it stays as it is). An argument
// that cannot be indexed (missing, a symbolic link, a device, unreadable, changing while read)
// gets one line on stderr naming it and why; the exit status is then 1.

#include "index/VLFileIndexOperaion.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

const char* kHelp = R"(usage: vlcid [--] FILE...
       vlcid --help

Prints one line per FILE, as the Vorlen sync engine indexes it, with two spaces between columns:
  CONTENT_ID  MD5  SIZE  PATH
CONTENT_ID is the 40-digit content id, MD5 the whole file's MD5 ("-" for an empty file or a
folder, whose content id is forty "f" digits), SIZE the size in bytes, PATH the argument as given.
A FILE that cannot be indexed gets one line on stderr and makes the exit status 1.
"--" ends the options, so that a file whose name begins with "-" can be named.
)";

// The indexer names file types after the service's constants; say them in plain words.
std::string plainFileType(const QString& type) {
    static const std::map<QString, const char*> names = {
        {kVLFileTypeSymbolicLink, "a symbolic link"},
        {kVLFileTypeSocket, "a socket"},
        {kVLFileTypeCharacterSpecial, "a character device"},
        {kVLFileTypeBlockSpecial, "a block device"},
        {kVLFileTypeUnknown, "a special file (a FIFO or other)"},
    };
    auto it = names.find(type);
    return it == names.end() ? std::string() : it->second;
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
        if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        }
        if (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        std::fprintf(stderr,
                     "vlcid: unknown option: %s (vlcid --help; vlcid -- %s for a file of that name)\n",
                     argv[first], argv[first]);
        return 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "vlcid: missing FILE (vlcid --help)\n");
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        const VLIndexResult result = VLFileIndexer::indexPath(QString::fromLocal8Bit(argv[i]));
        if (!result.isIndexSuccess) {
            const std::string type = plainFileType(result.fileType);
            const std::string why = type.empty() ? result.errorMessage.toLocal8Bit().toStdString()
                                                 : "not a regular file or folder but " + type;
            std::fprintf(stderr, "vlcid: %s: %s\n", argv[i], why.c_str());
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
