// The read-ahead's squeeze and token count, sixteen bytes at a time, against
// the same passes a byte at a time: the same kept bytes, counts, stop and
// state, with the state carried across pieces cut anywhere.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "file/text_scan.h"

namespace {

struct scanned {
    std::string kept;
    uint64_t ends = 0;
    int in_squeeze = 0, in_count = 0, stopped = 0;
};

// The text in pieces of the given lengths (the last takes the rest), each
// squeezed and counted as the read-ahead's thread does with a read.
scanned scan(std::string text, const std::vector<size_t> &cuts, int in_token, bool fast)
{
    scanned r;
    r.in_squeeze = r.in_count = in_token;
    size_t at = 0;
    for (size_t c = 0; c <= cuts.size() && !r.stopped; c++) {
        size_t n = c < cuts.size() ? std::min(cuts[c], text.size() - at) : text.size() - at;
        std::vector<char> piece(text.begin() + (long)at, text.begin() + (long)(at + n));
        char *p = piece.data();
        size_t k = fast ? text_squeeze(p, n, &r.in_squeeze, &r.stopped)
                        : text_squeeze_bytes(p, n, &r.in_squeeze, &r.stopped);
        r.ends += fast ? text_token_ends(p, k, &r.in_count) : text_token_ends_bytes(p, k, &r.in_count);
        r.kept.append(p, k);
        at += n;
    }
    return r;
}

void expect_same(const std::string &text, const std::vector<size_t> &cuts, int in_token,
                 const std::string &what)
{
    scanned a = scan(text, cuts, in_token, true), b = scan(text, cuts, in_token, false);
    EXPECT_EQ(a.kept, b.kept) << what;
    EXPECT_EQ(a.ends, b.ends) << what;
    EXPECT_EQ(a.in_squeeze, b.in_squeeze) << what;
    EXPECT_EQ(a.in_count, b.in_count) << what;
    EXPECT_EQ(a.stopped, b.stopped) << what;
}

TEST(TextScan, SqueezesAndCountsAsTheBytePassDoes)
{
    struct row {
        const char *name;
        std::string text;
        int in_token;
        std::string kept;
        uint64_t ends;
        int stopped;
    };
    std::string pad(15, '1');
    const row rows[] = {
        {"written text", ".1048 .05234 -1.5e-3 \n49 57 ", 0, ".1048 .05234 -1.5e-3 49 57 ", 5, 0},
        {"white space across sixteen bytes", pad + " \t\r\n 2" + std::string(20, ' ') + "3 ", 0,
         pad + " 2 3 ", 3, 0},
        {"white space first, after a token", "  \n" + pad + pad + " ", 1, " " + pad + pad + " ", 2, 0},
        {"white space first, after white space", "  \n" + pad + pad + " ", 0, pad + pad + " ", 1, 0},
        {"a stop in the last of sixteen", pad + "# 99 99 99 99 99 99 99 99", 0, pad + "#", 0, 1},
        {"a stop in the first of sixteen", pad + "1z" + pad, 0, pad + "1z", 0, 1},
        {"a stop in the tail", pad + pad + "1 2 3 4 5 \x01 7", 0, pad + pad + "1 2 3 4 5 \x01", 5, 1},
        // 0x0e | 0x20 is '.', 0x45 | 0x20 is 'e': one stops numbers, one does not.
        {"a byte that reads as a point in lower case", pad + " \x0e" + pad, 0, pad + " \x0e", 1, 1},
        {"letters of numbers", std::string(" nan inf 0x1p3 INFINITY E ") + pad + " ", 0,
         "nan inf 0x1p3 INFINITY E " + pad + " ", 6, 0},
        {"a NUL", pad + " 1" + std::string(1, '\0') + " 2" + pad, 0, pad + " 1" + std::string(1, '\0'), 1, 1},
        {"a high byte", pad + " \x80" + pad, 0, pad + " \x80", 1, 1},
    };
    for (const row &r : rows) {
        scanned s = scan(r.text, {}, r.in_token, true);
        EXPECT_EQ(s.kept, r.kept) << r.name;
        EXPECT_EQ(s.ends, r.ends) << r.name;
        EXPECT_EQ(s.stopped, r.stopped) << r.name;
        for (size_t cut = 0; cut <= r.text.size(); cut++)
            expect_same(r.text, {cut}, r.in_token, std::string(r.name) + ", cut at " + std::to_string(cut));
    }
}

// Random texts, mostly plain decimal with runs of white space, now and then
// any byte, cut into random pieces.
TEST(TextScan, RandomTextsInRandomPieces)
{
    std::mt19937 rng(17);
    const std::string common = "0123456789.-+eE    \n\n\t\r\v\f";
    for (int t = 0; t < 3000; t++) {
        size_t len = rng() % 300;
        int odd = (int)(rng() % 4);  // 0: no other byte at all
        std::string text;
        for (size_t i = 0; i < len; i++) {
            if (odd && rng() % (200 * (unsigned)odd) == 0)
                text += (char)(rng() % 256);
            else
                text += common[rng() % common.size()];
        }
        std::vector<size_t> cuts;
        for (size_t left = len; left > 0 && rng() % 3;) {
            size_t c = rng() % (left + 1);
            cuts.push_back(c);
            left -= c;
        }
        expect_same(text, cuts, (int)(rng() % 2), "text " + std::to_string(t));
        if (HasFailure())
            return;
    }
}

}  // namespace
