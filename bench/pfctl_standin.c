/* A stand-in for the packet-filter command: counts its own starts by appending one byte to a
 * counter file (path fixed at compile time) and exits 0. Built static so that a start costs
 * no dynamic loading. */
#include <fcntl.h>
#include <unistd.h>

#ifndef COUNTER_PATH
#error "build with -DCOUNTER_PATH=\"/path/to/counter\""
#endif

int main(void) {
    int fd = open(COUNTER_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "x", 1);
        close(fd);
    }
    return 0;
}
