/*
 * The plan that window_fft_init picks once, from the size's prime factors, fixes the path each
 * window_fft_run takes from in to out. A run reads its path off the plan: real set means the real
 * transform, else a zero padded means the complex one, else Bluestein's. Runs overwrite work, so
 * two of them on one window_fft must not overlap.
 */
#include "analysis/window_fft.h"

#include <math.h>

// Above this prime factor KissFFT's general butterfly costs more than the
// three power-of-two transforms of Bluestein's method.
static const int largest_direct_factor = 64;

static int largest_prime_factor(int n)
{
    int largest = 1;
    for (int p = 2; p * p <= n; p++)
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    // What trial division leaves above 1 is itself the largest prime: 12 loses 2 twice and leaves
    // 3, while 8 is divided down to 1 and gives 2.
    return n > 1 ? n : largest;
}

static kiss_fft_cpx cpx(double re, double im)
{
    kiss_fft_cpx c;
    c.r = (kiss_fft_scalar)re;
    c.i = (kiss_fft_scalar)im;
    return c;
}

static bool bluestein_init(window_fft &f, int n)
{
    int m = 1;
    // 2n - 1 slots or more keep the lags apart: n = 67 gives m = 256, with lags 0 .. 66 at b[0 ..
    // 66] and -66 .. -1 at b[190 .. 255].
    while (m < 2 * n - 1)
        m *= 2;
    f.padded = m;
    f.complex = kiss_fft_alloc(m, 0, nullptr, nullptr);
    f.inverse = kiss_fft_alloc(m, 1, nullptr, nullptr);
    // On failure, whatever was allocated stays in f for window_fft_free to release.
    if (!f.complex || !f.inverse)
        return false;
    // n^2 taken modulo 2n keeps the chirp's angle small and exact.
    f.chirp.resize(n);
    // k is 64 bits wide because k * k leaves int's range from k = 46341 on.
    for (long long k = 0; k < n; k++) {
        double a = -3.141592653589793 * (double)((k * k) % (2LL * n)) / n;
        f.chirp[k] = cpx(cos(a), sin(a));
    }
    // The conjugate chirp at lags -(n-1) .. n-1, wrapped around m, its
    // transform scaled by 1/m for the unscaled inverse.
    std::vector<kiss_fft_cpx> b(m, cpx(0, 0));
    for (int k = 0; k < n; k++) {
        kiss_fft_cpx c = cpx(f.chirp[k].r, -f.chirp[k].i);
        b[k] = c;
        if (k > 0)
            b[m - k] = c;
    }
    f.kernel.resize(m);
    kiss_fft(f.complex, b.data(), f.kernel.data());
    for (kiss_fft_cpx &c : f.kernel)
        c = cpx(c.r / (double)m, c.i / (double)m);
    f.work.resize(2 * (size_t)m);
    return true;
}

bool window_fft_init(window_fft &f, int size)
{
    f.size = size;
    f.in.assign(size, 0);
    f.out.assign(size / 2 + 1, cpx(0, 0));
    bool even = size % 2 == 0;
    if (largest_prime_factor(even ? size / 2 : size) > largest_direct_factor)
        return bluestein_init(f, size);
    if (even) {
        f.real = kiss_fftr_alloc(size, 0, nullptr, nullptr);
        return f.real != nullptr;
    }
    f.complex = kiss_fft_alloc(size, 0, nullptr, nullptr);
    f.work.resize(2 * (size_t)size);
    return f.complex != nullptr;
}

void window_fft_free(window_fft &f)
{
    kiss_fftr_free(f.real);
    kiss_fft_free(f.complex);
    kiss_fft_free(f.inverse);
    f.real = nullptr;
    f.complex = nullptr;
    f.inverse = nullptr;
}

void window_fft_run(window_fft &f)
{
    int n = f.size;
    if (f.real) {
        kiss_fftr(f.real, f.in.data(), f.out.data());
        return;
    }
    if (!f.padded) {
        kiss_fft_cpx *x = f.work.data(), *y = x + n;
        for (int k = 0; k < n; k++)
            x[k] = cpx(f.in[k], 0);
        kiss_fft(f.complex, x, y);
        for (int k = 0; k <= n / 2; k++)
            f.out[k] = y[k];
        return;
    }
    int m = f.padded;
    kiss_fft_cpx *a = f.work.data(), *c = a + m;
    // As jk = (j^2 + k^2 - (k - j)^2) / 2, bin k is chirp[k] times the convolution of in * chirp
    // with the conjugate chirp.
    for (int k = 0; k < n; k++)
        a[k] = cpx(f.in[k] * (double)f.chirp[k].r, f.in[k] * (double)f.chirp[k].i);
    // The previous run's inverse left its result in a, so the padding has to be cleared every
    // time.
    for (int k = n; k < m; k++)
        a[k] = cpx(0, 0);
    kiss_fft(f.complex, a, c);
    for (int k = 0; k < m; k++) {
        double re = (double)c[k].r * f.kernel[k].r - (double)c[k].i * f.kernel[k].i;
        double im = (double)c[k].r * f.kernel[k].i + (double)c[k].i * f.kernel[k].r;
        c[k] = cpx(re, im);
    }
    kiss_fft(f.inverse, c, a);
    for (int k = 0; k <= n / 2; k++) {
        double re = (double)a[k].r * f.chirp[k].r - (double)a[k].i * f.chirp[k].i;
        double im = (double)a[k].r * f.chirp[k].i + (double)a[k].i * f.chirp[k].r;
        f.out[k] = cpx(re, im);
    }
}
