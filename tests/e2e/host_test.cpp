#include <gtest/gtest.h>

#include "pd_run.h"

TEST(Host, Smoke)
{
    std::string dir = e2e::temp_dir();
    e2e::write_text(dir, "a.txt", "8 2\n0.5 0 0 440 0 0\n0.5 0 0 440 0 0\n");
    e2e::session s;
    s.dir = dir;
    s.record = 256;
    s.events = {{0, 0, "open a.txt"}, {0, 0, "bang"}, {2, 1, "2"}};
    auto r = e2e::run(s);
    std::cerr << r.console;
    ASSERT_TRUE(r.quit);
    for (int i = 0; i < 16; i++) std::cerr << r.samples[i] << ' ';
    EXPECT_EQ(r.eof_bangs, 1);
}
