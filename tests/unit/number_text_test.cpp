// The analysis file's numbers as text: short, and read back as the player
// reads them.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "file/number_text.h"

namespace {

struct text_case {
    float v;
    bool fixed;
    int digits;
    const char *text;
};

TEST(NumberText, ShortestTextAReaderTakes)
{
    const text_case cases[] = {
        {0.0f, false, 4, "0"},          {-0.0f, true, 0, "0"},
        {0.25f, false, 4, ".25"},       {-0.25f, false, 4, "-.25"},
        {1.23456e-5f, false, 4, "1.235e-5"}, {3.0f, false, 4, "3"},
        {1234.5f, true, 0, "1234"},     {1235.5f, true, 0, "1236"},
        {-7.5f, true, 0, "-8"},         {-2.4f, true, 0, "-2"},     {1234.56f, true, 1, "1234.6"},
        {1234.0f, true, 2, "1234"},     {-0.4f, true, 0, "0"},
        {-12.5f, true, 1, "-12.5"},     {0.000123f, true, 4, ".0001"},
        {3.4e38f, true, 6, "3.39999995e+38"},
    };
    for (const text_case &c : cases) {
        char buf[48];
        number_format f;
        f.fixed = c.fixed;
        f.digits = c.digits;
        int n = number_text(buf, c.v, f);
        EXPECT_STREQ(buf, c.text) << c.v;
        EXPECT_EQ(n, (int)strlen(c.text)) << c.v;
        EXPECT_EQ(number_read_back(c.v, f), (float)strtod(c.text, nullptr)) << c.v;
    }
}

// Whole hertz, the defaults' frequencies, skip printf: the same text as
// "%.0f", and the float strtod makes of it, over halves, ties and the range.
TEST(NumberText, WholeNumbersAsPrintfWritesThem)
{
    number_format whole;
    whole.fixed = true;
    whole.digits = 0;
    std::vector<float> values;
    for (float v = -30000.0f; v <= 30000.0f; v += 0.25f)
        values.push_back(v);
    for (float v = 1.0f; v < 9e8f; v *= 1.37f)
        values.insert(values.end(), {v, -v, std::nextafter(v, 0.0f)});
    for (float v : values) {
        char got[48], want[48];
        number_text(got, v, whole);
        snprintf(want, sizeof want, "%.0f", (double)v);
        std::string w = strcmp(want, "-0") == 0 ? "0" : want;
        ASSERT_EQ(std::string(got), w) << v;
        ASSERT_EQ(number_read_back(v, whole), (float)strtod(want, nullptr)) << v;
    }
}

}  // namespace
