/* A stand-in for the packet-filter command: counts its own starts by appending one byte to a
 * counter file (path fixed at compile time) and exits 0. Built static and, on x86-64, without
 * the C library (three system calls and exit), so that a start costs little more than the
 * kernel's own work for exec and exit: the benchmark measures the service, not this program. */
#include <fcntl.h>
#include <sys/syscall.h>

#ifndef COUNTER_PATH
#error "build with -DCOUNTER_PATH=\"/path/to/counter\""
#endif

#if defined(__x86_64__)
static long call3(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

void _start(void) {
    long fd = call3(SYS_open, (long)COUNTER_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        call3(SYS_write, fd, (long)"x", 1);
        call3(SYS_close, fd, 0, 0);
    }
    call3(SYS_exit_group, 0, 0, 0);
    for (;;) {
    }
}
#else
#include <unistd.h>

int main(void) {
    int fd = open(COUNTER_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "x", 1);
        close(fd);
    }
    return 0;
}
#endif
