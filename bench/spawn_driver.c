/* Starts programs COUNT times, one after the other, with posix_spawn and waits for each; prints
 * the children's CPU (user + system, from getrusage), its own CPU per start (the floor of what a
 * start costs the one that starts: "self_us") and the wall time per call, and how many exited
 * other than with status 0. Commands are separated by "::" and taken in turn, so one run
 * can alternate add and del, IPv4 and IPv6. Standard output and error of the children go to the
 * null device, as when the service runs them.
 *
 *     spawn_driver COUNT PROGRAM ARG... [:: PROGRAM ARG...]...
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

int main(int argc, char* argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: spawn_driver COUNT PROGRAM ARG... [:: PROGRAM ARG...]...\n");
        return 2;
    }
    long count = strtol(argv[1], NULL, 10);
    char** commands[64];
    int n = 0;
    commands[n++] = &argv[2];
    for (int i = 2; i < argc && n < 64; i++) {
        if (strcmp(argv[i], "::") == 0) {
            argv[i] = NULL;
            commands[n++] = &argv[i + 1];
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long failures = 0;
    for (long i = 0; i < count; i++) {
        char** cmd = commands[i % n];
        pid_t pid;
        if (posix_spawn(&pid, cmd[0], &actions, NULL, cmd, environ) != 0) {
            perror(cmd[0]);
            return 1;
        }
        int status;
        if (waitpid(pid, &status, 0) < 0) {
            perror("waitpid");
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures++;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    double own = seconds(self.ru_utime) + seconds(self.ru_stime);
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    double cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf(
        "{\"calls\": %ld, \"failures\": %ld, \"self_us\": %.1f, \"cpu_us\": %.1f, \"user_us\": %.1f, "
        "\"sys_us\": %.1f, \"wall_us\": %.1f}\n",
        count, failures, own / (double)count * 1e6, cpu / (double)count * 1e6,
        seconds(ru.ru_utime) / (double)count * 1e6, seconds(ru.ru_stime) / (double)count * 1e6,
        wall / (double)count * 1e6);
    return 0;
}
