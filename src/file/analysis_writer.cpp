#include "file/analysis_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif

// A name beside the output that no other writer, in this process or another,
// is using: the process id and a count, taken only if the file is new.
static int open_temp(analysis_writer &w)
{
    static std::atomic<unsigned> count{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        w.temp = w.path + ".partial-" + std::to_string(getpid()) + "-" +
                 std::to_string(count.fetch_add(1));
        // The mode a new file gets (0666 less the umask); binary, so that
        // Windows writes the same bytes.
        int fd = open(w.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool analysis_writer_open(analysis_writer &w, const char *path, int window, int overlap,
                          std::string &why)
{
    w.path = path;
    int fd = open_temp(w);
    if (fd < 0) {
        why = std::string(path) + ": cannot write here: " + strerror(errno);
        w.temp.clear();
        return false;
    }
    w.file = fdopen(fd, "wb");
    if (!w.file) {
        why = std::string(path) + ": " + strerror(errno);
        close(fd);
        analysis_writer_abandon(w);
        return false;
    }
    w.npartials = window / 2 - 1;
    fprintf(w.file, "%d %d\n", window, overlap);
    return true;
}

static void put_row(analysis_writer &w, const float *v, number_format f)
{
    char buf[48];
    for (int k = 0; k < w.npartials; k++) {
        int n = number_text(buf, v[k], f);
        buf[n] = k + 1 == w.npartials ? '\n' : ' ';
        fwrite(buf, 1, (size_t)n + 1, w.file);
    }
}

void analysis_writer_frame(analysis_writer &w, const float *amps, const float *freqs)
{
    put_row(w, amps, w.amp);
    put_row(w, freqs, w.freq);
}

// Puts the finished file in place of any file of that name. POSIX rename
// does so in one step; Windows' rename refuses an existing name.
static bool replace(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    errno = EACCES;
    return false;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool analysis_writer_commit(analysis_writer &w, std::string &why)
{
    bool ok = fflush(w.file) == 0 && !ferror(w.file);
    ok = (fclose(w.file) == 0) && ok;
    w.file = nullptr;
    if (ok && replace(w.temp, w.path)) {
        w.temp.clear();
        return true;
    }
    why = w.path + ": " + strerror(errno);
    analysis_writer_abandon(w);
    return false;
}

void analysis_writer_discard(analysis_writer &w)
{
    if (w.file)
        fclose(w.file);
    w.file = nullptr;
    analysis_writer_abandon(w);
    w.temp.clear();
}

void analysis_writer_abandon(analysis_writer &w)
{
    if (!w.temp.empty())
        unlink(w.temp.c_str());
}
