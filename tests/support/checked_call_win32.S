# i686: calls ComSend_Str as a stdcall host does, recording what the call left behind: the stack
# pointer (a stdcall callee removes its 4-byte argument, so it must come back as it was) and the
# head of the thread's SEH chain (fs:0, which must not keep a record of the library's frame).
# The stack is restored from the frame pointer afterwards, so a wrong callee is reported, not
# fatal.
#
# void checked_call(ComSend_Str_fn send, const char *text, struct CheckedCall *out)  (cdecl)
# struct CheckedCall { int32_t result; uint32_t esp_before, esp_after; void *chain_before, *chain_after; }

        .text
        .p2align 4
        .globl  _checked_call
        .def    _checked_call; .scl 2; .type 32; .endef
_checked_call:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        movl    16(%ebp), %ebx          # out, kept in a register every convention preserves
        movl    %fs:0, %eax
        movl    %eax, 12(%ebx)
        movl    %esp, 4(%ebx)
        pushl   12(%ebp)                # text
        call    *8(%ebp)
        movl    %eax, 0(%ebx)
        movl    %esp, 8(%ebx)
        movl    %fs:0, %eax
        movl    %eax, 16(%ebx)
        leal    -4(%ebp), %esp
        popl    %ebx
        popl    %ebp
        ret
