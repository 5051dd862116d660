#include "file/analysis_writer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool analysis_writer_open(analysis_writer &w, const char *path, int window, int overlap,
                          std::string &why)
{
    w.path = path;
    w.temp = w.path + ".partial-XXXXXX";
    int fd = mkstemp(&w.temp[0]);
    if (fd < 0) {
        why = std::string(path) + ": cannot write here: " + strerror(errno);
        w.temp.clear();
        return false;
    }
    // mkstemp makes the file private; give it the mode a new file gets.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    w.file = fdopen(fd, "w");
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

// %.9g reads back as the same float.
static void put(FILE *f, float v, char sep)
{
    if (v == 0.0f)
        fputc('0', f);
    else
        fprintf(f, "%.9g", (double)v);
    fputc(sep, f);
}

void analysis_writer_frame(analysis_writer &w, const float *amps, const float *freqs)
{
    for (int k = 0; k < w.npartials; k++)
        put(w.file, amps[k], k + 1 == w.npartials ? '\n' : ' ');
    for (int k = 0; k < w.npartials; k++)
        put(w.file, freqs[k], k + 1 == w.npartials ? '\n' : ' ');
}

bool analysis_writer_commit(analysis_writer &w, std::string &why)
{
    bool ok = fflush(w.file) == 0 && !ferror(w.file);
    ok = (fclose(w.file) == 0) && ok;
    w.file = nullptr;
    if (ok && rename(w.temp.c_str(), w.path.c_str()) == 0) {
        w.temp.clear();
        return true;
    }
    why = w.path + ": " + strerror(errno);
    analysis_writer_abandon(w);
    return false;
}

void analysis_writer_abandon(analysis_writer &w)
{
    if (!w.temp.empty())
        unlink(w.temp.c_str());
}
