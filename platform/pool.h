// The autorelease-pool scope: a stretch of the program at whose end the
// objects that the platform made for it on the way are let go.
//
// This header is portable and so is its one implementation: platforms put
// into the innermost scope whatever they want to keep only until its end.
#pragma once

#include <memory>
#include <vector>

// Opens a scope on the calling thread; scopes nest. Closing it releases, in
// the reverse order of their arrival, the objects handed to autorelease while
// it was the innermost one. Opening one while none is open on the thread
// first prepares the process for the platform (preparePlatformProcess).
class AutoreleasePool {
  public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

  private:
    friend void autorelease(std::shared_ptr<void> object);
    AutoreleasePool* outer_;
    std::vector<std::shared_ptr<void>> held_;
};

// What the platform sets up for the whole process, in each platform
// directory's process.cpp. main opens its scope as its first step, so this
// runs on the program's thread before any other thread exists; it may be run
// again by a later outermost scope and must then change nothing.
void preparePlatformProcess();

// Keeps a reference to object until the innermost open scope on this thread
// closes. With no scope open the reference is dropped at once.
void autorelease(std::shared_ptr<void> object);
