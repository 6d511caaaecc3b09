// index_bench VLCID [SIZE_MIB] [RUNS]
//
// Indexes one file held in the page cache with vlcid and with md5sum, alternately, and prints the
// median wall times, their ratio (vlcid / md5sum; goal at most 1.1) and vlcid's peak RSS (goal at
// most 32 MiB). Both programs read the same bytes from the same cache in the same run.

#include <QByteArray>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Outcome of one child run: wall seconds, peak RSS in KiB from wait4, the first output line, and
// whether the child exited with status 0. A default Run has ok false.
struct Run {
    double seconds = 0;
    long maxRssKiB = 0;
    std::string firstLine;
    bool ok = false;
};

Run runProgram(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    // Timing starts before fork, so it covers fork, exec, the output and the reaping.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child closes both pipe ends after dup2, so the parent sees end of file when it
        // exits. A failed exec exits with 127, which counts as not ok.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Without closing the write end here, the read loop would never see end of file.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Output is drained before wait4, so a child writing more than the pipe holds does not block.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.maxRssKiB = usage.ru_maxrss;
    run.firstLine = text.substr(0, text.find('\n'));
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Sorts a copy. An even count gives the upper middle value, e.g. {4,1,3,2} gives 3. It needs at
// least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Field `index` of a line split on double spaces: for "a  b  c" and index 1, start becomes 3 and
// the result is "b". When the last separator is missing, substr takes the rest of the line.
std::string field(const std::string& line, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = line.find("  ", start);
        if (start == std::string::npos) {
            return {};
        }
        start += 2;
    }
    return line.substr(start, line.find("  ", start) - start);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: index_bench VLCID [SIZE_MIB] [RUNS]\n");
        return 2;
    }
    const std::string vlcid = argv[1];
    const long sizeMiB = argc > 2 ? std::atol(argv[2]) : 1024;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

    QTemporaryDir dir;
    const std::string path = dir.filePath("bench.bin").toStdString();
    {
        // Varied content, written once; reading it back keeps it in the page cache.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<unsigned char> chunk(1 << 20);
        unsigned x = 12345;
        for (long i = 0; i < sizeMiB; ++i) {
            for (auto& b : chunk) {
                // Each byte takes bits 24 to 31 of the next LCG state, and the fixed seed gives
                // the same file on every run.
                x = x * 1103515245u + 12345u;
                b = static_cast<unsigned char>(x >> 24);
            }
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        close(fd);
    }
    runProgram({"cat", path}); // warm the cache

    std::vector<double> vl, md;
    long peakKiB = 0;
    std::string vlMd5, refMd5;
    for (int i = 0; i < runs; ++i) {
        // md5sum and vlcid alternate each round, so drift in the machine's load hits both series
        // alike.
        const Run m = runProgram({"md5sum", path});
        const Run v = runProgram({vlcid, path});
        if (!m.ok || !v.ok) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        md.push_back(m.seconds);
        vl.push_back(v.seconds);
        peakKiB = std::max(peakKiB, v.maxRssKiB);
        // Both values are overwritten each round, so only the last round's digests are compared.
        refMd5 = m.firstLine.substr(0, 32);
        vlMd5 = field(v.firstLine, 1);
    }
    const double ratio = median(vl) / median(md);
    std::printf("file: %ld MiB in the page cache, %d runs each\n", sizeMiB, runs);
    std::printf("md5sum: %.3f s (median)\n", median(md));
    std::printf("vlcid:  %.3f s (median), peak RSS %.1f MiB\n", median(vl), peakKiB / 1024.0);
    std::printf("md5 agrees with md5sum: %s\n", vlMd5 == refMd5 ? "yes" : "NO");
    std::printf("ratio vlcid/md5sum: %.3f (goal <= 1.1); peak RSS goal <= 32 MiB: %s\n", ratio,
                peakKiB <= 32 * 1024 ? "met" : "NOT met");
    // Only digest agreement decides the exit status; the time and memory goals are just printed.
    return vlMd5 == refMd5 ? 0 : 1;
}
