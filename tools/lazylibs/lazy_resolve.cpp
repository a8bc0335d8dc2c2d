// Loads a deferred shared library on the first call of one of its functions.
// The stubs gen_stubs.cmake writes jump through a slot per function; an
// unfilled slot leads to vxdiag_lazy_enter below, which keeps the caller's
// argument registers, has the resolver fill the slot and then jumps on to the
// real function as if it had been called directly (variadic calls included:
// %al and the vector registers are kept too).
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Laid out by gen_stubs.cmake (".quad soname, names, offsets, slots, count, 0").
struct LazyLibrary {
    const char* soname;
    const char* names;
    const uint32_t* offsets;
    void** slots;
    uint64_t count;
    void* handle;
};

// Recursive: a library's constructors run inside dlopen and might reach another
// deferred library.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

[[noreturn]] void cannot_load(const char* soname, const char* error) {
    fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, soname,
            error ? error : "unknown error");
    fflush(nullptr);
    _exit(127);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"), used)) void* vxdiag_lazy_resolve(LazyLibrary* lib,
                                                                                  uint32_t index) {
    pthread_mutex_lock(&g_lock);
    void* handle = __atomic_load_n(&lib->handle, __ATOMIC_ACQUIRE);
    if (!handle) {
        // Global, as if linked: plug-ins the library loads itself may expect its symbols.
        handle = dlopen(lib->soname, RTLD_LAZY | RTLD_GLOBAL);
        if (!handle) cannot_load(lib->soname, dlerror());
        __atomic_store_n(&lib->handle, handle, __ATOMIC_RELEASE);
    }
    dlerror();
    void* target = dlsym(handle, lib->names + lib->offsets[index]);
    if (!target) cannot_load(lib->soname, dlerror());
    __atomic_store_n(&lib->slots[index], target, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_lock);
    return target;
}

// Entered by jump with %r10 = the LazyLibrary and %r11d = the function's index;
// the return address on the stack is the original caller's.
__asm__(R"(
    .pushsection .text
    .p2align 4
    .globl vxdiag_lazy_enter
    .hidden vxdiag_lazy_enter
    .type vxdiag_lazy_enter, @function
vxdiag_lazy_enter:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    andq $-16, %rsp
    subq $192, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rax, 48(%rsp)
    movdqa %xmm0, 64(%rsp)
    movdqa %xmm1, 80(%rsp)
    movdqa %xmm2, 96(%rsp)
    movdqa %xmm3, 112(%rsp)
    movdqa %xmm4, 128(%rsp)
    movdqa %xmm5, 144(%rsp)
    movdqa %xmm6, 160(%rsp)
    movdqa %xmm7, 176(%rsp)
    movq %r10, %rdi
    movl %r11d, %esi
    call vxdiag_lazy_resolve
    movq %rax, %r11
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movq 48(%rsp), %rax
    movdqa 64(%rsp), %xmm0
    movdqa 80(%rsp), %xmm1
    movdqa 96(%rsp), %xmm2
    movdqa 112(%rsp), %xmm3
    movdqa 128(%rsp), %xmm4
    movdqa 144(%rsp), %xmm5
    movdqa 160(%rsp), %xmm6
    movdqa 176(%rsp), %xmm7
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    jmp *%r11
    .cfi_endproc
    .size vxdiag_lazy_enter, .-vxdiag_lazy_enter
    .popsection
)");
