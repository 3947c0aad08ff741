// SPDX-License-Identifier: GPL-3.0-or-later
// kelpforge-cli as users run it: a static program that blocks SIGINT and SIGTERM before anything
// else and then runs the real one in its place. The real one links ~140 shared libraries, and a
// signal while the dynamic loader maps them would end it by the default action, unannounced; the
// mask and any pending signal survive execv, so the real one's canceller takes it instead.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef KELPFORGE_CLI_PROGRAM
#error "KELPFORGE_CLI_PROGRAM must name the real program relative to the launcher's folder"
#endif

// The mask the entry code hands to rt_sigprocmask: the kernel's sigset is one 64-bit word.
extern "C" [[gnu::used]] const unsigned long long kelpforgeStopSignals =
    (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));

// The entry point (-e at the link): the block is the program's first system call, before even the
// C library's start-up code, and then that code runs as if the kernel had jumped to it. The
// registers the start-up code reads (the stack pointer; rdx or x0, zero from the kernel in a
// static program) are left as they came.
#if defined(__x86_64__)
__asm__(".text\n"
        ".globl kelpforgeLauncherEntry\n"
        ".type kelpforgeLauncherEntry, @function\n"
        "kelpforgeLauncherEntry:\n"
        "  mov $14, %eax\n"  // rt_sigprocmask
        "  xor %edi, %edi\n" // SIG_BLOCK
        "  lea kelpforgeStopSignals(%rip), %rsi\n"
        "  xor %edx, %edx\n"
        "  mov $8, %r10d\n"
        "  syscall\n"
        "  xor %edx, %edx\n"
        "  jmp _start\n"
        ".size kelpforgeLauncherEntry, . - kelpforgeLauncherEntry\n");
#elif defined(__aarch64__)
__asm__(".text\n"
        ".globl kelpforgeLauncherEntry\n"
        ".type kelpforgeLauncherEntry, %function\n"
        "kelpforgeLauncherEntry:\n"
        "  mov x8, #135\n" // rt_sigprocmask
        "  mov x0, #0\n"   // SIG_BLOCK
        "  adrp x1, kelpforgeStopSignals\n"
        "  add x1, x1, :lo12:kelpforgeStopSignals\n"
        "  mov x2, #0\n"
        "  mov x3, #8\n"
        "  svc #0\n"
        "  mov x0, #0\n"
        "  b _start\n"
        ".size kelpforgeLauncherEntry, . - kelpforgeLauncherEntry\n");
#endif

int main(int, char** argv) {
    // Again, for the architectures the entry code above does not cover.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof program) {
        fprintf(stderr, "kelpforge-cli: cannot find where this program is (/proc/self/exe): %s\n",
                length < 0 ? strerror(errno) : "path too long");
        return 127;
    }
    program[length] = '\0';
    const char* folderEnd = strrchr(program, '/');
    const char relative[] = KELPFORGE_CLI_PROGRAM;
    const size_t folderLength = folderEnd == nullptr ? 0 : static_cast<size_t>(folderEnd - program) + 1;
    if (folderLength == 0 || folderLength + sizeof relative > sizeof program) {
        fprintf(stderr, "kelpforge-cli: the path of the real program is too long\n");
        return 127;
    }
    memcpy(program + folderLength, relative, sizeof relative);

    // argv[0] as given, so the real program sees what the user typed.
    execv(program, argv);
    fprintf(stderr, "kelpforge-cli: cannot run %s: %s\n", program, strerror(errno));
    return 127;
}
