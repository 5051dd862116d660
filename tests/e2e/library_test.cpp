// The library as a Pd user gets it: the help patch opened in Pd, the folder
// that cmake --install lays out, and the deken archive of that folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "pd_run.h"

namespace {

const std::string source_help = KESTRIN_SOURCE_DIR "/help";

// Runs a shell command and returns all it printed. Failure is reported only inside that text, as
// an "(exit status N)" line, which callers and trouble() search for. N is the raw value from
// pclose, so on Linux a command that exits with 1 shows 256. The added 2>&1 binds to the last
// command of an && chain, which is where Pd prints when given -stderr.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    int status = pclose(p);
    if (status != 0)
        out += "\n(exit status " + std::to_string(status) + ")\n";
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Index of the top-level [kestrin~] and the number of top-level objects,
// counting a subpatch as one.
struct layout {
    // The index Pd itself uses in "connect" messages: zero-based, in file order, with comments and
    // message boxes counted too. It stays -1 when no line matches.
    int kestrin = -1;
    int objects = 0;
    std::vector<std::string> lines;  // the top-level objects, in order

    // The object whose line begins with this text, or -1.
    int find(const std::string &start) const
    {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].rfind(start, 0) == 0)
                return (int)i;
        return -1;
    }
};

// Rebuilds Pd's object numbering from the patch text, so that a wrapper patch can connect to
// objects by index. Only the first line of a wrapped object is kept, because its continuation
// lines match none of the patterns.
layout read_layout(const std::string &patch)
{
    std::ifstream f(patch);
    std::string line;
    layout l;
    // The file's own "#N canvas" line raises this to 0, the top level. Each subpatch's canvas line
    // raises it again until its "#X restore" line, and what lies between is not counted.
    int depth = -1;
    while (std::getline(f, line)) {
        if (line.rfind("#N canvas", 0) == 0) {
            depth++;
        } else if (line.rfind("#X restore", 0) == 0) {
            // Pd numbers a subpatch at the place of its restore line, after the objects that
            // precede it in the parent, so it is counted here and not at its canvas line.
            depth--;
            l.objects++;
            l.lines.push_back(line);
        } else if (depth == 0 && std::regex_search(line, std::regex("^#X (obj|msg|text|floatatom|symbolatom) "))) {
            // Matches the object without creation arguments, with or without a saved box width.
            // The index is taken before the count goes up: with 4 objects already seen, it is 4.
            if (std::regex_search(line, std::regex("^#X obj [-0-9]+ [-0-9]+ kestrin~(, f [0-9]+)?;")))
                l.kestrin = l.objects;
            l.objects++;
            l.lines.push_back(line);
        }
    }
    return l;
}

struct help_run {
    std::string console;
    int eof_bangs = 0;
    double loudest = 0;  // Pd's dB, 100 for a full-scale RMS
};

// Opens the help patch from its folder in pd -batch, with Pd started in an
// unrelated folder. A wrapper patch then wires a [print] to the help's
// [kestrin~], bangs it, measures it with [env~] and quits.
help_run open_help(const std::string &help_dir, const std::string &path_flags)
{
    std::string patch = help_dir + "/kestrin~-help.pd";
    layout l = read_layout(patch);
    EXPECT_GE(l.kestrin, 0) << "no top-level [kestrin~] in " << patch;
    // In a Pd message box, an escaped semicolon starts a message to a named receiver. A canvas
    // listens under "pd-" plus its file name, so each piece prefixed with this edits the open help
    // patch.
    const std::string to = " \\; pd-kestrin~-help.pd ";
    // Objects created by message are appended, so they take the next free numbers in the order the
    // wiring creates them. If the help has 20 objects, these are 20, 21, 22 and 23. Adding or
    // reordering an "obj" below means changing these too.
    int printer = l.objects, play = l.objects + 1, env = l.objects + 2, level = l.objects + 3;
    std::string k = std::to_string(l.kestrin);
    std::ostringstream wiring;
    // Each connect comes after the creation of both its ends. The bang that starts playback is
    // last, so the printer and the level meter are in place before the first sample.
    wiring << to << "obj 0 0 print eof" << to << "connect " << k << " 1 " << printer << " 0"
           << to << "obj 0 0 r kestrin-help-play" << to << "connect " << play << " 0 " << k << " 0"
           << to << "obj 0 0 env~ 4096 4096" << to << "connect " << k << " 0 " << env << " 0"
           << to << "obj 0 0 print level" << to << "connect " << env << " 0 " << level << " 0"
           << " \\; kestrin-help-play bang";
    // [t b b b] fires from right to left: first open the help and switch DSP on, then wire it,
    // then start the delay. The 3000 ms are Pd's logical time, which -batch runs through as fast
    // as it can, and the example has to end within them for its bang to be seen.
    std::string wrapper =
        "#N canvas 0 0 450 300 12;\n"
        "#X obj 10 10 loadbang;\n"
        "#X obj 10 40 t b b b;\n"
        "#X msg 10 70 \\; pd open kestrin~-help.pd " + help_dir + " \\; pd dsp 1;\n"
        "#X msg 10 100 " + wiring.str() + ";\n"
        "#X obj 10 130 delay 3000;\n"
        "#X msg 10 160 \\; pd quit;\n"
        "#X connect 0 0 1 0;\n#X connect 1 2 2 0;\n#X connect 1 1 3 0;\n"
        "#X connect 1 0 4 0;\n#X connect 4 0 5 0;\n";
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "wrapper.pd", wrapper);
    help_run r;
    // Starting in the temporary folder lets -open name the wrapper alone. If Pd hangs, timeout
    // ends it with a nonzero status, which run() turns into a line that trouble() picks up.
    r.console = run("cd '" + dir + "' && timeout 120 '" PD_BINARY
                    "' -nogui -noaudio -batch -stderr -noprefs " + path_flags + " -open wrapper.pd");
    std::istringstream lines(r.console);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "eof: bang")
            r.eof_bangs++;
        // The number follows the 7 characters of "level: ". The maximum is kept because windows
        // before the sound or after its end would pull down an average or a last value.
        if (line.rfind("level: ", 0) == 0)
            r.loudest = std::max(r.loudest, atof(line.c_str() + 7));
    }
    return r;
}

// Picks out the console lines that point to a failure, including the status line run() adds.
// Callers compare the list with an empty one, so a failing test prints the very lines at issue.
std::vector<std::string> trouble(const std::string &console)
{
    std::vector<std::string> out;
    std::istringstream lines(console);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("error") != std::string::npos || line.find("couldn't") != std::string::npos ||
            line.find("exit status") != std::string::npos || line.find("... ") == 0)
            out.push_back(line);
    return out;
}

// The shared check for the source, installed and unpacked help folders. The path flags decide
// where Pd may find the objects, so they determine what each caller proves.
void expect_help_works(const std::string &help_dir, const std::string &path_flags)
{
    help_run r = open_help(help_dir, path_flags);
    EXPECT_EQ(trouble(r.console), std::vector<std::string>{}) << r.console;
    // The example loaded at the help's loadbang and played to its end, once.
    EXPECT_EQ(r.eof_bangs, 1) << r.console;
    // On Pd's scale 70 is 30 dB below a full-scale RMS of 1, or about 0.03. Silence gives 0, so an
    // example that opens but plays nothing fails here.
    EXPECT_GT(r.loudest, 70) << r.console;
}

// The source help folder is paired with the build folder on Pd's path, so this needs no install
// step.
TEST(HelpPatch, OpensCleanlyAndPlaysItsExample)
{
    expect_help_works(source_help, "-path '" KESTRIN_BUILD_DIR "'");
}

TEST(HelpPatch, ReferenceNamesEveryInletAndOutlet)
{
    std::ifstream f(source_help + "/kestrin~-help.pd");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string help = ss.str();
    // The search is on the raw patch file, so phrases are written as Pd saves them, with a
    // backslash before a comma. A phrase that the file breaks over two lines would not be found.
    for (const char *want : {"pd reference", "INLETS:", "OUTLETS:", "ARGUMENT:", "1st:", "2nd:",
                             "3rd:", "open <symbol>", "ft2 <float>", "ft3 <float>",
                             "0 freezes", "kestrin-analyze", "open kestrin-example.txt",
                             // the lesson: where the tool is, the rate rule, folding, the
                             // loop's gap, cents, and what to reach for next
                             "not on your PATH", "--rate 48000", "above half the sample rate",
                             "fades in from silence", "expr pow(2 \\, $f1 / 1200)", "readsf~",
                             "sigmund~", "I07.phase.vocoder.pd"})
        EXPECT_NE(help.find(want), std::string::npos) << want;
    // The example stays small enough to ship in the library folder.
    std::ifstream example(source_help + "/kestrin-example.txt", std::ios::ate);
    // The stream was opened at its end, so the position is the file's size in bytes.
    EXPECT_LT((long)example.tellg(), 1000000L);
}

// The road a help patch shows, clicked through in Pd: its [soundfiler] reads
// the WAV into the array, [kestrin-analyze] writes FILE beside the patch, and
// the written path opens and plays in its [kestrin~] to the end of the file.
void expect_road_works(const std::string &patch_name, const std::string &file)
{
    // The patch writes its result beside itself, so it runs from a copy and the source folder
    // stays unchanged.
    std::string help = e2e::temp_dir();
    ASSERT_EQ(run("cp '" + source_help + "'/* '" + help + "'").find("exit status"), std::string::npos);
    layout l = read_layout(help + "/" + patch_name);
    // The value found here is only a start: a line with the "read -resize" message replaces it in
    // the loop. When several lines match a test there, the last one wins.
    int read = l.find("#X msg 30 "), analyze = -1, write = -1;
    for (size_t i = 0; i < l.lines.size(); i++) {
        if (l.lines[i].find(" read -resize kestrin-example.wav") != std::string::npos)
            read = (int)i;
        if (l.lines[i].find(" write " + file + " ") != std::string::npos)
            write = (int)i;
        // The space or semicolon after the name keeps longer names that begin the same way from
        // matching.
        if (std::regex_search(l.lines[i], std::regex("^#X obj [0-9]+ [0-9]+ kestrin-analyze[ ;]")))
            analyze = (int)i;
    }
    ASSERT_GE(read, 0);
    ASSERT_GE(write, 0);
    ASSERT_GE(analyze, 0);
    ASSERT_GE(l.kestrin, 0);
    const std::string to = " \\; pd-" + patch_name + " ";
    int n = l.objects;
    std::ostringstream wiring;
    // The new objects take n to n + 5 in order of creation: two receivers, two printers, the quit
    // message and [s pd]. The end-of-file outlet is connected to its printer before the quit
    // message, and Pd sends along connections in the order they were made, so the bang is printed
    // before Pd quits. The read is triggered before the write, which needs the array filled.
    wiring << to << "obj 0 0 r road-read" << to << "connect " << n << " 0 " << read << " 0"
           << to << "obj 0 0 r road-write" << to << "connect " << n + 1 << " 0 " << write << " 0"
           << to << "obj 0 0 print written" << to << "connect " << analyze << " 0 " << n + 2 << " 0"
           << to << "obj 0 0 print eof" << to << "connect " << l.kestrin << " 1 " << n + 3 << " 0"
           << to << "msg 0 0 quit" << to << "obj 0 0 s pd" << to << "connect " << n + 4 << " 0 "
           << n + 5 << " 0" << to << "connect " << l.kestrin << " 1 " << n + 4 << " 0"
           << " \\; road-read bang \\; road-write bang";
    // The right outlet of [t b b] opens the patch before the left one wires it. There is no delay
    // to quit: the end-of-file bang does that, and without it the timeout ends the run and its
    // status fails the trouble() check.
    std::string wrapper =
        "#N canvas 0 0 450 300 12;\n"
        "#X obj 10 10 loadbang;\n"
        "#X obj 10 40 t b b;\n"
        "#X msg 10 70 \\; pd open " + patch_name + " " + help + " \\; pd dsp 1;\n"
        "#X msg 10 100 " + wiring.str() + ";\n"
        "#X connect 0 0 1 0;\n#X connect 1 1 2 0;\n#X connect 1 0 3 0;\n";
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "wrapper.pd", wrapper);
    std::string console = run("cd '" + dir + "' && timeout 120 '" PD_BINARY
                              "' -nogui -noaudio -batch -stderr -noprefs -path '" KESTRIN_BUILD_DIR
                              "' -open wrapper.pd");
    EXPECT_EQ(trouble(console), std::vector<std::string>{}) << console;
    // [print] shows the selector too, hence "symbol". The newline at the end pins the whole path,
    // so a longer file name would not pass.
    EXPECT_NE(console.find("written: symbol " + help + "/" + file + "\n"), std::string::npos) << console;
    EXPECT_NE(console.find("eof: bang"), std::string::npos) << console;
    EXPECT_TRUE(exists(help + "/" + file));
}

TEST(HelpPatch, MakesAFileInsidePdAndPlaysIt)
{
    expect_road_works("kestrin~-help.pd", "kestrin-help-voice.txt");
}

// The same road through the analyzer's own help patch, which therefore needs a top-level
// [kestrin~] as well. The file name must be the one in the patch's write message.
TEST(HelpPatch, AnalyzeHelpWritesAndPlays)
{
    expect_road_works("kestrin-analyze-help.pd", "kestrin-analyze-help.txt");
}

// Installs the existing build under a folder of the caller's choice. The log is returned, and a
// failed install shows as its "exit status" text.
std::string install_to(const std::string &prefix)
{
    return run("'" CMAKE_COMMAND "' --install '" KESTRIN_BUILD_DIR "' --prefix '" + prefix + "'");
}

TEST(Install, LaysOutALibraryFolderThatWorksAlone)
{
    std::string prefix = e2e::temp_dir();
    std::string log = install_to(prefix);
    ASSERT_EQ(log.find("exit status"), std::string::npos) << log;
    std::string lib = prefix + "/kestrin";
    for (const char *file : {"kestrin~.pd_linux", "kestrin~-help.pd", "kestrin-example.txt",
                             "kestrin-example.wav", "kestrin-analyze.pd_linux",
                             "kestrin-analyze-help.pd", KESTRIN_COMMAND_NAME, "README.md", "LICENSE"})
        EXPECT_TRUE(exists(lib + "/" + file)) << file;
    // Only the installed folder on Pd's path: no build folder, no standard paths.
    expect_help_works(lib, "-nostdpath -path '" + lib + "'");
}

// Here the folder above the library is on Pd's path, so the object is found only through its
// "kestrin/" prefix.
TEST(Install, ObjectCreatesAsLibraryPrefixedName)
{
    std::string prefix = e2e::temp_dir();
    install_to(prefix);
    std::string dir = e2e::temp_dir();
    // [loadbang] is connected to the open message first and to quit second, so the object gets its
    // message before Pd leaves. Its reply on the console shows that it was really created.
    e2e::write_text(dir, "p.pd",
                    "#N canvas 0 0 450 300 12;\n#X obj 10 10 kestrin/kestrin~;\n"
                    "#X obj 10 40 loadbang;\n#X msg 10 70 open kestrin-example.txt;\n"
                    "#X msg 10 100 \\; pd quit;\n#X connect 1 0 2 0;\n#X connect 1 0 3 0;\n"
                    "#X connect 2 0 0 0;\n");
    std::string console = run("cd '" + dir + "' && timeout 60 '" PD_BINARY
                              "' -nogui -noaudio -batch -stderr -noprefs -nostdpath -path '" +
                              prefix + "' -open p.pd");
    EXPECT_EQ(console.find("couldn't create"), std::string::npos) << console;
    // No file of that name beside this patch: the object reports it, once.
    EXPECT_NE(console.find("kestrin~ error: cannot open file"), std::string::npos) << console;
}

TEST(Deken, ArchiveHoldsOneFolderThatWorksUnpacked)
{
    // The whole name must match, for example "kestrin[v1.2.3](Linux-amd64-32).dek".
    EXPECT_TRUE(std::regex_match(KESTRIN_DEKEN_FILE,
                                 std::regex(R"(kestrin\[v[0-9]+\.[0-9]+\.[0-9]+\]\(Linux-[a-z0-9_]+-32\)\.dek)")))
        << KESTRIN_DEKEN_FILE;
    std::string out = e2e::temp_dir();
    // CMake reads the -D values before it runs the script named by -P, so they have to stand in
    // front of it.
    std::string log = run("'" CMAKE_COMMAND "' -DBUILD_DIR='" KESTRIN_BUILD_DIR "' -DOUT_DIR='" + out +
                          "' -DFILE='" KESTRIN_DEKEN_FILE "' -P '" KESTRIN_SOURCE_DIR "/cmake/deken.cmake'");
    std::string dek = out + "/" KESTRIN_DEKEN_FILE;
    ASSERT_TRUE(exists(dek)) << log;
    std::istringstream names(run("'" CMAKE_COMMAND "' -E tar tf '" + dek + "'"));
    std::string name;
    std::vector<std::string> all;
    while (std::getline(names, name)) {
        // A failed listing is caught here too, since the status line that run() adds does not
        // begin with "kestrin/".
        EXPECT_TRUE(name == "kestrin/" || name.rfind("kestrin/", 0) == 0) << name;
        all.push_back(name);
    }
    for (const char *file : {"kestrin/kestrin~.pd_linux", "kestrin/kestrin~-help.pd",
                             "kestrin/kestrin-example.txt", "kestrin/kestrin-example.wav",
                             "kestrin/kestrin-analyze.pd_linux", "kestrin/kestrin-analyze-help.pd",
                             "kestrin/README.md", "kestrin/LICENSE"})
        EXPECT_NE(std::find(all.begin(), all.end(), file), all.end()) << file;
    std::string unpacked = e2e::temp_dir();
    std::string unpack = run("cd '" + unpacked + "' && '" CMAKE_COMMAND "' -E tar xf '" + dek + "'");
    ASSERT_EQ(unpack.find("exit status"), std::string::npos) << unpack;
    // Only the unpacked folder is on the path, so the help and its example have to work from the
    // archive's contents alone.
    expect_help_works(unpacked + "/kestrin", "-nostdpath -path '" + unpacked + "/kestrin'");
}

}  // namespace
