# x86_64: an SEH frame through the function's unwind data, as a C compiler's __try emits it.
# The exception handler (seh_catch_exception) unwinds to this frame with RtlUnwindEx, which
# runs the unwind handlers of the frames below (the library's among them) and resumes at
# seh_frame_caught with the exception code in eax. The handler is called in the unwinds too, so
# that an exit unwind (RtlUnwindEx with no target frame) can be stopped here.
#
# bool call_with_seh_frame(HostCall call /* rcx */, void *context /* rdx */,
#                          int32_t *result /* r8 */, EXCEPTION_RECORD *caught /* r9 */)

        .text
        .p2align 4
        .globl  call_with_seh_frame
        .def    call_with_seh_frame; .scl 2; .type 32; .endef
        .seh_proc call_with_seh_frame
call_with_seh_frame:
        subq    $56, %rsp               # home space, then result and caught pointers
        .seh_stackalloc 56
        .seh_endprologue
        .seh_handler seh_catch_exception, @except, @unwind
        movq    %r8, 32(%rsp)
        movq    %r9, 40(%rsp)           # the handler copies the record here
        movq    %rcx, %rax
        movq    %rdx, %rcx
        call    *%rax
        movq    32(%rsp), %r8
        movl    %eax, (%r8)
        movl    $1, %eax
        jmp     1f
        .globl  seh_frame_caught
seh_frame_caught:
        xorl    %eax, %eax
1:
        addq    $56, %rsp
        ret
        .seh_endproc
