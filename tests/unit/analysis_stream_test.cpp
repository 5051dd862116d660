// The buffered reader against fscanf's "%lf": the same numbers, bit for bit,
// the same text taken, the same failures, wherever the buffer or the end of
// the file falls. Only glibc's fscanf is the reference; every C library runs
// the recorded cases, whose bits glibc gave.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "file/analysis_reader.h"
#include "file/analysis_stream.h"
#include "temp_text.h"

namespace {

#ifdef KESTRIN_TEST_QUICK
// Divides the number of random cases: 125000 numbers a file become 6250, and 40000 short texts
// become 2000.
const int kScale = 20;
#else
const int kScale = 1;
#endif

// Comparing bits tells -0 from 0 and lets a NaN equal itself, neither of which == on doubles does.
uint64_t bits(double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    return u;
}

// Holds what a reader took before it stopped. A reader that stops too early or goes on too long
// gives another count, so comparing the lists also compares where they fail.
struct outcome {
    std::vector<uint64_t> numbers;  // every number read, until the first failure
    bool operator==(const outcome &o) const { return numbers == o.numbers; }
};

// A stream holding the text.
FILE *open_text(const std::string &text)
{
#ifdef _WIN32
    return temp_text_file(text);  // no fmemopen there
#else
    static std::vector<std::string> keep;  // fmemopen wants it to outlive the stream
    if (keep.size() > 64)
        keep.erase(keep.begin(), keep.begin() + 32);
    // An empty text is kept as one blank but opened with length 0, so the blank isn't part of what
    // is read.
    keep.push_back(text.empty() ? std::string(1, ' ') : text);
    return fmemopen(&keep.back()[0], text.empty() ? 0 : text.size(), "r");
#endif
}

#ifdef __GLIBC__
outcome with_fscanf(const std::string &text)
{
    FILE *f = open_text(text);
    outcome o;
    double d;
    // Ends on 0, for text that isn't a number, as well as on EOF; the outcome doesn't tell the two
    // apart.
    while (fscanf(f, "%lf", &d) == 1)
        o.numbers.push_back(bits(d));
    fclose(f);
    return o;
}

#endif

// Counterpart of with_fscanf: reset ties the reader to the file, and the numbers are collected
// until the first refusal.
outcome with_stream(const std::string &text)
{
    FILE *f = open_text(text);
    analysis_stream *r = analysis_stream_new();
    analysis_stream_reset(r, f);
    outcome o;
    double d;
    while (analysis_stream_read_number(r, &d))
        o.numbers.push_back(bits(d));
    analysis_stream_free(r);
    fclose(f);
    return o;
}

// For failure messages: the count and at most the first 8 numbers in hex, so that a long text
// doesn't flood the log.
std::string show(const outcome &o)
{
    std::string s = std::to_string(o.numbers.size()) + " numbers:";
    for (size_t i = 0; i < o.numbers.size() && i < 8; i++) {
        char b[40];
        snprintf(b, sizeof b, " %016llx", (unsigned long long)o.numbers[i]);
        s += b;
    }
    return s;
}

#ifdef __GLIBC__
void expect_same(const std::string &text)
{
    // Each reader gets a stream of its own, so neither starts where the other left off.
    outcome want = with_fscanf(text), got = with_stream(text);
    EXPECT_TRUE(want == got) << "text \"" << text.substr(0, 120) << "\"\n fscanf " << show(want)
                             << "\n stream " << show(got);
}
#endif

// Reads hex words separated by blanks; an empty string gives no numbers. The list must end on a
// digit: after a trailing blank strtoull converts nothing and sets end back to p, and the loop
// would not advance.
outcome parse_recorded(const char *hex)
{
    outcome o;
    for (const char *p = hex; *p;) {
        char *end;
        o.numbers.push_back(strtoull(p, &end, 16));
        p = end;
    }
    return o;
}

// The text alone, then cut by the buffer's end at a few offsets, read as glibc
// reads it (recorded); on glibc, fscanf still reads it so.
void expect_recorded(const std::string &text, const char *hex)
{
    outcome want = parse_recorded(hex);
#ifdef __GLIBC__
    // Checks the record itself against the running glibc, so that a mismatch there isn't mistaken
    // for an error in the stream reader.
    outcome ref = with_fscanf(text);
    EXPECT_TRUE(ref == want) << "recorded bits of \"" << text.substr(0, 120)
                             << "\" are stale: fscanf " << show(ref);
#endif
    // Puts the middle of the text at offset 16384: for the 6 characters of "1.5e22" the pad is
    // 16381, which leaves "1.5" before the edge and "e22" after it. Text of 16384 characters or
    // more gets no pad. The pad of 16383 leaves one character before the edge, and 16391 starts
    // the text 7 past it.
    size_t middle = text.size() < 16384 ? 16384 - text.size() / 2 : 0;
    for (size_t pad : {(size_t)0, (size_t)16383, middle, (size_t)16391}) {
        outcome got = with_stream(std::string(pad, ' ') + text);
        EXPECT_TRUE(got == want) << "text \"" << text.substr(0, 120) << "\" after " << pad
                                 << " spaces\n recorded " << show(want) << "\n stream "
                                 << show(got);
    }
}

// Inputs that are hard to read or to round, with the doubles glibc's strtod
// gives them (a blank means no number), written out by fscanf "%lf".
const struct {
    // numbers lists, in hex, the doubles read before the first refusal. "1..5" gives two, since
    // the second point ends "1." and starts ".5". "0x8.8.8" gives 8.5 and then a decimal .8, as
    // the prefix doesn't carry over. "00x1" gives 0 and stops at the x. 0x1p-1075 is half the
    // smallest subnormal and rounds to the even 0, while the slightly larger
    // 0x1.0000000000001p-1075 rounds up to it.
    const char *text, *numbers;
} kRecorded[] = {
    {"0", "0000000000000000"},
    {"-0", "8000000000000000"},
    {"1.5", "3ff8000000000000"},
    {"-.5e1", "c014000000000000"},
    {"5.", "4014000000000000"},
    {"1e", "3ff0000000000000"},
    {"1e+", "3ff0000000000000"},
    {"1ex", "3ff0000000000000"},
    {"1e5e", "40f86a0000000000"},
    {"1..5", "3ff0000000000000 3fe0000000000000"},
    {".", ""},
    {"-", ""},
    {"e3", ""},
    {"0x1p3", "4020000000000000"},
    {"-0x1P+1", "c000000000000000"},
    {"+0x.8", "3fe0000000000000"},
    {"0x", ""},
    {"0x.", "0000000000000000"},
    {"0x.p1", "0000000000000000"},
    {"0x1p", "3ff0000000000000"},
    {"0x1.p1", "4000000000000000"},
    {"0xAp0", "4024000000000000"},
    {"0x8.8.8", "4021000000000000 3fe999999999999a"},
    {"00x1", "0000000000000000"},
    {"inf", "7ff0000000000000"},
    {"-Infinity", "fff0000000000000"},
    {"infin", ""},
    {"in", ""},
    {"nan", "7ff8000000000000"},
    {"-nan", "fff8000000000000"},
    {"nan(abc)", "7ff8000000000000"},
    {"na", ""},
    {"0.1", "3fb999999999999a"},
    {"3.14159265358979323846264338327950288", "400921fb54442d18"},
    {"1e23", "44b52d02c7e14af6"},
    {"8.589973e9", "42000004b0400000"},
    {"1.5e22", "448969368974c05b"},
    {"9007199254740993e-22", "3eae392010175ee7"},
    {"12345678901234567890", "43e56a95319d63e1"},
    {"123456789012345678901234567890", "45f8ee90ff6c373e"},
    {"123456789012345678901234567890e-30", "3fbf9add3746f65f"},
    {"9007199254740993", "4340000000000000"},
    {"9007199254740993.0000000000000000000000001", "4340000000000001"},
    {"9007199254740992.9999999999999999999", "4340000000000000"},
    {"1.00000000000000011102230246251565404236316680908203125", "3ff0000000000000"},
    {"1.00000000000000011102230246251565404236316680908203126", "3ff0000000000001"},
    {"1.00000000000000033306690738754696212708950042724609375", "3ff0000000000002"},
    {"1e400", "7ff0000000000000"},
    {"-1e400", "fff0000000000000"},
    {"1e-400", "0000000000000000"},
    {"4.9e-324", "0000000000000001"},
    {"2.4e-324", "0000000000000000"},
    {"2.5e-324", "0000000000000001"},
    {"2.4703282292062327e-324", "0000000000000000"},
    {"2.4703282292062328e-324", "0000000000000001"},
    {"7.4109846876186982e-324", "0000000000000002"},
    {"2.2250738585072011e-308", "000fffffffffffff"},
    {"2.2250738585072014e-308", "0010000000000000"},
    {"2.225073858507201136057409796709131975934819546351645648e-308", "000fffffffffffff"},
    {"1.7976931348623157e308", "7fefffffffffffff"},
    {"1.7976931348623158e308", "7fefffffffffffff"},
    {"1.7976931348623159e308", "7ff0000000000000"},
    {"179769313486231580793728971405301e276", "7fefffffffffffff"},
    {"1e99999999999999999999", "7ff0000000000000"},
    {"1e-99999999999999999999", "0000000000000000"},
    {"0e99999999999999", "0000000000000000"},
    {"0.000000000000000000000000000001e30", "3ff0000000000000"},
    {"0x1.fffffffffffffp1023", "7fefffffffffffff"},
    {"0x1.fffffffffffff8p1023", "7ff0000000000000"},
    {"0x1.fffffffffffff7ffffffffp1023", "7fefffffffffffff"},
    {"0x1p-1074", "0000000000000001"},
    {"0x1p-1075", "0000000000000000"},
    {"0x1.0000000000001p-1075", "0000000000000001"},
    {"0x1p-1076", "0000000000000000"},
    {"0x1.8p-1074", "0000000000000002"},
    {"0x1.8p-1075", "0000000000000001"},
    {"0x1.4p-1074", "0000000000000001"},
    {"0x1.ffffffffffffep-1023", "000fffffffffffff"},
    {"0x1.fffffffffffffp-1023", "0010000000000000"},
    {"0x0.00000000000008p-1022", "0000000000000000"},
    {"0x1.00000000000008p0", "3ff0000000000000"},
    {"0x1.00000000000018p0", "3ff0000000000002"},
    {"0x1.000000000000080000001p0", "3ff0000000000001"},
    {"0x1.00000000000007ffffffffffffffffp0", "3ff0000000000000"},
    {"0x123456789abcdef0123456789abcdef0123p-100", "42323456789abcdf"},
    {"0x0.0000000000000000000000001p-1", "39a0000000000000"},
    {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFp0", "48f0000000000000"},
    {"0x1p1024", "7ff0000000000000"},
    {"-0x1p-1080", "8000000000000000"},
    {"0x1p99999999999999999999", "7ff0000000000000"},
};

// Runs with every C library, since the expected bits come from the table and not from the local
// fscanf.
TEST(AnalysisStream, ReadsTheRecordedBits)
{
    for (const auto &c : kRecorded)
        expect_recorded(c.text, c.numbers);
}

#ifdef __GLIBC__
// Forms "%lf" takes in full, takes in part, or refuses.
const char *const kForms[] = {
    "0", "-0", "+0", "1", "-1", "+1", "007", "1.5", "-1.5", ".5", "5.", "+.5", "-.5e1",
    "1e5", "1E5", "1e+5", "1e-5", "1.e3", "1e", "1e+", "1e-", "1ex", "1e+x", "1e+-5", "1e5e",
    "1e5.5", "1.5e3.4", "1..5", "..5", ".", "-.", "+", "-", "+-1", "e3", ".e1", "1,5", "1_5",
    "1.5-2.5", "1+2", "0x1p3", "0X1P-2", "0x1.8p1", "-0x1P+1", "+0x.8", "0x", "0X", "-0x",
    "0x.", "-0x.", "0x.p1", "0x.p", "0x.g", "0xg", "0xx", "0xp1", "0x1p", "0x1p+", "0x1px",
    "0x1.", "0x1.p1", "0x.8p", "0x.1p", "0x1e", "0xAp0", "0x8.8.8", "0x-1", "00x1", "0x1.8.5",
    "inf", "INF", "iNf", "-inf", "+inf", "infinity", "-Infinity", "INFINITY", "infinityinf",
    "infx", "infin", "infinit", "infi", "in", "i", "-in", "nan", "NaN", "-nan", "+nan",
    "nanx", "nan(", "nan()", "nan(abc)", "nan(1)(2)", "nan-", "n", "-n", "na",
    "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.4e-324", "2.5e-324",
    "2.2250738585072011e-308", "2.2250738585072014e-308", "1.7976931348623157e308",
    "1.7976931348623158e308", "1.7976931348623159e308", "0x1.fffffffffffffp1023",
    "0x1.fffffffffffff8p1023", "0x1p-1074", "0x1p-1075", "0x1.0000000000001p-1075",
    "0x1p-1080", "0x0.0000000000000000000000001p-1", "9007199254740993",
    "9007199254740993.0000000000000000000000001", "1e99999999999999999999",
    "1e-99999999999999999999", "0e99999999999999", "0.000000000000000000000000000001e30",
    "123456789012345678901234567890e-30", "\v1\f2\r3\t4\n5",
};

TEST(AnalysisStream, ReadsEveryFormAsFscanfDoes)
{
    // The length is given because the constructor would otherwise stop at the NUL. Both readers
    // take the 1, then refuse the NUL and never reach the 2.
    expect_same(std::string("1\0002", 3));  // a NUL byte is not white space
    for (const char *form : kForms) {
        std::string s(form);
        expect_same(s);
        // The 7 shows where a form leaves the reader: it is read only if the whole form was taken.
        // The bare form above ends at the end of the file instead, and the one below at a newline.
        expect_same("  " + s + " 7");
        expect_same(s + "\n");
    }
}

#endif

// Digits past any limit a reader might keep, long exponents, long zeros.
TEST(AnalysisStream, LongTokens)
{
    // 70000 digits run over several lengths of 16384, so a single token crosses the edge more than
    // once.
    std::string ones(70000, '1'), zeros(70000, '0');
    // The bits of 2.0, with a leading blank so that they can be appended to the expected list.
    const char *two = " 4000000000000000";
    // Long digits and exponents cancel out, so a reader that drops either gives a very different
    // number. "0." with 70000 zeros and a 1 is 10^-70001, which e70001 brings back to 1. In hex a
    // digit is 4 bits: the 1 in place 70001 is 2^-280004, and p280000 leaves 2^-4, or 0.0625.
    const std::pair<std::string, std::string> cases[] = {
        {ones, "7ff0000000000000"},
        {"0." + zeros + "1e70001", "3ff0000000000000"},
        {zeros + "1", "3ff0000000000000"},
        {"1" + zeros + "e-70000", "3ff0000000000000"},
        {"1." + zeros + "1", "3ff0000000000000"},
        {"0x" + std::string(5000, 'f') + "p-20000", "3ff0000000000000"},
        {"0x0." + zeros + "1p280000", "3fb0000000000000"},
        {"1e" + std::string(5000, '9'), "7ff0000000000000"},
        {"1e-" + zeros + "5", "3ee4f8b588e368f1"},
        {"9007199254740993" + zeros + "e-70000", "4340000000000000"},
        // a halfway case decided only by the last digit
        {"9007199254740993" + std::string(900, '0') + "1e-900", "4374000000000001"},
    };
    // The 2 after each token shows that the token was taken to its last character and that reading
    // goes on after it.
    for (const auto &[text, bits] : cases)
        expect_recorded(text + " 2 ", (bits + two).c_str());
}

#ifdef __GLIBC__
// A token cut by the buffer's end, at every offset near it, and the end of
// the file falling anywhere inside a number.
TEST(AnalysisStream, BufferEdgesAndEndOfFile)
{
    // Holds a decimal, a hex number, the two words and an exponent with no digits, so that the cut
    // falls inside each kind of token.
    const std::string tail = "-1.25e-3 0x1.8p+4 infinity nan 1e 7";
    for (int shift = 0; shift < 48; shift++) {
        // The tail starts from 24 characters before offset 16384 to 23 after it. With shift 0 the
        // edge splits "infini" from "ty".
        std::string text(16384 - 24 + shift, ' ');
        expect_same(text + tail);
        // The same around the second edge, at 32768: shift 0 leaves "-1." before it, and each
        // further shift moves one more character across, until the whole tail lies before the
        // edge.
        expect_same(std::string(16384 * 2 - 3 - shift, ' ') + tail);
    }
    // Ends the file after each character in turn: a cut of 7 leaves "-1.25e-", an exponent with
    // its sign but no digits.
    for (size_t cut = 0; cut <= tail.size(); cut++)
        expect_same(tail.substr(0, cut));
}

// Numbers as analysis files hold them, and the harder kinds.
std::string random_number(std::mt19937_64 &rng)
{
    // Room for the longest form below, a midpoint with 780 digits after the point plus its sign
    // and exponent.
    char b[1200];
    int kind = (int)(rng() % 100);
    double d;
    // Any 64 bits taken as a double spread over the whole range of exponents and now and then give
    // an infinity or a NaN.
    uint64_t u = rng();
    memcpy(&d, &u, sizeof d);
    if (kind < 35) {
        // Nine significant digits are enough to give back any float exactly.
        snprintf(b, sizeof b, "%.9g", (float)std::uniform_real_distribution<double>(-2e4, 2e4)(rng));
    } else if (kind < 55) {
        snprintf(b, sizeof b, "%.*g", (int)(1 + rng() % 20), d);
    } else if (kind < 65) {
        snprintf(b, sizeof b, "%a", d);
    } else if (kind < 75) {
        // the exact midpoint between two doubles: the hardest to round
        long double m = ((long double)d + (long double)nextafter(d, INFINITY)) / 2;
        // With 40 digits the text usually lies a little off the midpoint, so the side it falls on
        // decides the rounding. One in 16 is written with 780, enough for every digit of a
        // midpoint, and becomes a true tie that goes to the even neighbour. This needs a long
        // double wider than a double.
        snprintf(b, sizeof b, "%.*Le", (int)(rng() % 16 ? 40 : 780), m);
    } else if (kind < 80) {
        // A shift of at least 12 clears the sign and the 11 exponent bits, which leaves a
        // subnormal or zero; longer shifts leave fewer significant bits.
        uint64_t sub = rng() >> (12 + rng() % 52);  // subnormal
        memcpy(&d, &sub, sizeof d);
        snprintf(b, sizeof b, "%.*e", (int)(rng() % 25), d);
    } else if (kind < 85) {
        const char *sp[] = {"inf", "-INF", "Infinity", "nan", "-NaN", "+inf", "0x.", "5.", ".5"};
        snprintf(b, sizeof b, "%s", sp[rng() % 9]);
    } else {
        // random mantissa and exponent forms, signs and cases
        std::string s;
        if (rng() % 3 == 0)
            s += "+-"[rng() % 2];
        int nd = (int)(rng() % 25);
        for (int i = 0; i < nd; i++)
            s += (char)('0' + rng() % 10);
        if (rng() % 2)
            s += '.';
        for (int i = 0, n = (int)(rng() % 25); i < n; i++)
            s += (char)('0' + rng() % 10);
        // A lone sign or point is not a number and would end the reading, so a digit is added:
        // "-." becomes "-.1".
        if (s.empty() || s == "." || s == "+" || s == "-" || s == "+." || s == "-.")
            s += '1';
        if (rng() % 2) {
            s += "eE"[rng() % 2];
            if (rng() % 2)
                s += "+-"[rng() % 2];
            // Exponents up to 399 go past both ends of the double range, so overflow to infinity
            // and underflow to zero turn up too.
            s += std::to_string(rng() % 400);
        }
        snprintf(b, sizeof b, "%s", s.c_str());
    }
    return b;
}

TEST(AnalysisStream, MillionsOfNumbersMatchFscanfBitForBit)
{
    // The seed is fixed, so a failure comes back with the same numbers on the next run.
    std::mt19937_64 rng(11);
    const char *spaces[] = {" ", "\n", "\t", "  ", "\r\n", " \v\f "};
    for (int file = 0; file < 8; file++) {
        std::string text;
        int count = 125000 / kScale;
        for (int i = 0; i < count; i++) {
            text += random_number(rng);
            text += spaces[rng() % 6];
        }
        if (file % 2)
            text.pop_back();  // the last number right at the end of the file
        outcome want = with_fscanf(text), got = with_stream(text);
        // Every token made must be readable. If fscanf refused one, both readers would stop there
        // and agree, and the rest of the file would go untested.
        ASSERT_EQ(want.numbers.size(), (size_t)count);
        ASSERT_EQ(got.numbers.size(), want.numbers.size());
        // Compares number by number, so that a failure names the index instead of printing the
        // whole text.
        for (size_t i = 0; i < want.numbers.size(); i++)
            ASSERT_EQ(got.numbers[i], want.numbers[i]) << "number " << i;
    }
}

// Short strings of number-like characters: what either reader takes,
// where it stops, and what it refuses.
TEST(AnalysisStream, RandomTextMatchesFscanf)
{
    std::mt19937_64 rng(12);
    // The two blanks make a separator twice as likely as any other character. The terminating NUL
    // is left out by the - 1 below.
    const char alphabet[] = "0123456789.eE+-xXpPaAfFnNiItTyY  \n(";
    // Stops at the first mismatch, as one wrong rule would otherwise fail for thousands of texts.
    for (int i = 0; i < 40000 / kScale && !testing::Test::HasFailure(); i++) {
        std::string s;
        for (int n = (int)(rng() % 14); n > 0; n--)
            s += alphabet[rng() % (sizeof alphabet - 1)];
        expect_same(s);
    }
}

// Frame by frame, both readers read the same frames and end at the same one.
TEST(AnalysisStream, FramesMatchTheFscanfReader)
{
    std::mt19937_64 rng(13);
    for (int trial = 0; trial < 200; trial++) {
        int n = 1 + (int)(rng() % 40);
        std::string text;
        // Between none and 6 full frames of 2 * n numbers. Most counts are no multiple of 2 * n,
        // so the last frame is usually cut short.
        int nums = (int)(rng() % (2 * n * 6 + 1));
        for (int i = 0; i < nums; i++) {
            text += random_number(rng);
            text += rng() % 50 ? " " : "\n";
        }
        // A third of the texts end in a token that is refused or taken only in part, so that
        // frames also end on bad text and not just at the end of the file.
        if (rng() % 3 == 0)
            text += (const char *[]){"x", "1e+", "-", "nan(", "0x", "."}[rng() % 6];
        // One stream for each reader: both move their file's position, and the buffered one reads
        // ahead.
        FILE *a = open_text(text), *b = open_text(text);
        analysis_stream *r = analysis_stream_new();
        analysis_stream_reset(r, b);
        std::vector<float> amp1(n), freq1(n), amp2(n), freq2(n);
        for (int frame = 0;; frame++) {
            int want = analysis_read_frame(a, amp1.data(), freq1.data(), n);
            int got = analysis_stream_read_frame(r, amp2.data(), freq2.data(), n);
            ASSERT_EQ(got, want) << "trial " << trial << ", frame " << frame;
            // Left before the arrays are compared: only whole frames have to match, not what a
            // failed read leaves behind.
            if (!want)
                break;
            // Compares bytes, so that a NaN frequency counts as equal and a zero of the other sign
            // does not.
            ASSERT_EQ(0, memcmp(amp1.data(), amp2.data(), n * sizeof(float)));
            ASSERT_EQ(0, memcmp(freq1.data(), freq2.data(), n * sizeof(float)));
        }
        analysis_stream_free(r);
        fclose(a);
        fclose(b);
    }
}
#endif  // __GLIBC__

}  // namespace
