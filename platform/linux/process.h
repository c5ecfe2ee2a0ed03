// What the Linux layer asks of the process as a whole: its set-up, made by
// the first autorelease-pool scope on the program's thread before any other
// thread exists (pool.h), and its end when memory runs out. Only the files
// of platform/linux include this header.
//
// Running out of memory. The layer's own code, and the program's, take
// their memory through operator new; when it fails, the new-handler that the
// set-up installs ends the process at once with _exit, with the failure
// status of the mode it was in:
//   2 until a capture is being set up: what --allow gives when it cannot
//     answer, and what --talk gives before it has a capture (no
//     permission, or none could be judged);
//   3 from the moment a capture is being set up (the first call of
//     AudioQueueNewInput): what --talk gives for a capture that could not be
//     set up or started, which is what a lack of memory makes of it.
// Nothing is written (standard error belongs to the parent), no destructor
// or exit handler runs, and no thread goes on to run code on memory that
// another has freed; no call of the layer reports a lack of memory, or
// throws for one. libpulse takes its memory through its own allocator,
// which by its design aborts the process when an allocation fails (its
// pa_xmalloc); that path is the library's and is left as it is.
#pragma once

namespace linuxlayer {

// Whether the set-up ran and took: libpulse then reports its troubles to the
// system log instead of standard error. A connection is made only then.
bool processPrepared();

// From now on, a lack of memory ends the process with status 3.
void captureBeingSetUp();

} // namespace linuxlayer
