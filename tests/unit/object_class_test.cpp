/*
 * Checks what setup registers with Pd and the state a new object starts in. The class tests read
 * the stub host's record of the class and compare its routines, argument types and methods with
 * the real symbols. The object tests work on the fixture's x and render no audio, so the fields
 * they read show what creation and the inlet methods alone leave behind.
 */
#include <math.h>
#include <stddef.h>

#include "fixture.h"

TEST(ClassSetup, RegistersTheClassAndItsMethods)
{
    const stub::class_record &c = stub::kestrin_class_record();
    EXPECT_EQ(c.name, "kestrin~");
    EXPECT_EQ(c.newmethod, (t_newmethod)kestrin_new);
    EXPECT_EQ(c.freemethod, (t_method)kestrin_free);
    EXPECT_EQ(c.size, sizeof(t_kestrin));
    EXPECT_EQ(c.flags, CLASS_DEFAULT);
    EXPECT_EQ(c.args, std::vector<t_atomtype>{A_DEFFLOAT});
    // The offset tells Pd where in the object to store a float sent to the left signal inlet, so
    // it has to follow x_f if the struct changes.
    EXPECT_EQ(c.signalin_onset, (int)offsetof(t_kestrin, x_f));
    EXPECT_EQ(c.bang, (t_method)kestrin_bang);
    EXPECT_EQ(c.anything, (t_method)kestrin_anything);

    // A_CANT keeps "dsp" from being called by a message typed in a patch; Pd itself calls it with
    // a pointer argument.
    struct expected { const char *sel; t_method fn; t_atomtype arg; };
    for (const expected &e : {expected{"dsp", (t_method)kestrin_dsp, A_CANT},
                              expected{"ft2", (t_method)kestrin_ft2, A_FLOAT},
                              expected{"ft3", (t_method)kestrin_ft3, A_FLOAT}}) {
        auto it = std::find_if(c.methods.begin(), c.methods.end(),
                               [&](const stub::registered_method &m) { return m.selector == e.sel; });
        // This must stop the test, since the iterator is dereferenced next.
        ASSERT_NE(it, c.methods.end()) << e.sel;
        EXPECT_EQ(it->fn, e.fn) << e.sel;
        EXPECT_EQ(it->args, std::vector<t_atomtype>{e.arg}) << e.sel;
    }
}

// A host of several Pd instances may register in each: Pd shares one class
// among them, so a second setup must not make another.
TEST(ClassSetup, SecondSetupKeepsTheOneClass)
{
    stub::kestrin_class_record();
    t_class *first = kestrin_class;
    // The count catches a second setup that keeps the class but adds its methods to it again,
    // which the pointer alone would not show.
    size_t methods = stub::kestrin_class_record().methods.size();
    kestrin_tilde_setup();
    EXPECT_EQ(kestrin_class, first);
    EXPECT_EQ(stub::kestrin_class_record().methods.size(), methods);
}

TEST_F(KestrinTest, NewObjectIsStoppedWithDefaults)
{
    EXPECT_EQ(stub::inlet_count(x), 2);
    ASSERT_EQ(stub::outlet_count(x), 2);
    EXPECT_EQ(stub::outlet_type(x, 0), "signal");
    EXPECT_EQ(stub::outlet_type(x, 1), "bang");
    EXPECT_NE(x->x_done, nullptr);
    EXPECT_EQ(x->x_tablesize, 1024);
    EXPECT_EQ(x->x_file, nullptr);
    EXPECT_EQ(x->x_amp, nullptr);
    EXPECT_EQ(x->x_npartials, 0);
    EXPECT_EQ(x->x_hop, 0);
    EXPECT_EQ(x->x_framelen, 0);
    EXPECT_EQ(x->x_count, 0);
    EXPECT_EQ(x->x_speed, 1.0f);
    EXPECT_EQ(x->x_curspeed, 1.0f);
    EXPECT_EQ(x->x_pitch, 1.0f);
    EXPECT_EQ(x->x_curpitch, 1.0f);
    EXPECT_EQ(x->x_playing, 0.0f);
}

TEST_F(KestrinTest, SineTableHoldsOnePeriod)
{
    EXPECT_EQ(x->x_table[0], 0.0f);
    // A quarter of 1024 entries is 256, so the peak falls exactly on entry 256 and the trough on
    // entry 768.
    EXPECT_EQ(x->x_table[256], 1.0f);
    EXPECT_EQ(x->x_table[768], -1.0f);
    // Entry 512 is sin(M_PI), which is pi - M_PI to far beyond a double's
    // precision. MinGW's sin, reducing by a shorter pi, misses it by 3e-5.
    EXPECT_EQ(x->x_table[512], (float)1.2246467991473532e-16);
    // The others within one ulp of this platform's sin; glibc's own values on glibc.
    for (int i = 0; i < 1024; i++) {
        float t = x->x_table[i], s = (float)sin(i * 6.283185307179586 / 1024.0);
        if (i != 512) {
            ASSERT_TRUE(t == s || t == nextafterf(s, INFINITY) || t == nextafterf(s, -INFINITY))
                << i << ": " << t << ", sin " << s;
        }
#ifdef __GLIBC__
        ASSERT_EQ(t, s) << i;
#endif
    }
    // Guard entries repeat the period at both ends, so a lookup at any index from 0 to 1023 can
    // read one entry before and two after without wrapping. Index -1 is valid only because x_table
    // points past the start of its storage.
    EXPECT_EQ(x->x_table[-1], x->x_table[1023]);
    EXPECT_EQ(x->x_table[1024], x->x_table[0]);
    EXPECT_EQ(x->x_table[1025], x->x_table[1]);
}

TEST_F(KestrinTest, FloatInletsStoreSpeedAndPitchOnly)
{
    stub::send_float_method(x, "ft2", 2.0f);
    stub::send_float_method(x, "ft3", -0.5f);
    EXPECT_EQ(x->x_speed, 2.0f);
    EXPECT_EQ(x->x_pitch, -0.5f);
    // They wait for the next frame start.
    EXPECT_EQ(x->x_curspeed, 1.0f);
    EXPECT_EQ(x->x_curpitch, 1.0f);
}

TEST_F(KestrinTest, CreationArgumentChangesNothing)
{
    t_kestrin *y = stub::create(5);
    EXPECT_EQ(y->x_speed, x->x_speed);
    EXPECT_EQ(y->x_pitch, x->x_pitch);
    EXPECT_EQ(y->x_playing, x->x_playing);
    EXPECT_EQ(y->x_npartials, x->x_npartials);
    // The bytes of the 1024 entries of the period are compared, without the guard entries.
    EXPECT_EQ(0, memcmp(y->x_table, x->x_table, 1024 * sizeof(float)));
    stub::destroy(y);
}
