#include "runtime/os_thread.h"

#include <stdlib.h>

#if defined(_WIN32)
#include <limits.h>
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#elif !defined(_WIN32)
#include <errno.h>
#include <semaphore.h>
#endif

// Built on a new glibc, these would ask for GLIBC_2.34, when they moved into
// libc; bound to their first versions, the external also loads on glibc 2.28
// (libpthread.so.0 is linked for the systems that still have them there).
// Only the external asks for this: a static program (the command) has no
// versions to bind to.
#if defined(__GLIBC__) && defined(KESTRIN_GLIBC_BASE_VERSIONS)
#if defined(__x86_64__)
#define OS_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define OS_GLIBC_BASE "GLIBC_2.17"
#elif defined(__arm__)
#define OS_GLIBC_BASE "GLIBC_2.4"
#endif
#if defined(OS_GLIBC_BASE)
__asm__(".symver pthread_create,pthread_create@" OS_GLIBC_BASE);
__asm__(".symver pthread_join,pthread_join@" OS_GLIBC_BASE);
__asm__(".symver pthread_detach,pthread_detach@" OS_GLIBC_BASE);
__asm__(".symver pthread_setschedparam,pthread_setschedparam@" OS_GLIBC_BASE);
__asm__(".symver sem_init,sem_init@" OS_GLIBC_BASE);
__asm__(".symver sem_destroy,sem_destroy@" OS_GLIBC_BASE);
__asm__(".symver sem_post,sem_post@" OS_GLIBC_BASE);
__asm__(".symver sem_wait,sem_wait@" OS_GLIBC_BASE);
#endif
#endif

// Measured against 0 with four Pd processes side by side (README).
#if defined(__linux__)
static const int kHelperNice = 10;
#endif

// Windows' own threads and semaphores, not MinGW's winpthreads: under wine
// a thread it made now and then never ran, and its semaphore's post takes
// a lock the audio thread could wait for.
struct os_sem {
#if defined(_WIN32)
    HANDLE sem;
#elif defined(__APPLE__)
    dispatch_semaphore_t sem;  // macOS has no unnamed POSIX semaphores
#else
    sem_t sem;
#endif
};

struct os_thread {
#if defined(_WIN32)
    HANDLE h;
#else
    pthread_t id;
#endif
};

// What the new thread runs; its own, since a detached handle may go first.
struct thread_start {
    void (*fn)(void *);
    void *arg;
};

os_sem *os_sem_new(void)
{
    os_sem *s = (os_sem *)malloc(sizeof(os_sem));
    if (!s)
        return NULL;
#if defined(_WIN32)
    s->sem = CreateSemaphoreW(NULL, 0, LONG_MAX, NULL);
    if (!s->sem) {
#elif defined(__APPLE__)
    s->sem = dispatch_semaphore_create(0);
    if (!s->sem) {
#else
    if (sem_init(&s->sem, 0, 0) != 0) {
#endif
        free(s);
        return NULL;
    }
    return s;
}

void os_sem_free(os_sem *s)
{
    if (!s)
        return;
#if defined(_WIN32)
    CloseHandle(s->sem);
#elif defined(__APPLE__)
    dispatch_release(s->sem);
#else
    sem_destroy(&s->sem);
#endif
    free(s);
}

void os_sem_post(os_sem *s)
{
#if defined(_WIN32)
    ReleaseSemaphore(s->sem, 1, NULL);
#elif defined(__APPLE__)
    dispatch_semaphore_signal(s->sem);
#else
    sem_post(&s->sem);
#endif
}

void os_sem_wait(os_sem *s)
{
#if defined(_WIN32)
    WaitForSingleObject(s->sem, INFINITE);
#elif defined(__APPLE__)
    dispatch_semaphore_wait(s->sem, DISPATCH_TIME_FOREVER);
#else
    while (sem_wait(&s->sem) != 0 && errno == EINTR) {
    }
#endif
}

// A thread made from Pd's audio thread would inherit its real-time priority:
// a worker spinning at it shuts out everything of lower priority on its core,
// other processes and the system itself. Helper threads run as any program's,
// and on Linux and Windows a step below, so that they take only what ordinary
// programs and other processes' audio threads leave idle.
static void ordinary_priority(void)
{
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
    struct sched_param p;
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
#if defined(__linux__)
    // Linux's nice value is each thread's own.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), kHelperNice);
#endif
#endif
}

static void run_thread(void *p)
{
    thread_start start = *(thread_start *)p;
    free(p);
    ordinary_priority();
    start.fn(start.arg);
}

#if defined(_WIN32)
static unsigned __stdcall thread_main(void *p)
{
    run_thread(p);
    return 0;
}
#else
static void *thread_main(void *p)
{
    run_thread(p);
    return NULL;
}
#endif

os_thread *os_thread_start(void (*fn)(void *), void *arg)
{
    os_thread *t = (os_thread *)malloc(sizeof(os_thread));
    thread_start *start = (thread_start *)malloc(sizeof(thread_start));
    if (!t || !start) {
        free(t);
        free(start);
        return NULL;
    }
    start->fn = fn;
    start->arg = arg;
#if defined(_WIN32)
    // _beginthreadex, not CreateThread: the C runtime's own per-thread data.
    t->h = (HANDLE)_beginthreadex(NULL, 0, thread_main, start, 0, NULL);
    if (!t->h) {
#else
    if (pthread_create(&t->id, NULL, thread_main, start) != 0) {
#endif
        free(t);
        free(start);
        return NULL;
    }
    return t;
}

void os_thread_join(os_thread *t)
{
    if (!t)
        return;
#if defined(_WIN32)
    WaitForSingleObject(t->h, INFINITE);
    CloseHandle(t->h);
#else
    pthread_join(t->id, NULL);
#endif
    free(t);
}

void os_thread_detach(os_thread *t)
{
    if (!t)
        return;
#if defined(_WIN32)
    CloseHandle(t->h);
#else
    pthread_detach(t->id);
#endif
    free(t);
}

int64_t os_now_us(void)
{
#if defined(_WIN32)
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    return (int64_t)(now.QuadPart / freq.QuadPart * 1000000 + now.QuadPart % freq.QuadPart * 1000000 / freq.QuadPart);
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
#endif
}

void os_sleep_us(int64_t us)
{
#if defined(_WIN32)
    Sleep((DWORD)((us + 999) / 1000));
#else
    struct timespec ts;
    ts.tv_sec = (time_t)(us / 1000000);
    ts.tv_nsec = (long)(us % 1000000) * 1000;
    nanosleep(&ts, NULL);
#endif
}

void os_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

void os_thread_background(void)
{
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__APPLE__)
    pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#elif defined(__linux__)
    // Linux keeps a nice value per thread.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 10);
#endif
}

void os_yield(void)
{
#if defined(_WIN32)
    SwitchToThread();
#else
    sched_yield();
#endif
}

// Not std::thread::hardware_concurrency: it links the C++ library's thread
// code, which asks for newer glibc versions than the external may.
#if defined(_WIN32)
static SRWLOCK process_lock = SRWLOCK_INIT;

void os_process_lock(void)
{
    AcquireSRWLockExclusive(&process_lock);
}

void os_process_unlock(void)
{
    ReleaseSRWLockExclusive(&process_lock);
}
#else
static pthread_mutex_t process_lock = PTHREAD_MUTEX_INITIALIZER;

void os_process_lock(void)
{
    pthread_mutex_lock(&process_lock);
}

void os_process_unlock(void)
{
    pthread_mutex_unlock(&process_lock);
}
#endif

int os_ncores(void)
{
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    long n = (long)info.dwNumberOfProcessors;
#else
    long n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return n > 0 ? (int)n : 1;
}
