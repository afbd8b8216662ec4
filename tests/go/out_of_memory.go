package main

import (
	"fmt"
	"runtime"
	"strings"
	"sync"
	"syscall"

	"halvedo.test/gohost/halvedo"
)

// The --out-of-memory child: every free range of the text's size or more in the address space
// reserved, then a call whose line needs more than that (the text, its framing and the heap's
// own). The smaller ranges, each under 64 MiB, stay free for the threads the Go runtime starts
// (a stack each, and under load it starts more) and for the system to end the process in; the
// child starts some itself, to show that they fit.
func outOfMemory(lib *halvedo.Library, rec *recorder) {
	virtualAlloc := syscall.MustLoadDLL("kernel32.dll").MustFindProc("VirtualAlloc")
	const memReserve, pageNoAccess = 0x2000, 0x01
	const textSize = 64 << 20
	text := append([]byte(strings.Repeat("o", textSize)), 0) // made first: the call allocates nothing in Go
	rec.resetTo(0)
	reserved := 0
	for size := uintptr(1) << 30; size >= textSize; size /= 2 {
		for {
			p, _, _ := virtualAlloc.Call(0, size, memReserve, pageNoAccess)
			if p == 0 {
				break
			}
			reserved += int(size >> 20)
		}
	}
	startThreads(8)
	defer func() { fmt.Println("recovered:", recover()) }()
	fmt.Printf("reserved %d MiB; calling ComSend_Str with a %d MiB text\n", reserved, textSize>>20)
	result, err := lib.SendBytes(text)
	fmt.Println("returned", result, err)
}

// Makes the runtime start n more OS threads, as it does when calls block (under load, one that
// takes long enough is handed a thread of its own): n goroutines each locked to its thread, all
// alive at once. Without the room for their stacks the runtime ends the process here, before the
// call ("failed to create new OS thread").
func startThreads(n int) {
	var started sync.WaitGroup
	release := make(chan struct{})
	for i := 0; i < n; i++ {
		started.Add(1)
		go func() {
			runtime.LockOSThread()
			started.Done()
			<-release
		}()
	}
	started.Wait()
	close(release)
	fmt.Printf("started %d threads after the reservation\n", n)
}
