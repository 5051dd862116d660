// The analysis file's numbers as text: short, and read back as the player
// reads them.
#include <gtest/gtest.h>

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
        {1234.5f, true, 0, "1234"},     {1234.56f, true, 1, "1234.6"},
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

}  // namespace
