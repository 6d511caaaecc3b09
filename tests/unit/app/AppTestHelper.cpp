// A child process for the application tests.
//   APP_TEST_RECORD=FILE app_test_helper ARG...  writes its arguments to FILE (a JSON array) and exits
//   app_test_helper wait                          exits when its standard input closes
//   app_test_helper crash SIGNAL                  installs the crash handler, then dies of SIGNAL
//                                                 (SEGV, BUS, FPE, ILL or ABRT)
#include "app/Ruvik.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>

namespace {
// A page nothing may touch: writing to it is a real fault, and not a null dereference that the
// undefined-behaviour checker would stop first.
int volatile* forbiddenPage() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<int volatile*>(page);
}
} // namespace

int main(int argc, char** argv) {
    const QByteArray record = qgetenv("APP_TEST_RECORD");
    if (!record.isEmpty()) {
        QJsonArray args;
        for (int i = 1; i < argc; ++i) {
            args.append(QString::fromLocal8Bit(argv[i]));
        }
        // Written under another name and renamed, so a reader never sees half a file.
        const QString path = QString::fromLocal8Bit(record);
        QFile file(path + QStringLiteral(".part"));
        if (!file.open(QIODevice::WriteOnly)) {
            return 1;
        }
        file.write(QJsonDocument(args).toJson(QJsonDocument::Compact));
        file.close();
        return QFile::rename(path + QStringLiteral(".part"), path) ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "wait") == 0) {
        while (std::fgetc(stdin) != EOF) {
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "crash") == 0) {
        // No core file from a crash that is the point of the test.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (!Ruvik::installCrashHandler()) {
            return 3;
        }
        const QByteArray sig = argv[2];
        if (sig == "SEGV") {
            *forbiddenPage() = 1; // a real fault, not a raised signal
        } else if (sig == "ILL") {
            __builtin_trap();
        } else if (sig == "ABRT") {
            std::abort();
        } else if (sig == "BUS") {
            std::raise(SIGBUS);
        } else if (sig == "FPE") {
            std::raise(SIGFPE);
        }
        return 4;
    }
    std::fprintf(stderr, "app_test_helper: unknown mode\n");
    return 2;
}
