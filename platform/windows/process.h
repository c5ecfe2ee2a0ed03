// What the Windows layer asks of the process as a whole: its set-up, made by
// the first autorelease-pool scope on the program's thread before any other
// thread exists (pool.h), and its end when memory runs out. Only the files
// of platform/windows include this header.
//
// Running out of memory. The layer's own code, and the program's, take
// their memory through operator new; when it fails, the new-handler that the
// set-up installs ends the process at once (TerminateProcess), with the
// failure status of the mode it was in:
//   2 until a capture is being set up: what --allow gives when it cannot
//     answer, and what --talk gives before it has a capture;
//   3 from the moment a capture is being set up (the first call of
//     AudioQueueNewInput): what --talk gives for a capture that could not be
//     set up or started, which is what a lack of memory makes of it.
// Nothing is written (standard error belongs to the parent), no destructor
// or exit handler runs, and no thread goes on to run code on memory that
// another has freed; no call of the layer reports a lack of memory, or
// throws for one. The system's own libraries (COM, the audio service's
// client) take their memory from their own heaps and report a lack of it
// as a failed call, which the layer treats as any other failure.
#pragma once

namespace winlayer {

// From now on, a lack of memory ends the process with status 3.
void captureBeingSetUp();

// The audio service stopped answering a call of the layer, which is still
// waiting for it on a thread that was given up. The process then ends, with
// the status that the program gives, through TerminateProcess instead of the
// usual exit: Wine's driver, whose end of the process waits on the server
// and then crashes the process where that server is hung, must not run.
// Under Wine it ends through the Linux exit_group instead, which no thread
// of the driver can crash first; a Windows parent under Wine then reads 0
// as its exit code, whatever the status (Wine's server never learns it).
void leftUnanswered();

} // namespace winlayer
